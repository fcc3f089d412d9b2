/*
 * Checks the chart's fit to a window and its list of squares against figures worked out by hand.
 * The list is addressed by position (4 anchors, 32 nonce bits, 18 swatches), so the painting order
 * is pinned too.
 */
#include "visual_check/chart_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qel {
namespace {

TEST(ChartGeometry, ScaleFitsTheContentAreaAndNeverGrowsPastOne) {
  // 460 x 700 gives (460 - 24) / 480, and 1000 x 224 gives (224 - 80) / 320 = 0.45, which is not
  // too small because the limit is exclusive.
  struct Case {
    float w, h, scale;
    bool too_small;
  } cases[] = {
      {460, 700, 436.0f / 480, false}, {200, 400, 176.0f / 480, true}, {504, 400, 1, false},
      {2000, 2000, 1, false},          {1000, 224, 0.45f, false},      {NAN, 400, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    float s = chart_scale(c.w, c.h);
    EXPECT_FLOAT_EQ(s, c.scale);
    EXPECT_EQ(chart_too_small(s), c.too_small);
  }
}

TEST(ChartGeometry, AnchorsNonceBitsAndSwatches) {
  auto one = chart_squares(1);
  ASSERT_EQ(one.size(), 4u + 32u + 18u);
  EXPECT_EQ(one[0], (ChartSquare{16, 16, 24, 0x000000}));
  EXPECT_EQ(one[3], (ChartSquare{440, 280, 24, 0x000000}));
  EXPECT_EQ(one[4], (ChartSquare{104, 24, 8, 0x000000})) << "bit 0 is black for nonce 1";
  for (int i = 1; i < 32; ++i) EXPECT_EQ(one[4 + i].rgb, 0xFFFFFFu) << i;
  EXPECT_EQ(one[4 + 31].x, 352);

  auto all = chart_squares(0xFFFFFFFFu);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(all[4 + i].rgb, 0u) << i;

  // Three rows of six swatches from the chart's colour list.
  EXPECT_EQ(one[36], (ChartSquare{48, 72, 48, 0x000000}));
  EXPECT_EQ(one[36 + 5], (ChartSquare{368, 72, 48, 0xFF0000}));
  EXPECT_EQ(one[36 + 6], (ChartSquare{48, 136, 48, 0x00FF00}));
  // Swatches step by 64 units: index 17 is row 2, column 5, so x = 48 + 5 * 64 and y = 72 + 2 *
  // 64.
  EXPECT_EQ(one[36 + 17], (ChartSquare{368, 200, 48, 0x204060}));
}

}  // namespace
}  // namespace qel
