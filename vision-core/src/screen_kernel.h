// The coarse pass's screening kernel: many small patterns over the small haystack at once, included
// by coarse_screen.cpp (the baseline instruction set) and the instruction-set builds of the
// kernels.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "score_kernel.h"

namespace qel::vision::detail {

// The coarse pass's screening of one small pattern over the whole small haystack. The haystack is
// held as "pair planes": for each row and channel (rows in the order y * 3 + c), `stride` 32-bit
// entries, entry x holding the values at x and x + 1 as its low and high 16-bit halves (0 past the
// row's end). One 16-bit multiply-add then applies two pattern taps at once, and a vector covers
// neighbouring window positions, so no horizontal sums are needed.
struct ScreenJob {
  const int32_t* planes = nullptr;
  uint32_t stride =
      0;  // entries per row and channel, at least W + the pattern's width + kScreenPad
  // Per tap: the offset of its pair entry from the window corner's, and its two pattern values
  // (low and high halves). The caller keeps taps * 2 * 255 * 255 below 2^31: the sums are exact.
  const uint32_t* tap_offset = nullptr;
  const int32_t* tap_value = nullptr;
  size_t taps = 0;
  uint32_t map_w = 0, map_h = 0;
  uint32_t y_begin = 0, y_end = 0;  // the rows of the map this job screens
  // Window statistics per position, the pooled variance term and the three channel sums, rows
  // `stats_stride` entries apart (map_w rounded up to kScreenPad at least; padding holds v = 0).
  const double* v = nullptr;
  const int32_t* s[3] = {nullptr, nullptr, nullptr};
  uint32_t stats_stride = 0;
  double mean_p[3] = {0, 0, 0};
  double dp = 0;      // the pattern's pooled deviation
  double floor2 = 0;  // (floor * dp)^2: a position scores at least floor where num^2 >= floor2 * v
  float* scores = nullptr;   // map_w x map_h, entries below the floor left untouched
  int32_t* cross = nullptr;  // scratch for one row's cross sums: map_w rounded up to kScreenPad
  // Out: the indices of the entries written, in row-major order (room for the rows screened); the
  // kernel tells how many.
  uint32_t* written = nullptr;
};

// What the screening kernel of any instruction set reads in one go past a row's last position:
// the caller pads the pair planes' and the statistics' rows by this much.
constexpr uint32_t kScreenPad = 32;

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void screen_patterns_avx2(const ScreenJob* jobs, size_t count, size_t* written);
// Defined in score_kernel_avx512.cpp; call only where the processor has AVX-512 (BW).
void screen_patterns_avx512(const ScreenJob* jobs, size_t count, size_t* written);

}  // namespace qel::vision::detail

namespace qel::vision::detail {
namespace {

// The vector width of the screening loop and the few operations it needs, for the instruction set
// this file is compiled for. Comparisons give a lane mask (DMask): a mask register with AVX-512, a
// vector of all-ones lanes otherwise.
#ifdef __AVX512BW__
constexpr uint32_t kScreenLanes = 16;
using IVec = __m512i;
using DVec = __m512d;  // half as many lanes as IVec
using DMask = __mmask8;
inline IVec iload(const int32_t* p) { return _mm512_loadu_si512(p); }
inline void istore(int32_t* p, IVec v) { _mm512_storeu_si512(p, v); }
inline IVec iset1(int32_t v) { return _mm512_set1_epi32(v); }
inline IVec izero() { return _mm512_setzero_si512(); }
inline IVec madd_add(IVec acc, IVec a, IVec b) {
  return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
}
// The zero-masked forms: GCC 12 warns that the plain ones' undefined pass-through values may be
// used uninitialised.
inline DVec doubles(__m256i v) { return _mm512_maskz_cvtepi32_pd(0xff, v); }
inline DVec low_doubles(IVec v) { return doubles(_mm512_maskz_extracti64x4_epi64(0xff, v, 0)); }
inline DVec high_doubles(IVec v) { return doubles(_mm512_maskz_extracti64x4_epi64(0xff, v, 1)); }
inline DVec dload(const double* p) { return _mm512_loadu_pd(p); }
inline DVec dload(const int32_t* p) {
  return doubles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline DVec dset1(double v) { return _mm512_set1_pd(v); }
inline DVec dmul(DVec a, DVec b) { return _mm512_mul_pd(a, b); }
inline DVec dadd(DVec a, DVec b) { return _mm512_add_pd(a, b); }
inline DVec dsub(DVec a, DVec b) { return _mm512_sub_pd(a, b); }
inline DMask dgt(DVec a, DVec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline DMask dge(DVec a, DVec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
inline DMask dand(DMask a, DMask b) { return DMask(a & b); }
inline int dmask(DMask a) { return int(a); }
#elif defined(__AVX2__)
constexpr uint32_t kScreenLanes = 8;
using IVec = __m256i;
using DVec = __m256d;  // half as many lanes as IVec
using DMask = __m256d;
inline IVec iload(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void istore(int32_t* p, IVec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline IVec iset1(int32_t v) { return _mm256_set1_epi32(v); }
inline IVec izero() { return _mm256_setzero_si256(); }
inline IVec madd_add(IVec acc, IVec a, IVec b) {
  return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}
inline DVec low_doubles(IVec v) { return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)); }
inline DVec high_doubles(IVec v) { return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)); }
inline DVec dload(const double* p) { return _mm256_loadu_pd(p); }
inline DVec dload(const int32_t* p) {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline DVec dset1(double v) { return _mm256_set1_pd(v); }
inline DVec dmul(DVec a, DVec b) { return _mm256_mul_pd(a, b); }
inline DVec dadd(DVec a, DVec b) { return _mm256_add_pd(a, b); }
inline DVec dsub(DVec a, DVec b) { return _mm256_sub_pd(a, b); }
inline DVec dgt(DVec a, DVec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline DVec dge(DVec a, DVec b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
inline DVec dand(DVec a, DVec b) { return _mm256_and_pd(a, b); }
inline int dmask(DVec a) { return _mm256_movemask_pd(a); }
#else
constexpr uint32_t kScreenLanes = 4;
using IVec = __m128i;
using DVec = __m128d;
using DMask = __m128d;
inline IVec iload(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void istore(int32_t* p, IVec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline IVec iset1(int32_t v) { return _mm_set1_epi32(v); }
inline IVec izero() { return _mm_setzero_si128(); }
inline IVec madd_add(IVec acc, IVec a, IVec b) { return _mm_add_epi32(acc, _mm_madd_epi16(a, b)); }
inline DVec low_doubles(IVec v) { return _mm_cvtepi32_pd(v); }
inline DVec high_doubles(IVec v) { return _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)); }
inline DVec dload(const double* p) { return _mm_loadu_pd(p); }
inline DVec dload(const int32_t* p) {
  return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline DVec dset1(double v) { return _mm_set1_pd(v); }
inline DVec dmul(DVec a, DVec b) { return _mm_mul_pd(a, b); }
inline DVec dadd(DVec a, DVec b) { return _mm_add_pd(a, b); }
inline DVec dsub(DVec a, DVec b) { return _mm_sub_pd(a, b); }
inline DVec dgt(DVec a, DVec b) { return _mm_cmpgt_pd(a, b); }
inline DVec dge(DVec a, DVec b) { return _mm_cmpge_pd(a, b); }
inline DVec dand(DVec a, DVec b) { return _mm_and_pd(a, b); }
inline int dmask(DVec a) { return _mm_movemask_pd(a); }
#endif
constexpr uint32_t kHalfLanes = kScreenLanes / 2;

// The numerator of the score: the cross sum less the pattern means times the window sums, summed
// in this order by the vector and the scalar form alike, so both give the same bits.
inline double coarse_num(const ScreenJob& job, double cross, size_t i) {
  return cross - (job.mean_p[0] * double(job.s[0][i]) + job.mean_p[1] * double(job.s[1][i]) +
                  job.mean_p[2] * double(job.s[2][i]));
}

// The score of position i (stats index) where it reaches the floor, else 0.
inline float coarse_score(const ScreenJob& job, double cross, size_t i) {
  const double v = job.v[i];
  if (v < 1e-12) return 0.0f;
  const double num = coarse_num(job, cross, i);
  if (!(num > 0) || num * num < job.floor2 * v) return 0.0f;
  return static_cast<float>(std::min(1.0, num / (std::sqrt(v) * job.dp)));
}

// The lanes (bits) of kHalfLanes positions from stats index i that may reach the floor: the
// scalar test in vector form, used only to skip positions that surely do not.
inline int may_reach_floor(const ScreenJob& job, DVec cross, size_t i) {
  const DVec v = dload(job.v + i);
  DVec mean = dmul(dset1(job.mean_p[0]), dload(job.s[0] + i));
  mean = dadd(mean, dmul(dset1(job.mean_p[1]), dload(job.s[1] + i)));
  mean = dadd(mean, dmul(dset1(job.mean_p[2]), dload(job.s[2] + i)));
  const DVec num = dsub(cross, mean);
  const DMask pass = dand(dand(dge(v, dset1(1e-12)), dgt(num, dset1(0.0))),
                          dge(dmul(num, num), dmul(dset1(job.floor2), v)));
  return dmask(pass);
}

// Positions summed per sweep over the taps: four vectors (two of AVX-512's), so each tap's offset
// and value are loaded once for several multiply-adds; and patterns summed per sweep, so the
// haystack's entries are loaded once for as many patterns (as many as the registers hold).
constexpr uint32_t kCrossVectors = kScreenLanes >= 16 ? 2 : 4;
constexpr uint32_t kCrossBlock = kCrossVectors * kScreenLanes;
static_assert(kCrossBlock <= kScreenPad);
constexpr size_t kScreenGroup = kScreenLanes >= 16 ? 4 : 2;

// The cross sums of one map row of G patterns of one size, kCrossBlock positions at a time, into
// each job's cross.
template <size_t G>
inline void cross_rows(const ScreenJob* jobs, const int32_t* row) {
  const uint32_t* offset = jobs[0].tap_offset;
  const size_t taps = jobs[0].taps;
  for (uint32_t x = 0; x < jobs[0].map_w; x += kCrossBlock) {
    const int32_t* corner = row + x;
    IVec a[G][kCrossVectors];
    for (auto& pa : a) {
      for (IVec& v : pa) v = izero();
    }
    for (size_t t = 0; t < taps; ++t) {
      const int32_t* q = corner + offset[t];
      IVec h[kCrossVectors];
      for (uint32_t v = 0; v < kCrossVectors; ++v) h[v] = iload(q + v * kScreenLanes);
      for (size_t g = 0; g < G; ++g) {
        const IVec pv = iset1(jobs[g].tap_value[t]);
        for (uint32_t v = 0; v < kCrossVectors; ++v) a[g][v] = madd_add(a[g][v], h[v], pv);
      }
    }
    for (size_t g = 0; g < G; ++g) {
      for (uint32_t v = 0; v < kCrossVectors; ++v)
        istore(jobs[g].cross + x + v * kScreenLanes, a[g][v]);
    }
  }
}

template <size_t G>
inline void cross_group(const ScreenJob* jobs, size_t count, const int32_t* row) {
  if (count == G) {
    cross_rows<G>(jobs, row);
  } else if constexpr (G > 1) {
    cross_group<G - 1>(jobs, count, row);
  }
}

// Screens `count` patterns of one size (their taps at the same offsets, their windows' statistics
// the same), each into its own scores, written entries and cross scratch; written[k] is set to
// how many entries job k wrote.
inline void screen_patterns(const ScreenJob* jobs, size_t count, size_t* written) {
  for (size_t k = 0; k < count; ++k) written[k] = 0;
  if (count == 0) return;
  for (uint32_t y = jobs[0].y_begin; y < jobs[0].y_end; ++y) {
    const int32_t* row = jobs[0].planes + size_t(y) * 3 * jobs[0].stride;
    for (size_t g0 = 0; g0 < count; g0 += kScreenGroup) {
      cross_group<kScreenGroup>(jobs + g0, std::min(kScreenGroup, count - g0), row);
    }
    for (size_t k = 0; k < count; ++k) {
      const ScreenJob& job = jobs[k];
      const size_t stats_row = size_t(y) * job.stats_stride;
      float* out = job.scores + size_t(y) * job.map_w;
      for (uint32_t x = 0; x < job.map_w; x += kScreenLanes) {
        const IVec c = iload(job.cross + x);
        const size_t i = stats_row + x;
        const int pass = may_reach_floor(job, low_doubles(c), i) |
                         (may_reach_floor(job, high_doubles(c), i + kHalfLanes) << kHalfLanes);
        if (pass == 0) continue;
        for (uint32_t l = 0; l < kScreenLanes && x + l < job.map_w; ++l) {
          if (pass & (1 << l)) {
            out[x + l] = coarse_score(job, double(job.cross[x + l]), i + l);
            job.written[written[k]++] = y * job.map_w + x + l;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::vision::detail
