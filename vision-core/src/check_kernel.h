// The exact scores of the check windows round the coarse pass's places, included by the translation
// units that call them (see score_kernel.h).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "score_kernel.h"

namespace qel::vision::detail {

// The exact scores of the few positions of one check window around a place the coarse pass chose,
// with positions that cannot reach the threshold given up early. The pattern's rows are summed in
// `order` (most of the pattern's variation first); after each group of rows the part of the
// numerator still to come is bounded by Cauchy-Schwarz, the root of the pattern's remaining
// variation times the window's (from the row sums below), and a position whose bound stays under
// the threshold gets -infinity instead of its score. Below the threshold a score is never a hit and
// never outscores a neighbour that is one, so the hits and their scores are those of score_band.
struct CheckJob {
  const uint8_t* hay = nullptr;      // the window's first byte inside the haystack
  const uint8_t* hay_end = nullptr;  // one past the haystack's last byte
  size_t stride = 0;                 // bytes per haystack row
  uint32_t map_w = 0, map_h = 0;     // positions of the window
  const uint32_t* order = nullptr;   // the pattern's rows in the order they are summed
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
  const double* done_dev = nullptr;   // 3 per group: the sums of row_dev over the rows done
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
  uint64_t rows_done = 0;   // out: pattern rows summed over all positions
};

// Defined in score_kernel_avx2.cpp; call only where the processor has AVX2.
void check_window_avx2(const PatternView& p, CheckJob& job);
// Defined in score_kernel_avx512.cpp; call only where the processor has AVX-512 (BW).
void check_window_avx512(const PatternView& p, CheckJob& job);

}  // namespace qel::vision::detail

namespace qel::vision::detail {
namespace {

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

// One position of a check window still in play, with what its bound is made of.
struct CheckPlace {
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

// Per window row and position column the row's variation about its own channel means, shared by
// the positions the row is part of (only where the split bound is used): into `row_res`.
inline void row_residuals(const PatternView& p, const CheckJob& job, std::vector<double>& row_res) {
  const uint32_t window_rows = job.map_h + p.h - 1;
  row_res.resize(size_t(window_rows) * job.map_w);
  for (size_t i = 0; i < size_t(window_rows) * job.map_w; ++i) {
    double e = 0;
    for (int c = 0; c < 3; ++c) {
      const double s = double(job.row_s[3 * i + c]), q = double(job.row_q[3 * i + c]);
      e += std::max(0.0, q - s * s / double(p.w));
    }
    row_res[i] = e;
  }
}

// Pattern row j's share at the window position (x, y) less w (its means less the pattern's) times
// the window's means: that part is added once per position from the rows' sums of devs.
inline void row_share(const CheckJob& job, const double* row_res, uint32_t j, uint32_t x,
                      uint32_t y, double& lf, double& eh) {
  const size_t i = size_t(y + j) * job.map_w + x;
  const uint64_t* rs = job.row_s + 3 * i;
  const double* dev = job.row_dev + 3 * size_t(j);
  lf += dev[0] * double(rs[0]) + dev[1] * double(rs[1]) + dev[2] * double(rs[2]);
  eh += row_res[i];
}

// Every position of the window with its window sums, into `places`; a flat window scores 0 and
// is left out, and every score starts at 0.
inline void window_places(const PatternView& p, CheckJob& job, const double* row_res,
                          std::vector<CheckPlace>& places) {
  const uint32_t w = p.w, h = p.h;
  const double n = p.n;
  // Score units given away to rounding: the bound is computed in doubles, and a score this far
  // under the threshold rounds to a float under it.
  const double slack = 1e-4;
  const bool split_bound = job.row_dev != nullptr;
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
      CheckPlace pl{};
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
        for (uint32_t j = 0; j < h; ++j) row_share(job, row_res, j, x, y, pl.lf_all, pl.eh_all);
        for (int c = 0; c < 3; ++c) {
          pl.lf_all -= double(w) * pl.mh[c] * job.dev_all[c];
          // Every term of lf_all is at most the largest deviation times a row's sum.
          pl.lf_err_all +=
              job.dev_abs_max[c] * (double(pl.ws[c]) + double(h) * double(w) * pl.mh[c]);
          pl.eh_err_all += double(pl.wq[c]);
        }
      }
      places.push_back(pl);
    }
  }
}

// Sums the pattern rows order[k .. group_end[g]) into every place: the cross sums and the
// window's sums over the rows done. Answers the k where the group ends.
inline size_t sum_group(const PatternView& p, const CheckJob& job, const double* row_res, size_t g,
                        size_t k, std::vector<CheckPlace>& places) {
  const bool split_bound = job.row_dev != nullptr;
#ifdef __AVX2__
  // Per position the 32-bit lanes of its cross sum over the rows of the group so far: folded into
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
  lanes.assign(places.size(), Lanes{_mm256_setzero_si256()});
#endif
  for (; k < job.group_end[g]; ++k) {
    const uint32_t j = job.order[k];
#ifdef __AVX2__
    if (blocks + blocks_per_row > 16000) fold();
    blocks += blocks_per_row;
#endif
    for (size_t i = 0; i < places.size(); ++i) {
      CheckPlace& pl = places[i];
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
      if (split_bound) row_share(job, row_res, j, pl.x, pl.y, pl.lf_done, pl.eh_done);
    }
  }
#ifdef __AVX2__
  fold();
#endif
  return k;
}

// After group g, the `k` rows of it and the groups before summed: the numerator so far, sum over
// the rows done of (p - mean p)(h - mean h), and what its rounding may have cost, plus the bound
// on what is still to come; a position whose bound stays under the threshold is given up (its
// score -infinity) and leaves `places`.
inline void drop_unreachable(const PatternView& p, CheckJob& job, size_t g, size_t k,
                             std::vector<CheckPlace>& places) {
  const uint32_t w = p.w;
  const double n = p.n;
  const bool split_bound = job.row_dev != nullptr;
  const double nd = double(k) * w, nr = n - nd;
  const double* pd = job.done_sum + 3 * g;
  size_t kept = 0;
  for (const CheckPlace& pl : places) {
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
      const double lf_done =
          pl.lf_done -
          double(w) * (pl.mh[0] * dev_done[0] + pl.mh[1] * dev_done[1] + pl.mh[2] * dev_done[2]);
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

// The scores of the places that went through every group, as score_band computes them.
inline void write_scores(const PatternView& p, CheckJob& job,
                         const std::vector<CheckPlace>& places) {
  for (const CheckPlace& pl : places) {
    double num = double(int64_t(pl.cross)) - (p.mean_p[0] * double(int64_t(pl.ws[0])) +
                                              p.mean_p[1] * double(int64_t(pl.ws[1])) +
                                              p.mean_p[2] * double(int64_t(pl.ws[2])));
    double score = num / (std::sqrt(pl.v) * p.dp);
    score = score < -1.0 ? -1.0 : (score > 1.0 ? 1.0 : score);
    job.scores[size_t(pl.y) * job.map_w + pl.x] = static_cast<float>(score);
  }
}

// The window's positions are summed side by side, one pattern row at a time: a large pattern is
// megabytes of 16-bit values, and a row read once for every position still in play stays in the
// first-level cache, where position after position through the whole pattern would stream it from
// memory each time.
inline void check_window(const PatternView& p, CheckJob& job) {
  thread_local std::vector<double> row_res;
  if (job.row_dev != nullptr) row_residuals(p, job, row_res);
  thread_local std::vector<CheckPlace> places;
  window_places(p, job, row_res.data(), places);
  uint64_t rows_done = 0;
  size_t k = 0;
  for (size_t g = 0; g < job.groups && !places.empty(); ++g) {
    const size_t k0 = k;
    k = sum_group(p, job, row_res.data(), g, k, places);
    rows_done += (k - k0) * places.size();
    if (g + 1 == job.groups) break;
    drop_unreachable(p, job, g, k, places);
  }
  write_scores(p, job, places);
  job.rows_done = rows_done;
}

}  // namespace
}  // namespace qel::vision::detail
