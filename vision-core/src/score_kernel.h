// The inner loop of the score map, included by two translation units: template_match.cpp (the
// baseline instruction set) and score_kernel_avx2.cpp (compiled for AVX2). Everything here has
// internal linkage and touches plain data only, so no code compiled for AVX2 can be picked by the
// linker for the baseline path.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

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

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void score_band_avx2(const PatternView& p, const BandJob& job);

}  // namespace qel::vision::detail

namespace qel::vision::detail {
namespace {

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
    const int16_t* a = p.wide + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.padded; k += 16) {
      __m256i hv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
      __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hv, pv));
    }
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

// Window statistics with running column sums (exact integers), the same values a summed-area table
// gives, in O(W) memory: col_s/col_q hold, per haystack column and channel, the sums over the h
// rows of the current window row. Each band starts its sums afresh, so bands are independent and
// give the same values as one pass.
inline void score_band(const PatternView& p, const BandJob& job) {
  const uint32_t w = p.w, h = p.h;
  const size_t row_len = size_t(job.W) * 3;
  uint64_t* col_s = job.col_s;
  uint64_t* col_q = job.col_q;
  auto row = [&](uint32_t y) { return job.hay + row_len * y; };
  for (size_t k = 0; k < row_len; ++k) col_s[k] = col_q[k] = 0;
  for (uint32_t j = job.y_begin; j < job.y_begin + h; ++j) {
    const uint8_t* r = row(j);
    for (size_t k = 0; k < row_len; ++k) {
      col_s[k] += r[k];
      col_q[k] += uint64_t(r[k]) * r[k];
    }
  }
  const uint8_t* hay_end = job.hay + job.bytes;
  const double n = p.n;
  for (uint32_t y = job.y_begin; y < job.y_end; ++y) {
    if (y > job.y_begin) {
      const uint8_t* out = row(y - 1);
      const uint8_t* in = row(y + h - 1);
      for (size_t k = 0; k < row_len; ++k) {
        col_s[k] += uint64_t(in[k]) - out[k];
        col_q[k] += uint64_t(in[k]) * in[k] - uint64_t(out[k]) * out[k];
      }
    }
    uint64_t ws[3] = {0, 0, 0}, wq[3] = {0, 0, 0};
    for (uint32_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        ws[c] += col_s[3 * i + c];
        wq[c] += col_q[3 * i + c];
      }
    }
    float* out_row = job.scores + size_t(y) * job.map_w;
    for (uint32_t x = 0; x < job.map_w; ++x) {
      if (x > 0) {
        for (int c = 0; c < 3; ++c) {
          ws[c] += col_s[3 * (x + w - 1) + c] - col_s[3 * (x - 1) + c];
          wq[c] += col_q[3 * (x + w - 1) + c] - col_q[3 * (x - 1) + c];
        }
      }
      // The sums stay far below 2^63: converted as signed numbers, one instruction each.
      double v = 0;
      for (int c = 0; c < 3; ++c) {
        double s = double(int64_t(ws[c]));
        double d = double(int64_t(wq[c])) - s * s / n;
        v += d > 0.0 ? d : 0.0;
      }
      if (v < 1e-12) continue;
      const uint8_t* hp = row(y) + size_t(x) * 3;
      const bool room = hp + row_len * (h - 1) + p.padded <= hay_end;
      const uint64_t cross = room ? cross_vector(p, hp, row_len) : cross_scalar(p, hp, row_len);
      double num = double(int64_t(cross)) -
                   (p.mean_p[0] * double(int64_t(ws[0])) + p.mean_p[1] * double(int64_t(ws[1])) +
                    p.mean_p[2] * double(int64_t(ws[2])));
      double score = num / (std::sqrt(v) * p.dp);
      score = score < -1.0 ? -1.0 : (score > 1.0 ? 1.0 : score);
      out_row[x] = static_cast<float>(score);
    }
  }
}

}  // namespace
}  // namespace qel::vision::detail
