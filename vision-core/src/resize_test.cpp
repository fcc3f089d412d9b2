/*
 * Checks resize on images small enough to work out by hand: one-row greys for the horizontal
 * weights, a one-column image for the vertical ones, and the early returns for an unchanged or
 * zero size. Expected bytes are exact, so a change in rounding, clamping or border normalisation
 * shows up.
 */
#include "vision/resize.h"

#include <gtest/gtest.h>

namespace qel::vision {
namespace {

RgbImage grey_row(std::vector<uint8_t> values) {
  RgbImage img(uint32_t(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) {
    for (int c = 0; c < 3; ++c) img.pixels[3 * i + c] = values[i];
  }
  return img;
}

// Red alone is enough for grey_row's images: their three channels are equal and get the same
// weights.
std::vector<uint8_t> red_channel(const RgbImage& img) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < img.pixels.size(); i += 3) out.push_back(img.pixels[i]);
  return out;
}

// In the doubling case, the output centred at 0.75 weighs the sources 0.75 and 0.25, giving 25; at
// 0.25 only the first source has weight, normalised to 1, giving 0.
TEST(Resize, KernelWeightsAlongOneAxis) {
  struct Case {
    const char* what;
    std::vector<uint8_t> src;
    uint32_t width;
    ResizeFilter filter;
    std::vector<uint8_t> want;
  } cases[] = {
      // Shrinking stretches the kernel: both source pixels weigh 0.75 before normalising.
      {"triangle halves to the mean", {10, 20}, 1, ResizeFilter::kTriangle, {15}},
      {"mean of 0 and 25 rounds half away from zero", {0, 25}, 1, ResizeFilter::kTriangle, {13}},
      // Centres at 0.25, 0.75, 1.25, 1.75 source pixels.
      {"triangle doubles", {0, 100}, 4, ResizeFilter::kTriangle, {0, 25, 75, 100}},
      {"lanczos keeps a constant row",
       {77, 77, 77},
       7,
       ResizeFilter::kLanczos3,
       {77, 77, 77, 77, 77, 77, 77}},
      // Lanczos rings at a step (clamped to 0..255) and renormalises at the borders.
      {"lanczos clamps its ringing",
       {0, 0, 255, 255},
       8,
       ResizeFilter::kLanczos3,
       {10, 0, 0, 54, 201, 255, 255, 245}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RgbImage out = resize(grey_row(c.src), c.width, 1, c.filter);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, 1u);
    ASSERT_TRUE(out.tight());
    EXPECT_EQ(red_channel(out), c.want);
  }
}

TEST(Resize, VerticalAxisAndChannelsStayApart) {
  RgbImage img(1, 2);
  // Top pixel, then bottom. Red and green average to 127.5 and round up to 128, blue to 20;
  // mixed-up channels would change these.
  img.pixels = {255, 0, 10, 0, 255, 30};
  RgbImage out = resize(img, 1, 1, ResizeFilter::kTriangle);
  ASSERT_EQ(out.pixels.size(), 3u);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{128, 128, 20}));
}

TEST(Resize, OwnSizeIsAnUnchangedCopyAndZeroIsEmpty) {
  RgbImage img(3, 2);
  // The largest value is 17 * 13 = 221, so no byte wraps and all differ.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 13);
  EXPECT_EQ(resize(img, 3, 2, ResizeFilter::kLanczos3).pixels, img.pixels);
  RgbImage empty = resize(img, 0, 5, ResizeFilter::kTriangle);
  EXPECT_EQ(empty.pixels.size(), 0u);
}

}  // namespace
}  // namespace qel::vision
