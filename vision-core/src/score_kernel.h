// The inner loops of the score map, included by the translation units that call them:
// template_match.cpp and coarse_screen.cpp (the baseline instruction set) and score_kernel_avx2.cpp
// and score_kernel_avx512.cpp (compiled for those). Everything here has internal linkage and
// touches plain data only, so no code compiled for AVX2 can be picked by the linker for the
// baseline path.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qel::vision::detail {

// The pattern prepared once per score map (see prepare() in template_match.cpp): its rows widened
// to 16 bits and padded with zeros to a multiple of 16 values, and its statistics.
struct PatternView {
  const int16_t* wide = nullptr;
  uint32_t w = 0, h = 0;
  size_t row_len = 0;  // w * 3 bytes
  size_t padded = 0;   // row_len rounded up to 16
  double n = 0, dp = 0;
  double mean_p[3] = {0, 0, 0};
  // Rows whose products may be summed in 32-bit lanes before they are added into 64 bits.
  uint32_t rows_per_flush = 1;
};

// One band of map rows [y_begin, y_end) of a haystack `W` pixels wide (`bytes` long), written into
// `scores` (map rows `map_w` wide). col_s and col_q hold W * 3 entries of scratch space.
struct BandJob {
  const uint8_t* hay = nullptr;
  size_t bytes = 0;
  uint32_t W = 0;
  float* scores = nullptr;
  uint32_t map_w = 0;
  uint32_t y_begin = 0, y_end = 0;
  uint64_t* col_s = nullptr;
  uint64_t* col_q = nullptr;
};

// One band of a score map whose cross sums are known already (see fft_cross.h): the window
// statistics and the formula of score_band, the cross sum of the window at index i (y * map_w + x)
// being centred[i] plus centre[c] times the window's channel sums. Every term is a whole number
// below 2^53, so the sum is exact and each entry has score_band's bits.
// The band's first column sums come from start_s and start_q (W * 3 entries each, as col_s and
// col_q would hold them): summed afresh per band, the rows of a large pattern cost more than the
// whole band's scores.
struct KnownCrossJob {
  BandJob band;
  const double* centred = nullptr;
  double centre[3] = {0, 0, 0};
  const uint64_t* start_s = nullptr;
  const uint64_t* start_q = nullptr;
};

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void score_band_avx2(const PatternView& p, const BandJob& job);
void known_cross_band_avx2(const PatternView& p, const KnownCrossJob& job);

}  // namespace qel::vision::detail

namespace qel::vision::detail {
namespace {

#ifdef __AVX2__
// The products of one padded pattern row (`padded` 16-bit values from `a`) with as many haystack
// bytes from `b`, added into the 32-bit lanes of acc: 32 bytes a step where AVX-512 is there, 16
// otherwise. Either way a lane takes at most 2 * 255^2 per 16 bytes.
inline __m256i madd_row(__m256i acc, const int16_t* a, const uint8_t* b, size_t padded) {
  size_t k = 0;
#ifdef __AVX512BW__
  if (padded >= 32) {
    __m512i wide = _mm512_setzero_si512();
    for (; k + 32 <= padded; k += 32) {
      const __m512i hv =
          _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
      const __m512i pv = _mm512_loadu_si512(a + k);
      wide = _mm512_add_epi32(wide, _mm512_madd_epi16(hv, pv));
    }
    alignas(64) int32_t halves[16];
    _mm512_store_si512(halves, wide);
    acc = _mm256_add_epi32(
        acc, _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(halves)),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(halves + 8))));
  }
#endif
  for (; k < padded; k += 16) {
    const __m256i hv =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
    const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hv, pv));
  }
  return acc;
}
#endif

// The exact cross sum of the pattern with the window whose first byte is `hp` (rows `stride` bytes
// apart), byte by byte.
inline uint64_t cross_scalar(const PatternView& p, const uint8_t* hp, size_t stride) {
  uint64_t cross = 0;
  for (uint32_t j = 0; j < p.h; ++j) {
    const int16_t* a = p.wide + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.row_len; ++k) cross += uint64_t(a[k]) * b[k];
  }
  return cross;
}

// The same with vectors; it reads up to `padded - row_len` bytes past each window row, so callers
// use it only where those bytes lie inside the haystack.
inline uint64_t cross_vector(const PatternView& p, const uint8_t* hp, size_t stride) {
  uint64_t cross = 0;
  uint32_t rows = 0;
#ifdef __AVX2__
  __m256i acc = _mm256_setzero_si256();
  auto lane_sum = [](__m256i v) {
    __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi32(v, _mm256_setzero_si256()),
                                 _mm256_unpackhi_epi32(v, _mm256_setzero_si256()));
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_extract_epi64(t, 1));
  };
  for (uint32_t j = 0; j < p.h; ++j) {
    acc = madd_row(acc, p.wide + p.padded * j, hp + stride * j, p.padded);
    if (++rows == p.rows_per_flush) {
      cross += lane_sum(acc);
      acc = _mm256_setzero_si256();
      rows = 0;
    }
  }
  return cross + lane_sum(acc);
#else
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  auto lane_sum = [&](__m128i v) {
    __m128i s = _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero));
    alignas(16) uint64_t out[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), s);
    return out[0] + out[1];
  };
  for (uint32_t j = 0; j < p.h; ++j) {
    const int16_t* a = p.wide + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.padded; k += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      __m128i h0 = _mm_unpacklo_epi8(bytes, zero), h1 = _mm_unpackhi_epi8(bytes, zero);
      __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 8));
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(h0, p0), _mm_madd_epi16(h1, p1)));
    }
    if (++rows == p.rows_per_flush) {
      cross += lane_sum(acc);
      acc = zero;
      rows = 0;
    }
  }
  return cross + lane_sum(acc);
#endif
}

// The scores of map rows [y_begin, y_end) with window statistics from running column sums (exact
// integers), the same values a summed-area table gives, in O(W) memory: col_s/col_q hold, per
// haystack column and channel, the sums over the h rows of the current window row. Each band starts
// its sums afresh, so bands are independent and give the same values as one pass. Before each map
// row, at_row(y) runs; cross(y, x, s0, s1, s2, hp) gives the exact cross sum of the window at (x,
// y) (first byte hp, channel sums s0..s2) as a double, asked only where the window is not flat.
//
// A map row goes in three sweeps: the window sums position by position (integer running sums),
// then the pooled variance and, after the cross sums, the score, both for all positions at once in
// vectors: the same operations in the same order per position, so the same bits as one position at
// a time, without three scalar divisions and a square root waiting on each other per position.
template <typename AtRow, typename Cross>
inline void score_rows(const PatternView& p, const uint8_t* hay, uint32_t W, float* scores,
                       uint32_t map_w, uint32_t y_begin, uint32_t y_end, uint64_t* col_s,
                       uint64_t* col_q, AtRow at_row, Cross cross,
                       const uint64_t* start_s = nullptr, const uint64_t* start_q = nullptr) {
  const uint32_t w = p.w, h = p.h;
  const size_t row_len = size_t(W) * 3;
  auto row = [&](uint32_t y) { return hay + row_len * y; };
  if (start_s != nullptr) {
    std::copy(start_s, start_s + row_len, col_s);
    std::copy(start_q, start_q + row_len, col_q);
  } else {
    for (size_t k = 0; k < row_len; ++k) col_s[k] = col_q[k] = 0;
    for (uint32_t j = y_begin; j < y_begin + h; ++j) {
      const uint8_t* r = row(j);
      for (size_t k = 0; k < row_len; ++k) {
        col_s[k] += r[k];
        col_q[k] += uint64_t(r[k]) * r[k];
      }
    }
  }
  // Per position of one map row: the channel sums and sums of squares as doubles, the pooled
  // variance term and the cross sum.
  thread_local std::vector<double> stats;
  stats.resize(size_t(map_w) * 8);
  double* __restrict s0 = stats.data();
  double* __restrict s1 = s0 + map_w;
  double* __restrict s2 = s1 + map_w;
  double* __restrict q0 = s2 + map_w;
  double* __restrict q1 = q0 + map_w;
  double* __restrict q2 = q1 + map_w;
  double* __restrict vd = q2 + map_w;
  double* __restrict xd = vd + map_w;
  const double n = p.n, dp = p.dp;
  const double m0 = p.mean_p[0], m1 = p.mean_p[1], m2 = p.mean_p[2];
  for (uint32_t y = y_begin; y < y_end; ++y) {
    if (y > y_begin) {
      const uint8_t* out = row(y - 1);
      const uint8_t* in = row(y + h - 1);
      for (size_t k = 0; k < row_len; ++k) {
        col_s[k] += uint64_t(in[k]) - out[k];
        col_q[k] += uint64_t(in[k]) * in[k] - uint64_t(out[k]) * out[k];
      }
    }
    at_row(y);
    uint64_t ws[3] = {0, 0, 0}, wq[3] = {0, 0, 0};
    for (uint32_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        ws[c] += col_s[3 * i + c];
        wq[c] += col_q[3 * i + c];
      }
    }
    for (uint32_t x = 0; x < map_w; ++x) {
      if (x > 0) {
        for (int c = 0; c < 3; ++c) {
          ws[c] += col_s[3 * (x + w - 1) + c] - col_s[3 * (x - 1) + c];
          wq[c] += col_q[3 * (x + w - 1) + c] - col_q[3 * (x - 1) + c];
        }
      }
      // The sums stay far below 2^63: converted as signed numbers, one instruction each.
      s0[x] = double(int64_t(ws[0]));
      s1[x] = double(int64_t(ws[1]));
      s2[x] = double(int64_t(ws[2]));
      q0[x] = double(int64_t(wq[0]));
      q1[x] = double(int64_t(wq[1]));
      q2[x] = double(int64_t(wq[2]));
    }
    for (uint32_t x = 0; x < map_w; ++x) {
      const double d0 = q0[x] - s0[x] * s0[x] / n;
      const double d1 = q1[x] - s1[x] * s1[x] / n;
      const double d2 = q2[x] - s2[x] * s2[x] / n;
      double v = 0;
      v += d0 > 0.0 ? d0 : 0.0;
      v += d1 > 0.0 ? d1 : 0.0;
      v += d2 > 0.0 ? d2 : 0.0;
      vd[x] = v;
    }
    const uint8_t* hp = row(y);
    for (uint32_t x = 0; x < map_w; ++x) {
      xd[x] = vd[x] < 1e-12 ? 0.0 : cross(y, x, s0[x], s1[x], s2[x], hp + size_t(x) * 3);
    }
    float* __restrict out_row = scores + size_t(y) * map_w;
    for (uint32_t x = 0; x < map_w; ++x) {
      const double v = vd[x];
      const double num = xd[x] - (m0 * s0[x] + m1 * s1[x] + m2 * s2[x]);
      double score = num / (std::sqrt(v) * dp);
      score = score < -1.0 ? -1.0 : (score > 1.0 ? 1.0 : score);
      // A flat window scores 0.
      out_row[x] = v < 1e-12 ? 0.0f : static_cast<float>(score);
    }
  }
}

// The direct form: every pattern byte times its haystack byte.
inline void score_band(const PatternView& p, const BandJob& job) {
  const size_t row_len = size_t(job.W) * 3;
  const uint8_t* hay_end = job.hay + job.bytes;
  score_rows(
      p, job.hay, job.W, job.scores, job.map_w, job.y_begin, job.y_end, job.col_s, job.col_q,
      [](uint32_t) {},
      [&](uint32_t, uint32_t, double, double, double, const uint8_t* hp) {
        const bool room = hp + row_len * (p.h - 1) + p.padded <= hay_end;
        const uint64_t cross = room ? cross_vector(p, hp, row_len) : cross_scalar(p, hp, row_len);
        return double(int64_t(cross));
      });
}

// The band of a KnownCrossJob.
inline void known_cross_band(const PatternView& p, const KnownCrossJob& job) {
  const BandJob& b = job.band;
  score_rows(
      p, b.hay, b.W, b.scores, b.map_w, b.y_begin, b.y_end, b.col_s, b.col_q, [](uint32_t) {},
      [&](uint32_t y, uint32_t x, double s0, double s1, double s2, const uint8_t*) {
        return job.centred[size_t(y) * b.map_w + x] +
               (job.centre[0] * s0 + job.centre[1] * s1 + job.centre[2] * s2);
      },
      job.start_s, job.start_q);
}

}  // namespace
}  // namespace qel::vision::detail
