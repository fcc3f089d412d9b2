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

// The coarse pass's screening of one small pattern over the whole small haystack. The haystack is
// held as "pair planes": for each row and channel (rows in the order y * 3 + c), `stride` 32-bit
// entries, entry x holding the values at x and x + 1 as its low and high 16-bit halves (0 past the
// row's end). One 16-bit multiply-add then applies two pattern taps at once, and a vector covers
// neighbouring window positions, so no horizontal sums are needed.
struct ScreenJob {
  const int32_t* planes = nullptr;
  uint32_t stride = 0;  // entries per row and channel, at least W + the pattern's width + kScreenPad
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
  float* scores = nullptr;  // map_w x map_h, entries below the floor left untouched
  int32_t* cross = nullptr;  // scratch for one row's cross sums: map_w rounded up to kScreenPad
  // Out: the indices of the entries written, in row-major order (room for the rows screened); the
  // kernel tells how many.
  uint32_t* written = nullptr;
};

// What the screening kernel of any instruction set reads in one go past a row's last position:
// the caller pads the pair planes' and the statistics' rows by this much.
constexpr uint32_t kScreenPad = 32;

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
// holds map_w doubles of scratch space, `group_sum` map_w 32-bit entries and `pixel_sum` map_w + 16,
// col_s/col_q W * 3. The planes have kPlanePad bytes of room past their end.
struct RectJob {
  const uint8_t* hay = nullptr;
  uint32_t W = 0;
  const uint32_t* sat[3] = {nullptr, nullptr, nullptr};
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // W x H values of each channel
  const RectTerm* terms = nullptr;  // in the order of their groups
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

// The exact scores of the few positions of one check window around a place the coarse pass chose,
// with positions that cannot reach the threshold given up early. The pattern's rows are summed in
// `order` (most of the pattern's variation first); after each group of rows the part of the
// numerator still to come is bounded by Cauchy-Schwarz, the root of the pattern's remaining
// variation times the window's (from the row sums below), and a position whose bound stays under
// the threshold gets -infinity instead of its score. Below the threshold a score is never a hit and
// never outscores a neighbour that is one, so the hits and their scores are those of score_band.
struct CheckJob {
  const uint8_t* hay = nullptr;  // the window's first byte inside the haystack
  const uint8_t* hay_end = nullptr;  // one past the haystack's last byte
  size_t stride = 0;  // bytes per haystack row
  uint32_t map_w = 0, map_h = 0;  // positions of the window
  const uint32_t* order = nullptr;  // the pattern's rows in the order they are summed
  // Per group g: the rows order[group_end[g - 1] .. group_end[g]), and after it the pattern's
  // remaining variation (an upper bound) and its channel sums over the rows done.
  const uint32_t* group_end = nullptr;
  const double* rest_energy = nullptr;
  const double* done_sum = nullptr;  // 3 per group
  // A tighter bound from the same row sums: a remaining row's share of the numerator is its
  // channel means' share, w (mean p - mean of p) (mean h - mean of h), known exactly from the row
  // sums, plus what lies about the rows' own means, bounded by Cauchy-Schwarz over the remaining
  // rows' variation about their means. Per pattern row its channel means less the pattern's (3
  // each), per group that variation of the rows still to come.
  const double* row_dev = nullptr;
  const double* rest_residual = nullptr;
  const double* done_dev = nullptr;  // 3 per group: the sums of row_dev over the rows done
  double dev_all[3] = {0, 0, 0};      // the sums of row_dev over all rows
  double dev_abs_max[3] = {0, 0, 0};  // the largest row_dev, in magnitude
  // Left null for shorter rows, where the few operations it costs a row outweigh the rows it
  // saves; the whole-window bound alone is used there.
  size_t groups = 0;
  // Per window row r and position column x, the channel sums of the w pixels from x and of their
  // squares: index (r * map_w + x) * 3 + c.
  const uint64_t* row_s = nullptr;
  const uint64_t* row_q = nullptr;
  double threshold = 0;
  float* scores = nullptr;  // map_w x map_h
  uint64_t rows_done = 0;  // out: pattern rows summed over all positions
};

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void score_band_avx2(const PatternView& p, const BandJob& job);
void screen_patterns_avx2(const ScreenJob* jobs, size_t count, size_t* written);
void rect_band_avx2(const PatternView& p, const RectJob& job);
void known_cross_band_avx2(const PatternView& p, const KnownCrossJob& job);
void check_window_avx2(const PatternView& p, CheckJob& job);
// Defined in score_kernel_avx512.cpp; call only where the processor has AVX-512 (BW).
void check_window_avx512(const PatternView& p, CheckJob& job);
void screen_patterns_avx512(const ScreenJob* jobs, size_t count, size_t* written);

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
      const __m512i hv = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
      const __m512i pv = _mm512_loadu_si512(a + k);
      wide = _mm512_add_epi32(wide, _mm512_madd_epi16(hv, pv));
    }
    alignas(64) int32_t halves[16];
    _mm512_store_si512(halves, wide);
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(halves)),
                                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(halves + 8))));
  }
#endif
  for (; k < padded; k += 16) {
    const __m256i hv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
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
// row, at_row(y) runs; cross(y, x, s0, s1, s2, hp) gives the exact cross sum of the window at (x, y)
// (first byte hp, channel sums s0..s2) as a double, asked only where the window is not flat.
//
// A map row goes in three sweeps: the window sums position by position (integer running sums),
// then the pooled variance and, after the cross sums, the score, both for all positions at once in
// vectors: the same operations in the same order per position, so the same bits as one position at
// a time, without three scalar divisions and a square root waiting on each other per position.
template <typename AtRow, typename Cross>
inline void score_rows(const PatternView& p, const uint8_t* hay, uint32_t W, float* scores, uint32_t map_w,
                       uint32_t y_begin, uint32_t y_end, uint64_t* col_s, uint64_t* col_q, AtRow at_row,
                       Cross cross, const uint64_t* start_s = nullptr, const uint64_t* start_q = nullptr) {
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
  score_rows(p, job.hay, job.W, job.scores, job.map_w, job.y_begin, job.y_end, job.col_s, job.col_q,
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
        return job.centred[size_t(y) * b.map_w + x] + (job.centre[0] * s0 + job.centre[1] * s1 + job.centre[2] * s2);
      },
      job.start_s, job.start_q);
}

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
inline IVec madd_add(IVec acc, IVec a, IVec b) { return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b)); }
// The zero-masked forms: GCC 12 warns that the plain ones' undefined pass-through values may be
// used uninitialised.
inline DVec doubles(__m256i v) { return _mm512_maskz_cvtepi32_pd(0xff, v); }
inline DVec low_doubles(IVec v) { return doubles(_mm512_maskz_extracti64x4_epi64(0xff, v, 0)); }
inline DVec high_doubles(IVec v) { return doubles(_mm512_maskz_extracti64x4_epi64(0xff, v, 1)); }
inline DVec dload(const double* p) { return _mm512_loadu_pd(p); }
inline DVec dload(const int32_t* p) { return doubles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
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
inline IVec iload(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void istore(int32_t* p, IVec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline IVec iset1(int32_t v) { return _mm256_set1_epi32(v); }
inline IVec izero() { return _mm256_setzero_si256(); }
inline IVec madd_add(IVec acc, IVec a, IVec b) { return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b)); }
inline DVec low_doubles(IVec v) { return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)); }
inline DVec high_doubles(IVec v) { return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)); }
inline DVec dload(const double* p) { return _mm256_loadu_pd(p); }
inline DVec dload(const int32_t* p) { return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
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
inline DVec dload(const int32_t* p) { return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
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
      for (uint32_t v = 0; v < kCrossVectors; ++v) istore(jobs[g].cross + x + v * kScreenLanes, a[g][v]);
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
        return std::array<const uint32_t*, 4>{base + term.tl, base + term.tr, base + term.bl, base + term.br};
      };
      if (group.end == group.begin + 1) {
        const auto [tl, tr, bl, br] = corners(job.terms[group.begin]);
        for (uint32_t x = 0; x < map_w; ++x) cross[x] += double(int32_t(br[x] - bl[x] - tr[x] + tl[x])) * d;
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
        const __m256i d = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(int16_t(job.pixels[t].delta))) |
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
  score_rows(p, job.hay, job.W, job.scores, job.map_w, job.y_begin, job.y_end, job.col_s, job.col_q, rect_row,
             [&](uint32_t, uint32_t x, double s0, double s1, double s2, const uint8_t*) {
               // Exact integers all: the background's share and the rectangles' add up to the cross sum.
               return job.background[0] * s0 + job.background[1] * s1 + job.background[2] * s2 + cross[x];
             });
}


// The exact cross sum of pattern row j with the haystack row from `b`; vectors where the bytes past
// the row's end lie inside the haystack.
inline uint64_t cross_row_sum(const PatternView& p, uint32_t j, const uint8_t* b, bool room) {
  const int16_t* a = p.wide + p.padded * j;
  if (!room) {
    uint64_t cross = 0;
    for (size_t k = 0; k < p.row_len; ++k) cross += uint64_t(a[k]) * b[k];
    return cross;
  }
  // A row adds at most padded / 16 * 4 * 255^2 to a 32-bit lane: below 2^32 for the rows callers
  // hand over (at most 16000 blocks).
#ifdef __AVX2__
  const __m256i acc = madd_row(_mm256_setzero_si256(), a, b, p.padded);
  __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi32(acc, _mm256_setzero_si256()),
                               _mm256_unpackhi_epi32(acc, _mm256_setzero_si256()));
  __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_extract_epi64(t, 1));
#else
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (size_t k = 0; k < p.padded; k += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    __m128i h0 = _mm_unpacklo_epi8(bytes, zero), h1 = _mm_unpackhi_epi8(bytes, zero);
    __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 8));
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(h0, p0), _mm_madd_epi16(h1, p1)));
  }
  __m128i s = _mm_add_epi64(_mm_unpacklo_epi32(acc, zero), _mm_unpackhi_epi32(acc, zero));
  alignas(16) uint64_t out[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), s);
  return out[0] + out[1];
#endif
}

// The window's positions are summed side by side, one pattern row at a time: a large pattern is
// megabytes of 16-bit values, and a row read once for every position still in play stays in the
// first-level cache, where position after position through the whole pattern would stream it from
// memory each time.
inline void check_window(const PatternView& p, CheckJob& job) {
  const uint32_t w = p.w, h = p.h;
  const double n = p.n;
  // Score units given away to rounding: the bound is computed in doubles, and a score this far
  // under the threshold rounds to a float under it.
  const double slack = 1e-4;
  struct Place {
    uint32_t x, y;
    const uint8_t* corner;
    uint64_t ws[3], wq[3];
    double v, mh[3], limit;
    uint64_t cross, sd[3], qd[3];
    // Over all rows and over the rows done: the row means' share of the numerator, what its
    // rounding may have cost, and the window's variation about its rows' own means.
    double lf_all, lf_err_all, eh_all, eh_err_all;
    double lf_done, eh_done;
  };
  // Per window row and position column the row's variation about its own channel means, shared
  // by the positions the row is part of (only where the split bound is used).
  const bool split_bound = job.row_dev != nullptr;
  const uint32_t window_rows = job.map_h + h - 1;
  thread_local std::vector<double> row_res;
  if (split_bound) {
    row_res.resize(size_t(window_rows) * job.map_w);
    for (size_t i = 0; i < size_t(window_rows) * job.map_w; ++i) {
      double e = 0;
      for (int c = 0; c < 3; ++c) {
        const double s = double(job.row_s[3 * i + c]), q = double(job.row_q[3 * i + c]);
        e += std::max(0.0, q - s * s / double(w));
      }
      row_res[i] = e;
    }
  }
  // Pattern row j's share at the window position (x, y) less w (its means less the pattern's)
  // times the window's means: that part is added once per position from the rows' sums of devs.
  auto row_share = [&](uint32_t j, uint32_t x, uint32_t y, double& lf, double& eh) {
    const size_t i = size_t(y + j) * job.map_w + x;
    const uint64_t* rs = job.row_s + 3 * i;
    const double* dev = job.row_dev + 3 * size_t(j);
    lf += dev[0] * double(rs[0]) + dev[1] * double(rs[1]) + dev[2] * double(rs[2]);
    eh += row_res[i];
  };
  thread_local std::vector<Place> places;
  places.clear();
  // Per position column the window's channel sums and sums of squares, carried down from one
  // position row to the next: the row that comes in added, the row that leaves taken off (exact
  // integers, so the same sums as adding the window's rows afresh).
  thread_local std::vector<uint64_t> carried;
  carried.assign(size_t(job.map_w) * 6, 0);
  for (uint32_t y = 0; y < job.map_h; ++y) {
    for (uint32_t x = 0; x < job.map_w; ++x) {
      uint64_t* run = carried.data() + size_t(x) * 6;
      if (y == 0) {
        for (uint32_t j = 0; j < h; ++j) {
          const uint64_t* rs = job.row_s + (size_t(j) * job.map_w + x) * 3;
          const uint64_t* rq = job.row_q + (size_t(j) * job.map_w + x) * 3;
          for (int c = 0; c < 3; ++c) {
            run[c] += rs[c];
            run[3 + c] += rq[c];
          }
        }
      } else {
        const uint64_t* in_s = job.row_s + (size_t(y + h - 1) * job.map_w + x) * 3;
        const uint64_t* in_q = job.row_q + (size_t(y + h - 1) * job.map_w + x) * 3;
        const uint64_t* out_s = job.row_s + (size_t(y - 1) * job.map_w + x) * 3;
        const uint64_t* out_q = job.row_q + (size_t(y - 1) * job.map_w + x) * 3;
        for (int c = 0; c < 3; ++c) {
          run[c] += in_s[c] - out_s[c];
          run[3 + c] += in_q[c] - out_q[c];
        }
      }
      job.scores[size_t(y) * job.map_w + x] = 0.0f;
      Place pl{};
      pl.x = x;
      pl.y = y;
      for (int c = 0; c < 3; ++c) {
        pl.ws[c] = run[c];
        pl.wq[c] = run[3 + c];
      }
      // As score_band computes them, to the bit.
      double v = 0;
      for (int c = 0; c < 3; ++c) {
        double s = double(int64_t(pl.ws[c]));
        double d = double(int64_t(pl.wq[c])) - s * s / n;
        v += d > 0.0 ? d : 0.0;
      }
      if (v < 1e-12) continue;
      pl.v = v;
      for (int c = 0; c < 3; ++c) pl.mh[c] = double(pl.ws[c]) / n;
      pl.limit = (job.threshold - slack) * std::sqrt(v) * p.dp;
      pl.corner = job.hay + job.stride * y + size_t(x) * 3;
      if (split_bound) {
        for (uint32_t j = 0; j < h; ++j) row_share(j, x, y, pl.lf_all, pl.eh_all);
        for (int c = 0; c < 3; ++c) {
          pl.lf_all -= double(w) * pl.mh[c] * job.dev_all[c];
          // Every term of lf_all is at most the largest deviation times a row's sum.
          pl.lf_err_all += job.dev_abs_max[c] * (double(pl.ws[c]) + double(h) * double(w) * pl.mh[c]);
          pl.eh_err_all += double(pl.wq[c]);
        }
      }
      places.push_back(pl);
    }
  }
  uint64_t rows_done = 0;
  size_t k = 0;
#ifdef __AVX2__
  // Per position the 32-bit lanes of its cross sum over the rows of a group so far: folded into
  // the exact sum once a group (or before a lane could reach 2^32: 16000 blocks of 16 bytes, each
  // adding at most 4 * 255^2), not once a row.
  struct Lanes {
    __m256i v;
  };
  thread_local std::vector<Lanes> lanes;
  const size_t blocks_per_row = p.padded / 16;
  size_t blocks = 0;
  auto fold = [&] {
    for (size_t i = 0; i < places.size(); ++i) {
      const __m256i acc = lanes[i].v;
      const __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi32(acc, _mm256_setzero_si256()),
                                         _mm256_unpackhi_epi32(acc, _mm256_setzero_si256()));
      const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
      places[i].cross += uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_extract_epi64(t, 1));
      lanes[i].v = _mm256_setzero_si256();
    }
    blocks = 0;
  };
#endif
  for (size_t g = 0; g < job.groups && !places.empty(); ++g) {
    const size_t k0 = k;
#ifdef __AVX2__
    lanes.assign(places.size(), Lanes{_mm256_setzero_si256()});
    blocks = 0;
#endif
    for (; k < job.group_end[g]; ++k) {
      const uint32_t j = job.order[k];
#ifdef __AVX2__
      if (blocks + blocks_per_row > 16000) fold();
      blocks += blocks_per_row;
#endif
      for (size_t i = 0; i < places.size(); ++i) {
        Place& pl = places[i];
        const uint8_t* b = pl.corner + job.stride * j;
        const bool room = b + p.padded <= job.hay_end && p.padded <= 16 * 16000;
#ifdef __AVX2__
        if (room) {
          lanes[i].v = madd_row(lanes[i].v, p.wide + p.padded * j, b, p.padded);
        } else {
          pl.cross += cross_row_sum(p, j, b, false);
        }
#else
        pl.cross += cross_row_sum(p, j, b, room);
#endif
        const uint64_t* rs = job.row_s + (size_t(pl.y + j) * job.map_w + pl.x) * 3;
        const uint64_t* rq = job.row_q + (size_t(pl.y + j) * job.map_w + pl.x) * 3;
        for (int c = 0; c < 3; ++c) {
          pl.sd[c] += rs[c];
          pl.qd[c] += rq[c];
        }
        if (split_bound) row_share(j, pl.x, pl.y, pl.lf_done, pl.eh_done);
      }
    }
#ifdef __AVX2__
    fold();
#endif
    rows_done += (k - k0) * places.size();
    if (g + 1 == job.groups) break;
    // The numerator so far, sum over the rows done of (p - mean p)(h - mean h), and what its
    // rounding may have cost; a position whose bound stays under the threshold is given up.
    const double nd = double(k) * w, nr = n - nd;
    const double* pd = job.done_sum + 3 * g;
    size_t kept = 0;
    for (const Place& pl : places) {
      double num = double(pl.cross), err = double(pl.cross);
      double hr = 0, herr = 0;
      for (int c = 0; c < 3; ++c) {
        const double mh = pl.mh[c];
        const double a = p.mean_p[c] * double(pl.sd[c]), b = mh * (pd[c] - nd * p.mean_p[c]);
        num -= a + b;
        err += a + mh * (pd[c] + nd * p.mean_p[c]);
        // The window's remaining variation about its own means.
        const double qr = double(pl.wq[c] - pl.qd[c]), sr = double(pl.ws[c] - pl.sd[c]);
        const double t1 = 2.0 * mh * sr, t2 = nr * mh * mh;
        hr += qr - t1 + t2;
        herr += qr + t1 + t2;
      }
      hr = std::max(0.0, hr) + 1e-12 * herr;
      const double whole = std::sqrt(job.rest_energy[g] * hr) * (1.0 + 1e-12);
      double rest = whole;
      if (split_bound) {
        const double eh_rest = std::max(0.0, pl.eh_all - pl.eh_done) + 1e-12 * pl.eh_err_all;
        const double* dev_done = job.done_dev + 3 * g;
        const double lf_done = pl.lf_done - double(w) * (pl.mh[0] * dev_done[0] + pl.mh[1] * dev_done[1] +
                                                          pl.mh[2] * dev_done[2]);
        const double split = (pl.lf_all - lf_done) + 1e-12 * pl.lf_err_all +
                             std::sqrt(job.rest_residual[g] * eh_rest) * (1.0 + 1e-12);
        rest = std::min(rest, split);
      }
      const double bound = num + 1e-12 * err + rest;
      if (bound < pl.limit) {
        job.scores[size_t(pl.y) * job.map_w + pl.x] = -std::numeric_limits<float>::infinity();
      } else {
        places[kept++] = pl;
      }
    }
    places.resize(kept);
  }
  for (const Place& pl : places) {
    double num = double(int64_t(pl.cross)) -
                 (p.mean_p[0] * double(int64_t(pl.ws[0])) + p.mean_p[1] * double(int64_t(pl.ws[1])) +
                  p.mean_p[2] * double(int64_t(pl.ws[2])));
    double score = num / (std::sqrt(pl.v) * p.dp);
    score = score < -1.0 ? -1.0 : (score > 1.0 ? 1.0 : score);
    job.scores[size_t(pl.y) * job.map_w + pl.x] = static_cast<float>(score);
  }
  job.rows_done = rows_done;
}

}  // namespace
}  // namespace qel::vision::detail
