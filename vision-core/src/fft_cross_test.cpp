/*
 * Compares the transformed cross sums with sums added up byte by byte in integers, and demands
 * equality, not closeness. window_sums supplies the channel sums with which FftCross::at adds back
 * the part taken out with the pattern's means. Small pictures are checked at every position in
 * each build the processor runs, screen-sized ones at sampled positions in the widest build only.
 */
#include "fft_cross.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::vision {
namespace {

// The cross sum of the pattern with the window at (x, y), byte by byte.
int64_t direct_cross(const RgbImage& hay, const RgbImage& pat, uint32_t x, uint32_t y) {
  // 64 bits are needed: a white 640x400 window against a white pattern gives 768000 * 255 * 255,
  // about 5e10.
  int64_t sum = 0;
  for (uint32_t j = 0; j < pat.height; ++j) {
    const uint8_t* h = hay.row(y + j) + size_t(x) * 3;
    const uint8_t* p = pat.row(j);
    for (size_t k = 0; k < size_t(pat.width) * 3; ++k) sum += int64_t(h[k]) * p[k];
  }
  return sum;
}

// The window's channel sums, as the score map has them.
void window_sums(const RgbImage& hay, uint32_t x, uint32_t y, uint32_t w, uint32_t h, double s[3]) {
  int64_t t[3] = {0, 0, 0};
  for (uint32_t j = 0; j < h; ++j) {
    const uint8_t* r = hay.row(y + j) + size_t(x) * 3;
    for (size_t k = 0; k < size_t(w) * 3; ++k) t[k % 3] += r[k];
  }
  for (int c = 0; c < 3; ++c) s[c] = double(t[c]);
}

RgbImage noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  RgbImage img(w, h);
  for (uint8_t& v : img.pixels) v = uint8_t(rng());
  return img;
}

// A flat pattern equals its own rounded means, so less them it is 0 everywhere, and the whole
// cross sum comes from the centre times the channel sums.
RgbImage flat(uint32_t w, uint32_t h, uint8_t v) {
  RgbImage img(w, h);
  for (uint8_t& p : img.pixels) p = v;
  return img;
}

// Every position's transformed cross sum against the direct one.
void expect_exact(const RgbImage& hay, const RgbImage& pat, detail::FftBuild build) {
  detail::FftCross got;
  ASSERT_TRUE(detail::fft_cross(hay, pat, got, build));
  ASSERT_EQ(got.map_w, hay.width - pat.width + 1);
  ASSERT_EQ(got.map_h, hay.height - pat.height + 1);
  size_t differ = 0;
  for (uint32_t y = 0; y < got.map_h; ++y) {
    for (uint32_t x = 0; x < got.map_w; ++x) {
      double s[3];
      window_sums(hay, x, y, pat.width, pat.height, s);
      const double v = got.at(size_t(y) * got.map_w + x, s[0], s[1], s[2]);
      // Exact comparison works because both sides are whole numbers small enough for a double to
      // hold exactly. Each mismatch is counted, but only the first five are printed.
      if (v != double(direct_cross(hay, pat, x, y)) && differ++ < 5) {
        ADD_FAILURE() << "at " << x << "," << y << ": " << v << " for "
                      << direct_cross(hay, pat, x, y);
      }
    }
  }
  EXPECT_EQ(differ, 0u);
}

// The same in every build of the transforms this processor runs.
void expect_exact(const RgbImage& hay, const RgbImage& pat) {
  for (detail::FftBuild build :
       {detail::FftBuild::kBaseline, detail::FftBuild::kAvx2, detail::FftBuild::kAvx512}) {
    // The baseline build runs on every processor, so at least one build is always tested.
    if (!detail::fft_build_runs(build)) continue;
    SCOPED_TRACE(testing::Message() << "build " << int(build));
    expect_exact(hay, pat, build);
  }
}

TEST(FftCross, EverySumIsTheDirectSum) {
  // A 37x23 haystack is transformed at 40x24, with stages 4, 2, 5 along x and, at half length 12,
  // stages 4, 3 along y, so all four radices are used. A single row or column shrinks one plan to
  // length 1, which has no stages at all.
  const RgbImage odd = noise(37, 23, 1);
  struct Case {
    const char* what;
    RgbImage hay, pat;
  } cases[] = {
      {"1x1 pattern", odd, noise(1, 1, 2)},
      {"5x3 pattern on 37x23", odd, noise(5, 3, 3)},
      {"pattern equal to the haystack", odd, odd},
      {"pattern as wide as the haystack", odd, copy_subimage(odd, 0, 4, 37, 6)},
      {"pattern as high as the haystack", odd, copy_subimage(odd, 30, 0, 7, 23)},
      {"cut from the bottom right corner", odd, copy_subimage(odd, 20, 10, 17, 13)},
      {"flat pattern", odd, flat(9, 7, 200)},
      {"white pattern on white", flat(41, 29, 255), flat(16, 16, 255)},
      {"white pattern on black", flat(41, 29, 0), flat(16, 16, 255)},
      {"one row", noise(64, 1, 4), noise(13, 1, 5)},
      {"one column", noise(1, 50, 6), noise(1, 11, 7)},
      {"prime sides, 7 factor of none", noise(211, 97, 8), noise(101, 53, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_exact(c.hay, c.pat);
  }
}

// Screen-sized pictures whose values reach the extremes, where the transforms' values are largest:
// every corner position and a few hundred drawn ones against the direct sum.
TEST(FftCross, LargePicturesAtTheExtremesAtSampledPositions) {
  RgbImage halves = noise(1920, 1080, 11);
  // The low bit of each noise byte picks 0 or 255, which puts values far from the channel means.
  for (size_t i = 0; i < halves.pixels.size(); ++i)
    halves.pixels[i] = (halves.pixels[i] & 1) ? 255 : 0;
  struct Case {
    const char* what;
    RgbImage hay, pat;
  } cases[] = {
      {"white 1280x720, 512x512 of black and white noise", flat(1280, 720, 255),
       copy_subimage(halves, 0, 0, 512, 512)},
      {"black and white noise 1920x1080, its 640x400 cut-out", halves,
       copy_subimage(halves, 1280, 680, 640, 400)},
      {"noise 1283x721, a 1283x90 strip", noise(1283, 721, 12), noise(1283, 90, 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    detail::FftCross got;
    ASSERT_TRUE(detail::fft_cross(c.hay, c.pat, got));
    std::mt19937 rng(5);
    std::vector<std::pair<uint32_t, uint32_t>> at = {
        {0, 0}, {got.map_w - 1, 0}, {0, got.map_h - 1}, {got.map_w - 1, got.map_h - 1}};
    // Checking every position would take too long: the 512x512 pattern has 769 * 209 = 160721 of
    // them, each a direct sum of 786432 products. The strip as wide as its haystack has map_w = 1,
    // so x is always 0 there.
    for (int k = 0; k < 300; ++k) at.push_back({rng() % got.map_w, rng() % got.map_h});
    for (auto [x, y] : at) {
      double s[3];
      window_sums(c.hay, x, y, c.pat.width, c.pat.height, s);
      ASSERT_EQ(got.at(size_t(y) * got.map_w + x, s[0], s[1], s[2]),
                double(direct_cross(c.hay, c.pat, x, y)))
          << "at " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace qel::vision
