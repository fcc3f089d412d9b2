// XImage pixels to tight RGB, against a straightforward reference: every visual layout the
// capture paths can meet (the common 32-bit blue, green, red one and others), odd widths, padded
// rows, blocks inside a larger image, a picture large enough to be converted on several cores, and
// pictures filled into a recycled buffer.
#include <gtest/gtest.h>

// After the test framework, whose names the X headers' macros (None, Bool) would replace.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/x11_capture.h"
#include "ximage_rgb.h"

namespace qel::platform {
namespace {

using vision::RgbImage;

struct Layout {
  const char* what;
  int depth, bits_per_pixel, byte_order;
  unsigned long red, green, blue;
};

const Layout kLayouts[] = {
    {"32 bpp B,G,R,X (little-endian)", 24, 32, LSBFirst, 0xff0000, 0xff00, 0xff},
    {"32 bpp X,R,G,B (big-endian)", 24, 32, MSBFirst, 0xff0000, 0xff00, 0xff},
    {"32 bpp R,G,B,X (red in the low byte)", 24, 32, LSBFirst, 0xff, 0xff00, 0xff0000},
    {"24 bpp packed", 24, 24, LSBFirst, 0xff0000, 0xff00, 0xff},
    {"16 bpp 5-6-5", 16, 16, LSBFirst, 0xf800, 0x7e0, 0x1f},
    {"15 bpp 5-5-5", 15, 16, LSBFirst, 0x7c00, 0x3e0, 0x1f},
};

// A channel scaled to 0..255 as 8 bits: the value times 255 over the mask's largest value.
uint8_t reference_channel(uint32_t pixel, unsigned long mask) {
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return uint8_t(((pixel & mask) >> shift) * 255 / max);
}

// An image of the layout with random pixel values written byte by byte, and what each pixel is
// in RGB.
struct TestImage {
  XImage img{};
  std::vector<char> data;
  std::vector<uint32_t> values;  // per pixel, row by row
  int width = 0, height = 0;

  TestImage(const Layout& l, int w, int h, int padding, uint32_t seed) : width(w), height(h) {
    const int bytes = l.bits_per_pixel / 8;
    const int stride = w * bytes + padding;
    data.assign(size_t(stride) * h, 0);
    std::mt19937 rng(seed);
    const uint32_t used = uint32_t(l.red | l.green | l.blue);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t v = rng() & used;
        values.push_back(v);
        char* p = data.data() + size_t(y) * stride + size_t(x) * bytes;
        for (int b = 0; b < bytes; ++b) {
          const int shift = l.byte_order == LSBFirst ? 8 * b : 8 * (bytes - 1 - b);
          p[b] = char((v >> shift) & 0xff);
        }
      }
      // What lies in the padding is never read.
      for (int b = w * bytes; b < stride; ++b) data[size_t(y) * stride + size_t(b)] = char(0x5a);
    }
    img.width = w;
    img.height = h;
    img.xoffset = 0;
    img.format = ZPixmap;
    img.data = data.data();
    img.byte_order = l.byte_order;
    img.bitmap_unit = 32;
    img.bitmap_bit_order = l.byte_order;
    img.bitmap_pad = 8;
    img.depth = l.depth;
    img.bytes_per_line = stride;
    img.bits_per_pixel = l.bits_per_pixel;
    img.red_mask = l.red;
    img.green_mask = l.green;
    img.blue_mask = l.blue;
  }

  std::vector<uint8_t> reference(int x0, int y0, int w, int h) const {
    std::vector<uint8_t> out;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        const uint32_t v = values[size_t(y) * width + size_t(x)];
        out.insert(out.end(),
                   {reference_channel(v, img.red_mask), reference_channel(v, img.green_mask),
                    reference_channel(v, img.blue_mask)});
      }
    }
    return out;
  }
};

TEST(XImageToRgb, EveryLayoutWidthPaddingAndBlock) {
  struct Size {
    int w, h, padding;
  };
  // Widths around every step of the vector loops (4, 8, 11, 16 pixels) and odd ones; rows padded
  // by nothing, by a pixel's worth and by an odd number of bytes.
  const Size sizes[] = {{1, 1, 0},   {2, 3, 4},   {3, 2, 1},   {5, 4, 0},   {7, 3, 12},
                        {8, 2, 0},   {10, 3, 3},  {11, 2, 0},  {12, 5, 8},  {15, 3, 0},
                        {16, 4, 60}, {17, 2, 1},  {31, 3, 0},  {33, 2, 4},  {35, 3, 7},
                        {63, 2, 0},  {65, 3, 16}, {101, 7, 2}, {257, 5, 0}, {641, 3, 36}};
  uint32_t seed = 1;
  for (const Layout& l : kLayouts) {
    for (const Size& s : sizes) {
      SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                   " padded by " + std::to_string(s.padding));
      TestImage t(l, s.w, s.h, s.padding, ++seed);
      ASSERT_NE(XInitImage(&t.img), 0);
      RgbImage whole = ximage_to_rgb(&t.img, 0, 0, uint32_t(s.w), uint32_t(s.h));
      ASSERT_EQ(whole.width, uint32_t(s.w));
      ASSERT_EQ(whole.height, uint32_t(s.h));
      EXPECT_TRUE(whole.pixels == t.reference(0, 0, s.w, s.h));
      // A block that leaves a column and a row on each side.
      if (s.w >= 3 && s.h >= 3) {
        RgbImage block = ximage_to_rgb(&t.img, 1, 1, uint32_t(s.w - 2), uint32_t(s.h - 2));
        EXPECT_TRUE(block.pixels == t.reference(1, 1, s.w - 2, s.h - 2));
      }
    }
  }
}

TEST(XImageToRgb, EveryProcessorLevelsRowConversion) {
  struct Level {
    const char* what;
    bool supported;
    void (*row)(const uint8_t*, uint8_t*, uint32_t);
  };
  const Level levels[] = {{"plain", true, bgrx_row_scalar},
                          {"SSSE3", bool(__builtin_cpu_supports("ssse3")), bgrx_row_ssse3},
                          {"AVX2", bool(__builtin_cpu_supports("avx2")), bgrx_row_avx2}};
  std::mt19937 rng(5);
  for (const Level& l : levels) {
    if (!l.supported) continue;  // not on this processor
    for (uint32_t w = 0; w <= 80; ++w) {
      SCOPED_TRACE(std::string(l.what) + ", width " + std::to_string(w));
      std::vector<uint8_t> src(size_t(w) * 4);
      for (auto& v : src) v = uint8_t(rng());
      std::vector<uint8_t> expected;
      for (uint32_t x = 0; x < w; ++x)
        expected.insert(expected.end(), {src[4 * x + 2], src[4 * x + 1], src[4 * x]});
      // Guard bytes after the row stay as they were.
      std::vector<uint8_t> dst(size_t(w) * 3 + 64, 0x77);
      l.row(src.data(), dst.data(), w);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()));
      EXPECT_TRUE(std::all_of(dst.begin() + std::ptrdiff_t(w) * 3, dst.end(),
                              [](uint8_t v) { return v == 0x77; }));
    }
  }
}

TEST(XImageToRgb, APictureConvertedOnSeveralCores) {
  // More than half a million pixels, an odd width and padded rows: converted by bands of rows.
  const int w = 1283, h = 411;
  for (const Layout& l : {kLayouts[0], kLayouts[4]}) {
    SCOPED_TRACE(l.what);
    TestImage t(l, w, h, 12, 7);
    ASSERT_NE(XInitImage(&t.img), 0);
    RgbImage out = ximage_to_rgb(&t.img, 0, 0, uint32_t(w), uint32_t(h));
    EXPECT_TRUE(out.pixels == t.reference(0, 0, w, h));
    RgbImage block = ximage_to_rgb(&t.img, 3, 5, uint32_t(w - 10), uint32_t(h - 9));
    EXPECT_TRUE(block.pixels == t.reference(3, 5, w - 10, h - 9));
  }
}

TEST(XImageToRgb, ARecycledBufferIsFilledWhole) {
  const int w = 1283, h = 411;
  TestImage t(kLayouts[0], w, h, 0, 9);
  ASSERT_NE(XInitImage(&t.img), 0);
  struct Step {
    const char* what;
    int w, h;
    bool reused;  // whether the picture fills the buffer handed back before it
  };
  // One buffer handed back after each picture serves the next of its size, a smaller one of at
  // least half its size, its size again after that, and not one of less than half, which leaves it
  // kept for the next large picture.
  const Step steps[] = {{"the same size", w, h, true},
                        {"a little smaller", w - 100, h - 20, true},
                        {"the whole size after the smaller one", w, h, true},
                        {"less than half", w / 2, h / 2, false},
                        {"the whole size after less than half", w, h, true}};
  RgbImage last = ximage_to_rgb(&t.img, 0, 0, uint32_t(w), uint32_t(h));
  const uint8_t* kept = nullptr;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // What the buffer held before is overwritten by every pixel of the next picture.
    std::memset(last.pixels.data(), 0xab, last.pixels.size());
    const uint8_t* memory = last.pixels.data();
    const bool large = last.pixels.size() * 2 >= size_t(w) * h * 3;
    recycle_capture_pixels(std::move(last));
    EXPECT_TRUE(last.pixels.empty());
    if (large) kept = memory;  // a small buffer does not replace the large one
    RgbImage next = ximage_to_rgb(&t.img, 0, 0, uint32_t(s.w), uint32_t(s.h));
    EXPECT_EQ(next.pixels.data() == kept, s.reused);
    ASSERT_EQ(next.pixels.size(), size_t(s.w) * s.h * 3);
    EXPECT_TRUE(next.pixels == t.reference(0, 0, s.w, s.h));
    if (s.reused) kept = nullptr;
    last = std::move(next);
  }
}

}  // namespace
}  // namespace qel::platform
