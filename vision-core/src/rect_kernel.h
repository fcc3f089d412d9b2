// The score map's loops for a pattern told as rectangles of one colour, included by the translation
// units that call them (see score_kernel.h).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "score_kernel.h"

namespace qel::vision::detail {

// A pattern told as its most common colour plus rectangles of one colour each (the pixels that
// differ from it): an empty field, a panel or a box is its background and four thin strips. Its
// cross sum with a window is then the background times the window's channel sums plus, per
// rectangle and channel, the colour's difference times the haystack's sum over that rectangle,
// read from summed-area tables in four lookups. Every term is an integer below 2^53, so the sum in
// doubles is the exact cross sum the direct loop adds up byte by byte, and so is every score.
struct RectTerm {
  // Offsets of the rectangle's corners from the window corner's entry in one channel's table:
  // top-left, top-right, bottom-left, bottom-right. A rectangle of one pixel is a PixelTerm.
  uint32_t tl = 0, tr = 0, bl = 0, br = 0;
  uint32_t channel = 0;
};

// Rectangle terms [begin, end) of one difference from the background, in whichever channel: their
// haystack sums are added in 32-bit integers first (the caller keeps each group's sum below 2^32,
// so it is exact), and only that total is multiplied by the difference. The strips of a box in a
// grey share one difference over the four sides and the three channels.
struct RectGroup {
  size_t begin = 0, end = 0;
  double delta = 0;
};

// A lone pixel of the pattern in one channel: its offset from the window corner's pixel in that
// channel's plane, and its difference from the background. A rounded corner's blended pixels are
// most of these; their products are summed in 32-bit integers, at most kPixelTermsPerFlush
// (each at most 255^2 in magnitude) before the sum is added into the doubles, so it is exact.
struct PixelTerm {
  uint32_t offset = 0;
  uint32_t channel = 0;
  int32_t delta = 0;
};
constexpr size_t kPixelTermsPerFlush = 32768;
constexpr size_t kPlanePad = 32;

// One band of map rows [y_begin, y_end) of the rectangle form. `sat[c]` are the channel tables,
// (W + 1) x (H + 1) 32-bit entries, row 0 and column 0 zero, kept modulo 2^32 (a group's
// rectangles sum to less than 2^32, so its sum of differences of four entries is exact). `cross`
// holds map_w doubles of scratch space, `group_sum` map_w 32-bit entries and `pixel_sum` map_w +
// 16, col_s/col_q W * 3. The planes have kPlanePad bytes of room past their end.
struct RectJob {
  const uint8_t* hay = nullptr;
  uint32_t W = 0;
  const uint32_t* sat[3] = {nullptr, nullptr, nullptr};
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // W x H values of each channel
  const RectTerm* terms = nullptr;                        // in the order of their groups
  const RectGroup* groups = nullptr;
  size_t group_count = 0;
  const PixelTerm* pixels = nullptr;
  size_t pixel_count = 0;
  double background[3] = {0, 0, 0};
  float* scores = nullptr;
  uint32_t map_w = 0;
  uint32_t y_begin = 0, y_end = 0;
  double* cross = nullptr;
  uint32_t* group_sum = nullptr;
  int32_t* pixel_sum = nullptr;  // map_w entries of scratch space
  uint64_t* col_s = nullptr;
  uint64_t* col_q = nullptr;
};

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void rect_band_avx2(const PatternView& p, const RectJob& job);

}  // namespace qel::vision::detail

namespace qel::vision::detail {
namespace {

// The rectangle form of score_band: the same window statistics, the same formula and the same
// exact cross sums, so the same bits in every entry.
inline void rect_band(const PatternView& p, const RectJob& job) {
  const size_t sat_w = size_t(job.W) + 1;
  double* cross = job.cross;
  // Locals, not the job's fields: the 32-bit scratch rows could alias those as far as the compiler
  // knows, and it would then reread them every step instead of using vectors.
  uint32_t* __restrict sum = job.group_sum;
  int32_t* __restrict products = job.pixel_sum;
  const uint32_t map_w = job.map_w;
  auto rect_row = [&](uint32_t y) {
    for (uint32_t x = 0; x < map_w; ++x) cross[x] = 0.0;
    for (size_t g = 0; g < job.group_count; ++g) {
      const RectGroup& group = job.groups[g];
      const double d = group.delta;
      auto corners = [&](const RectTerm& term) {
        const uint32_t* base = job.sat[term.channel] + size_t(y) * sat_w;
        return std::array<const uint32_t*, 4>{base + term.tl, base + term.tr, base + term.bl,
                                              base + term.br};
      };
      if (group.end == group.begin + 1) {
        const auto [tl, tr, bl, br] = corners(job.terms[group.begin]);
        for (uint32_t x = 0; x < map_w; ++x)
          cross[x] += double(int32_t(br[x] - bl[x] - tr[x] + tl[x])) * d;
        continue;
      }
      for (uint32_t x = 0; x < map_w; ++x) sum[x] = 0;
      for (size_t t = group.begin; t < group.end; ++t) {
        const auto [tl, tr, bl, br] = corners(job.terms[t]);
        for (uint32_t x = 0; x < map_w; ++x) sum[x] += br[x] - bl[x] - tr[x] + tl[x];
      }
      // Exact: below 2^32 times at most 255 in magnitude.
      for (uint32_t x = 0; x < map_w; ++x) cross[x] += double(sum[x]) * d;
    }
    for (size_t t0 = 0; t0 < job.pixel_count; t0 += kPixelTermsPerFlush) {
      const size_t t1 = std::min(job.pixel_count, t0 + kPixelTermsPerFlush);
      for (uint32_t x = 0; x < map_w; ++x) products[x] = 0;
      size_t t = t0;
#ifdef __AVX2__
      // Two terms at a time: their bytes interleaved into 16-bit pairs, one multiply-add gives both
      // products of eight positions (each pair below 2^17 in magnitude). Sixteen positions a step;
      // the planes and `products` have room for the step past the row's end.
      auto plane_at = [&](const PixelTerm& term) {
        return job.plane[term.channel] + size_t(y) * job.W + term.offset;
      };
      for (; t + 1 < t1; t += 2) {
        const uint8_t* a = plane_at(job.pixels[t]);
        const uint8_t* b = plane_at(job.pixels[t + 1]);
        const __m256i d = _mm256_set1_epi32(
            int32_t(uint32_t(uint16_t(int16_t(job.pixels[t].delta))) |
                    (uint32_t(uint16_t(int16_t(job.pixels[t + 1].delta))) << 16)));
        for (uint32_t x = 0; x < map_w; x += 16) {
          const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
          const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
          const __m256i lo = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(va, vb)), d);
          const __m256i hi = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(va, vb)), d);
          __m256i* out = reinterpret_cast<__m256i*>(products + x);
          _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), lo));
          _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), hi));
        }
      }
#endif
      for (; t < t1; ++t) {
        const PixelTerm& term = job.pixels[t];
        const uint8_t* at = job.plane[term.channel] + size_t(y) * job.W + term.offset;
        const int32_t d = term.delta;
        for (uint32_t x = 0; x < map_w; ++x) products[x] += int32_t(at[x]) * d;
      }
      for (uint32_t x = 0; x < map_w; ++x) cross[x] += double(products[x]);
    }
  };
  score_rows(p, job.hay, job.W, job.scores, job.map_w, job.y_begin, job.y_end, job.col_s, job.col_q,
             rect_row, [&](uint32_t, uint32_t x, double s0, double s1, double s2, const uint8_t*) {
               // Exact integers all: the background's share and the rectangles' add up to the cross
               // sum.
               return job.background[0] * s0 + job.background[1] * s1 + job.background[2] * s2 +
                      cross[x];
             });
}

}  // namespace
}  // namespace qel::vision::detail
