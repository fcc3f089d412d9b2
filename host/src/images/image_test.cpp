/*
 * Checks base64, the dpi conversions, PNG writing and the decoding of PNG and BMP, mostly by round
 * trips and small pictures whose bytes can be worked out by hand. Encoder output is read back
 * through read_png_info for the header and through decode_picture or libpng's simplified reader
 * for the pixels. Kinds of PNG that encode_png does not write come from raw_png, which drives
 * libpng directly, and the BMP is put together byte by byte. Refusals are tested beside the
 * successes, several of them by their exact text.
 */
#include "host/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <unistd.h>

#include <fstream>

#include "real_screens.h"
#include "tests/support/temp_folder.h"

namespace qel {
namespace {

TEST(Base64, RoundTripsAndRejectsWhatIsNotStrict) {
  // Lengths 0 to 6 cover each remainder modulo 3, so no, one and two padding signs all occur. The
  // last text holds a zero byte and 0xff, which shows that neither direction stops at a NUL or
  // treats bytes as text.
  for (std::string text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                   std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(text);
    std::string enc = base64_encode(text);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(std::string(dec->begin(), dec->end()), text);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  // The expected texts fix the order of the checks: the length first, then the bytes from the
  // left, where '=' is accepted in the last two places only, then the padding. In "Zm9=" the 9
  // stands for 61, binary 111101, whose two low bits belong to no byte and must be zero; the 8 of
  // "Zm8=" is 60 and passes.
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"Zm8", "invalid length 3"},
      {"Zm 8", "invalid byte 0x20 at offset 2"},
      {"Z=m8", "invalid byte 0x3d at offset 1"},
      {"Zm9=Zm8=", "invalid byte 0x3d at offset 3"},
      {"Zm=8", "invalid padding"},
      {"Zm9*", "invalid byte 0x2a at offset 3"},
      {"Zm9=", "invalid padding"},  // stray bits
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = base64_decode(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.why);
  }
}

TEST(Png, DpiConversions) {
  EXPECT_EQ(dpi_to_ppm(96), 3780u);
  EXPECT_EQ(dpi_to_ppm(144), 5669u);
  // Values outside the range of uint32_t are clamped to its ends: 1e12 dpi would be about 3.9e13
  // per metre.
  EXPECT_EQ(dpi_to_ppm(-3), 0u);
  EXPECT_EQ(dpi_to_ppm(1e12), 4294967295u);
  EXPECT_EQ(ppm_to_dpi(3780), 96.0);
  EXPECT_EQ(ppm_to_dpi(5669), 144.0);
  EXPECT_EQ(ppm_to_dpi(19), 0.0);  // 0.48 dpi
}

TEST(Png, EncodesWithPhysAndDecodesBack) {
  RgbImage img(5, 3);
  // 7 is odd, so the 45 bytes all differ even after wrapping at 256, and a swapped row, pixel or
  // channel cannot go unnoticed.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 7);
  for (auto [dpi, ppm] : {std::pair{96.0, 3780u}, {144.0, 5669u}}) {
    auto png = encode_png(img, dpi);
    ASSERT_TRUE(png) << png.error();
    auto info = read_png_info(png->data(), png->size());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, 5u);
    EXPECT_EQ(info->height, 3u);
    EXPECT_EQ(info->bit_depth, 8);
    EXPECT_EQ(info->color_type, PNG_COLOR_TYPE_RGB);
    ASSERT_TRUE(info->phys);
    EXPECT_EQ(info->phys->x, ppm);
    EXPECT_EQ(info->phys->y, ppm);
    // 1 is PNG_RESOLUTION_METER; without that unit the two numbers would give only an aspect
    // ratio.
    EXPECT_EQ(info->phys->unit, 1);
    auto back = decode_picture(png->data(), png->size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, img.pixels);
  }
  // With no dpi the chunk is left out, not written as zero.
  auto plain = encode_png(img, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(read_png_info(plain->data(), plain->size())->phys);
}

// Both efforts write PNGs that libpng reads back to the very pixels, with their pHYs: RGB and RGBA,
// screenshots of real programs and a one-pixel picture.
TEST(Png, EveryEffortDecodesBackToThePixelsWithItsPhys) {
  const RgbImage desktop = screens::load("desktop-xterm-xcalc-mousepad.png");
  const RgbImage form = screens::load("chromium-form-xcalc.png");
  ASSERT_FALSE(desktop.empty());
  ASSERT_FALSE(form.empty());
  RgbImage dot(1, 1);
  dot.pixels = {200, 100, 50};
  struct Picture {
    const char* what;
    const RgbImage* image;
  };
  const Picture pictures[] = {
      {"xterm, xcalc, Mousepad", &desktop}, {"Chromium form", &form}, {"one pixel", &dot}};
  for (const Picture& pic : pictures) {
    const RgbImage& img = *pic.image;
    std::vector<uint8_t> rgba(size_t(img.width) * img.height * 4);
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
      std::memcpy(&rgba[4 * i], &img.pixels[3 * i], 3);
      // Alpha runs from 249 to 255, so an encoder that dropped it or forced it to 255 would fail
      // the RGBA comparison.
      rgba[4 * i + 3] = uint8_t(255 - i % 7);
    }
    for (PngEffort effort : {PngEffort::kCompact, PngEffort::kQuick}) {
      for (PngColor color : {PngColor::kRgb, PngColor::kRgba, PngColor::kRgbAsOpaqueRgba}) {
        SCOPED_TRACE(std::string(pic.what) +
                     (effort == PngEffort::kQuick ? ", quick" : ", compact") +
                     (color == PngColor::kRgba  ? ", RGBA"
                      : color == PngColor::kRgb ? ", RGB"
                                                : ", RGB as opaque RGBA"));
        // kRgbAsOpaqueRgba takes the 3-byte pixels too; the encoder adds the alpha.
        const std::vector<uint8_t>& px = color == PngColor::kRgba ? rgba : img.pixels;
        auto png = encode_png(px.data(), img.width, img.height, color, 144.0, effort);
        ASSERT_TRUE(png) << png.error();
        auto info = read_png_info(png->data(), png->size());
        ASSERT_TRUE(info && info->phys);
        EXPECT_EQ(info->phys->x, 5669u);
        EXPECT_EQ(info->phys->unit, 1);
        // libpng's simplified reader is used here because decode_picture drops alpha.
        png_image back{};
        back.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&back, png->data(), png->size()));
        // The file's own colour type, read back without conversion.
        EXPECT_EQ(info->color_type,
                  color == PngColor::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
        // Has to be set before PNG_IMAGE_SIZE, which works out the buffer from the format: 3 or 4
        // bytes a pixel.
        back.format = color == PngColor::kRgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(back));
        ASSERT_TRUE(png_image_finish_read(&back, nullptr, out.data(), 0, nullptr));
        EXPECT_EQ(back.width, img.width);
        if (color == PngColor::kRgbAsOpaqueRgba) {
          // The same colours with each alpha byte, at offsets 3, 7, 11 and so on, set to 255.
          std::vector<uint8_t> opaque = rgba;
          for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
          EXPECT_TRUE(out == opaque);
        } else {
          EXPECT_TRUE(out == px);
        }
      }
    }
  }
}

// PNGs of the other colour types, written with libpng directly.
std::vector<uint8_t> raw_png(uint32_t w, uint32_t h, int depth, int color_type,
                             const std::vector<uint8_t>& rows,
                             const std::vector<png_color>& palette = {}) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette must be in info before png_write_info, which writes it ahead of the image data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  png_write_info(png, info);
  // The row length follows from the data, so rows must hold h packed rows of equal length: a 2x1
  // picture of 16-bit RGB takes 12 bytes.
  size_t stride = rows.size() / h;
  for (uint32_t y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(rows.data() + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(DecodePicture, ConvertsEveryKindToRgb) {
  // Each picture is two pixels wide. The first RGBA pixel has alpha 0 and still keeps its colour.
  // 16-bit samples keep their high byte: 0x8000 becomes 128 and 0x1234 becomes 0x12, which is 18.
  // The palette picture names entry 1 before entry 0, so its colours come out in reverse order.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> want;  // 2 x 1 RGB
  } cases[] = {
      {"rgba drops alpha without blending",
       raw_png(2, 1, 8, PNG_COLOR_TYPE_RGBA, {10, 20, 30, 0, 40, 50, 60, 128}),
       {10, 20, 30, 40, 50, 60}},
      {"grey copied into three channels",
       raw_png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 200}),
       {7, 7, 7, 200, 200, 200}},
      {"16-bit samples brought to 8 bits",
       raw_png(2, 1, 16, PNG_COLOR_TYPE_RGB,
               {0xff, 0xff, 0, 0, 0x80, 0x00, 0x12, 0x34, 0, 0, 0xff, 0xff}),
       {255, 0, 128, 18, 0, 255}},
      {"palette expanded",
       raw_png(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {{1, 2, 3}, {200, 100, 50}}),
       {200, 100, 50, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = decode_picture(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 1u);
    EXPECT_EQ(img->pixels, c.want);
  }
  // A 24-bit BMP, bottom-up rows of B, G, R padded to 4 bytes.
  std::vector<uint8_t> bmp = {'B', 'M'};
  // BMP numbers are little-endian, so the lowest byte goes first.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp.push_back(uint8_t(v >> (8 * i)));
  };
  auto le16 = [&](uint16_t v) {
    bmp.push_back(uint8_t(v));
    bmp.push_back(uint8_t(v >> 8));
  };
  // The headers take 14 + 40 = 54 bytes. Each row has 2 * 3 = 6 bytes padded to 8, which makes 16
  // for two rows.
  le32(54 + 16);
  le32(0);
  le32(54);
  le32(40);
  le32(2);
  // A positive height means that the bottom row is stored first.
  le32(2);
  le16(1);
  le16(24);
  le32(0);
  le32(16);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  for (uint8_t b : {3, 2, 1, 6, 5, 4, 0, 0, /*top row*/ 9, 8, 7, 12, 11, 10, 0, 0})
    bmp.push_back(b);
  auto img = decode_picture(bmp.data(), bmp.size());
  ASSERT_TRUE(img) << img.error();
  // The row stored second comes out first, and each B, G, R triple is turned round: 9, 8, 7
  // becomes 7, 8, 9.
  EXPECT_EQ(img->pixels, (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));

  // Refused by its signature, before stb_image sees it.
  std::vector<uint8_t> junk = {'G', 'I', 'F', '8'};
  EXPECT_FALSE(decode_picture(junk.data(), junk.size()));
  auto png = raw_png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 200});
  // The closing IEND chunk takes 12 bytes, so the other 8 are the checksum of the image data and
  // its last 4 bytes. The header stays whole, and the failure comes from decoding.
  png.resize(png.size() - 20);  // cut inside the image data
  EXPECT_FALSE(decode_picture(png.data(), png.size()));
  // A BMP that decode_picture accepts is still no PNG.
  EXPECT_FALSE(read_png_info(bmp.data(), bmp.size()));
}

TEST(DecodePicture, RefusesPicturesAboveTheBudgetBeforeDecoding) {
  auto png = raw_png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 200});
  // The picture counts as 2 * 1 * 4 = 8 bytes, one above the budget, although its RGB pixels would
  // need only 6.
  auto r = decode_picture(png.data(), png.size(), 7);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos);
}

TEST(SavePngFile, WritesTheFileOrNamesThePath) {
  test::TempFolder dir("qel-image-test");
  std::vector<uint8_t> rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  auto path = dir / "out.png";
  ASSERT_TRUE(save_png_file(path, rgba.data(), 2, 1, PngColor::kRgba, 96));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // make the end iterator.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto info = read_png_info(bytes.data(), bytes.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->color_type, PNG_COLOR_TYPE_RGBA);
  EXPECT_EQ(info->phys->x, 3780u);
  // The parent folders do not exist and are not created, so the save fails with ENOENT.
  auto missing = dir / "no" / "such" / "x.png";
  auto r = save_png_file(missing, rgba.data(), 2, 1, PngColor::kRgba, 96);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "save_failed: No such file or directory (" + missing.string() + ")");
}

}  // namespace
}  // namespace qel
