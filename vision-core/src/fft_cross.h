// The cross term of the score map by Fourier transforms: the cross sums of a pattern with every
// window of a haystack at once, for large patterns, where summing them window by window costs
// more than transforming the whole haystack.
//
// Every cross sum is a whole number (bytes times bytes), and the transforms are taken in doubles
// with an error far below 1/2 for the sizes allowed here (see fft_cross): each sum, rounded to the
// nearest integer, is exactly the one the direct loop adds up byte by byte, and so every score
// computed from it has the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vision/rgb_image.h"

namespace qel::vision::detail {

// The cross sums of one pattern with every window of one haystack, map_w x map_h positions in
// row-major order. They are held less the pattern's rounded channel means times the window's
// channel sums (a pattern about 0 keeps the transforms' values, and their rounding, small).
struct FftCross {
  uint32_t map_w = 0, map_h = 0;
  std::vector<double> centred;
  double centre[3] = {0, 0, 0};
  // The pattern's channel sums and sums of squares.
  uint64_t sums[3] = {0, 0, 0}, squares[3] = {0, 0, 0};

  // The exact cross sum of the window at index i (y * map_w + x) whose channel sums are s0..s2.
  double at(size_t i, double s0, double s1, double s2) const {
    return centred[i] + (centre[0] * s0 + centre[1] * s1 + centre[2] * s2);
  }
};

// The sides of the transforms of a W x H haystack: the smallest at least W (and at least H, even,
// its half) with no prime factor above 5.
uint32_t fft_width(uint32_t W);
uint32_t fft_height(uint32_t H);

// What the transforms of a search cost, in the units of search_work_done (multiply-adds): about
// eleven transforms of the haystack's size, each some 5 n log2 n operations of which half are
// multiplications.
uint64_t fft_cross_work(uint32_t W, uint32_t H, uint32_t w, uint32_t h);

// The cross sums of `pat` (which fits inside `hay`) with every window into `out`; false, leaving
// `out` unusable, when the bound on the transforms' rounding does not stay below 1/4 for these
// sizes and values, or when a value came out farther than that from a whole number. The work runs
// on the pool.
bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out);

// The same with work of the caller's that does not depend on the transforms: `count` tasks, run
// on the pool beside the transforms along x, whose few large tasks leave threads idle at their end.
// Each has run once when fft_cross answers true (when it answers false, perhaps none has).
struct SideWork {
  size_t count = 0;
  std::function<void(size_t)> task;
};
bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out, const SideWork& side);

// The builds of the transforms' loops, and whether this processor runs one; fft_cross takes the
// widest. The same with the build chosen (one that runs), for the tests of each.
enum class FftBuild { kBaseline, kAvx2, kAvx512 };
bool fft_build_runs(FftBuild build);
bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out, FftBuild build);

}  // namespace qel::vision::detail
