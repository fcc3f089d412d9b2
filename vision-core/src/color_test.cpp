/*
 * Checks color_regions and find_color_frame on small pictures drawn in memory. Each table row
 * pairs a function that paints a black Canvas with the rectangles expected back, and one loop per
 * table draws, calls and compares. Canvas colours are 0xRRGGBB but the searched colour is
 * 0xBBGGRR, so the two red constants differ in value and mean the same colour.
 */
#include "vision/color.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace qel::vision {
namespace {

// Tight RGB8: three bytes per pixel and no padding between rows. Coordinates are not checked, so a
// drawing that runs past the right edge lands in the next row.
struct Canvas {
  uint32_t w, h;
  std::vector<uint8_t> px;
  Canvas(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(size_t(w_) * h_ * 3, 0) {}
  void set(uint32_t x, uint32_t y, uint32_t rgb) {  // 0xRRGGBB for readability
    uint8_t* p = &px[(size_t(y) * w + x) * 3];
    p[0] = uint8_t(rgb >> 16);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb);
  }
  void fill(uint32_t x, uint32_t y, uint32_t bw, uint32_t bh, uint32_t rgb) {
    for (uint32_t j = 0; j < bh; ++j)
      for (uint32_t i = 0; i < bw; ++i) set(x + i, y + j, rgb);
  }
  void outline(uint32_t x, uint32_t y, uint32_t bw, uint32_t bh, uint32_t rgb) {
    for (uint32_t i = 0; i < bw; ++i) {
      set(x + i, y, rgb);
      set(x + i, y + bh - 1, rgb);
    }
    for (uint32_t j = 0; j < bh; ++j) {
      set(x, y + j, rgb);
      set(x + bw - 1, y + j, rgb);
    }
  }
};

// Target colours are passed as 0xBBGGRR.
constexpr uint32_t kRedTarget = 0x0000ff;  // pure red
constexpr uint32_t kRed = 0xff0000;        // the same, as a canvas colour

// Tolerance is per channel and inclusive: 0xf9 is 249, 6 below 255, and passes at 6, while a blue
// of 6 fails at 5.
TEST(ColorRegions, Table) {
  struct Case {
    const char* what;
    std::function<void(Canvas&)> draw;
    uint8_t tolerance;
    uint32_t min_w, min_h;
    std::vector<RegionRect> want;
  } cases[] = {
      {"block", [](Canvas& c) { c.fill(5, 7, 10, 10, kRed); }, 0, 1, 1, {{5, 7, 10, 10}}},
      {"block narrower than the least width",
       [](Canvas& c) { c.fill(5, 7, 10, 10, kRed); },
       0,
       11,
       1,
       {}},
      {"least width 0 counts as 1", [](Canvas& c) { c.set(3, 3, kRed); }, 0, 0, 0, {{3, 3, 1, 1}}},
      {"diagonal neighbours do not connect",
       [](Canvas& c) {
         // The blocks cover 0..2 and 3..5 on both axes and touch only at the corner between (2, 2)
         // and (3, 3), so two rectangles are expected, not one of 6x6.
         c.fill(0, 0, 3, 3, kRed);
         c.fill(3, 3, 3, 3, kRed);
       },
       0,
       1,
       1,
       {{0, 0, 3, 3}, {3, 3, 3, 3}}},
      {"a ring is one region",
       [](Canvas& c) { c.outline(10, 10, 20, 15, kRed); },
       0,
       1,
       1,
       {{10, 10, 20, 15}}},
      {"off by 6 in one channel: close at 6",
       [](Canvas& c) { c.set(1, 1, 0xf90000); },
       6,
       1,
       1,
       {{1, 1, 1, 1}}},
      {"off by 6 in one channel: not close at 5",
       [](Canvas& c) { c.set(1, 1, 0xff0006); },
       5,
       1,
       1,
       {}},
      {"sorted by row, then column",
       [](Canvas& c) {
         c.fill(5, 20, 2, 2, kRed);
         c.fill(50, 10, 2, 2, kRed);
       },
       0,
       1,
       1,
       {{50, 10, 2, 2}, {5, 20, 2, 2}}},
      {"only the box counts, not the pixel count",
       [](Canvas& c) {
         for (uint32_t i = 0; i < 12; ++i) c.set(20 + i, 30 + i / 2 * 0, kRed);
         // Row and column share the pixel (20, 30): 20 red pixels in a box of 12x9 = 108, which
         // still passes the minimum of 10x9.
         c.fill(20, 30, 1, 9, kRed);
       },
       0,
       10,
       9,
       {{20, 30, 12, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas canvas(64, 48);
    c.draw(canvas);
    EXPECT_EQ(color_regions(canvas.px.data(), canvas.px.size(), canvas.w, canvas.h, kRedTarget,
                            c.tolerance, c.min_w, c.min_h),
              c.want);
  }
  // Width 0 needs 0 bytes, so the null buffer has the right size and the answer is empty.
  EXPECT_TRUE(color_regions(nullptr, 0, 0, 10, kRedTarget, 0, 1, 1).empty());
}

// find_color_frame takes no tolerance, so the last two cases pin the one it applies: 0xfa0505 is 5
// off in all three channels and is found, 0xff0600 is 6 off in green alone and is not.
TEST(ColorFrame, Table) {
  struct Case {
    const char* what;
    std::function<void(Canvas&)> draw;
    std::optional<RegionRect> want;
  } cases[] = {
      {"one-pixel outline", [](Canvas& c) { c.outline(100, 50, 40, 30, kRed); },
       RegionRect{100, 50, 40, 30}},
      {"filled block", [](Canvas& c) { c.fill(100, 50, 40, 30, kRed); },
       RegionRect{100, 50, 40, 30}},
      {"equal areas: the later in row-major order",
       [](Canvas& c) {
         // Both boxes measure 200 pixels. The one starting at row 10 wins over the one at row 5,
         // although it is drawn first.
         c.outline(10, 10, 20, 10, kRed);
         c.outline(60, 5, 10, 20, kRed);
       },
       RegionRect{10, 10, 20, 10}},
      {"different areas: the larger",
       [](Canvas& c) {
         c.outline(10, 10, 20, 10, kRed);
         c.outline(60, 40, 30, 30, kRed);
       },
       RegionRect{60, 40, 30, 30}},
      {"a single pixel", [](Canvas& c) { c.set(7, 9, kRed); }, RegionRect{7, 9, 1, 1}},
      {"nothing close", [](Canvas&) {}, std::nullopt},
      {"off by 5 everywhere still counts", [](Canvas& c) { c.fill(3, 4, 5, 6, 0xfa0505); },
       RegionRect{3, 4, 5, 6}},
      {"off by 6 in one channel does not", [](Canvas& c) { c.fill(3, 4, 5, 6, 0xff0600); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas canvas(200, 120);
    c.draw(canvas);
    EXPECT_EQ(find_color_frame(canvas.px.data(), canvas.px.size(), canvas.w, canvas.h, kRedTarget),
              c.want);
  }
}

TEST(ColorCoreDeathTest, RefusesBuffersThatAreNotTight) {
  // 299 bytes, one short of the 300 that 10x10 pixels need.
  std::vector<uint8_t> px(10 * 10 * 3 - 1);
  EXPECT_DEATH(color_regions(px.data(), px.size(), 10, 10, 0, 0, 1, 1), "expects tight RGB8");
  EXPECT_DEATH(find_color_frame(px.data(), px.size(), 10, 10, 0), "expects tight RGB8");
}

}  // namespace
}  // namespace qel::vision
