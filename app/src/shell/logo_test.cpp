/*
 * Checks the logo loader at full and reduced sizes, then the resampler by itself on pictures small
 * enough to work out by hand. The first test needs the built-in PNG to decode, while the second
 * supplies its own pixels and needs no asset.
 */
#include "shell/logo.h"

#include <gtest/gtest.h>

#include "shell/assets.h"

namespace qel::shell {
namespace {

TEST(Logo, FullSizeIsTheDecodedPictureAndSmallerSizesAreFiltered) {
  auto full = load_logo(1024);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 1024u);
  EXPECT_EQ(full->rgba.size(), 1024u * 1024 * 4);
  for (uint32_t size : {64u, 48u}) {
    SCOPED_TRACE(size);
    auto small = load_logo(size);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, size);
    EXPECT_EQ(small->height, size);
    ASSERT_EQ(small->rgba.size(), size_t(size) * size * 4);
    // The centre of the ring's hole keeps the background blue; a corner is transparent.
    const uint8_t* corner = &small->rgba[0];
    EXPECT_LT(corner[3], 40);
    // For size 48 the offset is (24 * 48 + 24) * 4 = 4704, the red byte of the pixel in row 24,
    // column 24.
    const uint8_t* centre = &small->rgba[(size_t(size / 2) * size + size / 2) * 4];
    EXPECT_EQ(centre[3], 255);
    EXPECT_GT(centre[2], centre[0]);
  }
  EXPECT_FALSE(load_logo_from("not a png", 48));
}

TEST(Logo, TriangleFilterAveragesAndKeepsFlatAreasFlat) {
  RgbaImage src{4, 1, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 60, 60, 60, 255}};
  RgbaImage half = resample_triangle(src, 2, 1);
  // Output 0: centre 1.0, support 2, weights 1 - |j - 0.5| / 2 = 0.75, 0.75, 0.25, 0
  // -> (0 * 0.75 + 100 * 0.75 + 200 * 0.25) / 1.75 = 71.4
  EXPECT_EQ(half.rgba[0], 71);
  EXPECT_EQ(half.rgba[3], 255);
  // 36 bytes are 3 x 3 pixels of 4 channels; growing the sides by different amounts exercises both
  // passes.
  RgbaImage flat{3, 3, std::vector<uint8_t>(36, 77)};
  RgbaImage up = resample_triangle(flat, 7, 5);
  for (uint8_t v : up.rgba) EXPECT_EQ(v, 77);
}

}  // namespace
}  // namespace qel::shell
