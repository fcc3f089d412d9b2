#include "check_windows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "check_kernel.h"
#include "search_common.h"
#include "vision/parallel.h"

namespace qel::vision::detail {

CheckPlan check_plan(const RgbImage& pat, const detail::PatternView& p) {
  CheckPlan plan;
  std::vector<double> energy(pat.height, 0.0), residual(pat.height, 0.0);
  std::vector<uint64_t> sums(size_t(pat.height) * 3, 0);
  plan.row_dev.resize(size_t(pat.height) * 3);
  // Rows apart from each other, by bands on the pool for a large pattern.
  const uint32_t bands = detail::row_bands(uint64_t(pat.width) * pat.height, pat.height);
  const uint32_t per_band = (pat.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t band) {
    for (uint32_t j = uint32_t(band) * per_band;
         j < std::min(pat.height, uint32_t(band + 1) * per_band); ++j) {
      const uint8_t* r = pat.row(j);
      uint64_t squares[3] = {0, 0, 0};
      for (uint32_t i = 0; i < pat.width; ++i) {
        for (int c = 0; c < 3; ++c) {
          const double d = double(r[3 * i + c]) - p.mean_p[c];
          energy[j] += d * d;
          sums[3 * size_t(j) + c] += r[3 * i + c];
          squares[c] += uint64_t(r[3 * i + c]) * r[3 * i + c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        const double s = double(sums[3 * size_t(j) + c]);
        residual[j] += std::max(0.0, double(squares[c]) - s * s / double(pat.width));
        plan.row_dev[3 * size_t(j) + c] = s / double(pat.width) - p.mean_p[c];
      }
    }
  });
  for (uint32_t j = 0; j < pat.height; ++j) {
    for (int c = 0; c < 3; ++c) {
      plan.dev_all[c] += plan.row_dev[3 * size_t(j) + c];
      plan.dev_abs_max[c] =
          std::max(plan.dev_abs_max[c], std::fabs(plan.row_dev[3 * size_t(j) + c]));
    }
  }
  plan.order.resize(pat.height);
  for (uint32_t j = 0; j < pat.height; ++j) plan.order[j] = j;
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](uint32_t a, uint32_t b) { return energy[a] > energy[b]; });
  // A bound costs a few dozen operations: each group sums at least about 1,500 bytes first.
  const uint32_t per_group = uint32_t(std::max<size_t>(1, (1536 + p.row_len - 1) / p.row_len));
  uint64_t done[3] = {0, 0, 0};
  double dev_done[3] = {0, 0, 0};
  for (uint32_t k = 0; k < pat.height;) {
    const uint32_t end = std::min(pat.height, k + per_group);
    for (; k < end; ++k) {
      for (int c = 0; c < 3; ++c) {
        done[c] += sums[3 * size_t(plan.order[k]) + c];
        dev_done[c] += plan.row_dev[3 * size_t(plan.order[k]) + c];
      }
    }
    for (int c = 0; c < 3; ++c) plan.done_dev.push_back(dev_done[c]);
    plan.group_end.push_back(end);
    for (int c = 0; c < 3; ++c) plan.done_sum.push_back(double(done[c]));
  }
  // Per group what its later rows still hold, each summed from its group on (a row per group in a
  // wide pattern: quadratic in the rows, so by bands of groups on the pool).
  const size_t groups = plan.group_end.size();
  plan.rest_energy.resize(groups);
  plan.rest_residual.resize(groups);
  const size_t group_bands = detail::row_bands(uint64_t(groups) * pat.height, groups);
  const size_t per_group_band = (groups + group_bands - 1) / group_bands;
  parallel_for(group_bands, [&](size_t band) {
    for (size_t g = band * per_group_band; g < std::min(groups, (band + 1) * per_group_band); ++g) {
      double rest = 0, rest_res = 0;
      for (uint32_t m = plan.group_end[g]; m < pat.height; ++m) {
        rest += energy[plan.order[m]];
        rest_res += residual[plan.order[m]];
      }
      // Rounded up past any rounding of the sums.
      plan.rest_energy[g] = rest * (1.0 + 1e-9) + 1e-9;
      plan.rest_residual[g] = rest_res * (1.0 + 1e-9) + 1e-9;
    }
  });
  return plan;
}

// The channel sums of the w pixels from `b` and of their squares, added to s and q: 48 bytes (16
// pixels, each byte's channel fixed by its place in them) at a time in vectors, exact.
void pixel_sums(const uint8_t* b, uint32_t w, uint64_t s[3], uint64_t q[3]) {
  const __m128i zero = _mm_setzero_si128();
  const size_t bytes = size_t(w) * 3, whole = bytes - bytes % 48;
  size_t k = 0;
  while (k < whole) {
    // 128 chunks keep the 16-bit sums exact, two of them added together too (2 * 128 * 255), and
    // the 32-bit squares.
    __m128i as[6], aq[12];
    for (auto& v : as) v = zero;
    for (auto& v : aq) v = zero;
    const size_t end = std::min(whole, k + size_t(48) * 128);
    for (; k < end; k += 48) {
      for (int v = 0; v < 3; ++v) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 16 * v));
        const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
        as[2 * v] = _mm_add_epi16(as[2 * v], lo);
        as[2 * v + 1] = _mm_add_epi16(as[2 * v + 1], hi);
        const __m128i sl = _mm_mullo_epi16(lo, lo), sh = _mm_mullo_epi16(hi, hi);
        aq[4 * v] = _mm_add_epi32(aq[4 * v], _mm_unpacklo_epi16(sl, zero));
        aq[4 * v + 1] = _mm_add_epi32(aq[4 * v + 1], _mm_unpackhi_epi16(sl, zero));
        aq[4 * v + 2] = _mm_add_epi32(aq[4 * v + 2], _mm_unpacklo_epi16(sh, zero));
        aq[4 * v + 3] = _mm_add_epi32(aq[4 * v + 3], _mm_unpackhi_epi16(sh, zero));
      }
    }
    // The sums of bytes 24 apart share their channel: added in the vectors, half as many are left
    // to add one by one.
    alignas(16) uint16_t ls[24];
    alignas(16) uint32_t lq[24];
    for (int v = 0; v < 3; ++v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(ls + 8 * v), _mm_add_epi16(as[v], as[v + 3]));
    }
    for (int v = 0; v < 6; ++v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(lq + 4 * v), _mm_add_epi32(aq[v], aq[v + 6]));
    }
    for (int i = 0; i < 24; i += 3) {
      for (int c = 0; c < 3; ++c) {
        s[c] += ls[i + c];
        q[c] += lq[i + c];
      }
    }
  }
  for (; k < bytes; ++k) {
    s[k % 3] += b[k];
    q[k % 3] += uint64_t(b[k]) * b[k];
  }
}

// The exact score map of the check window of w x h haystack pixels at (x0, y0), from
// detail::check_window: entries that cannot reach `threshold` may hold less than their score. The
// multiply-adds it took are added to `work`.
ScoreMap check_map(const RgbImage& hay, const detail::PatternView& p, const CheckPlan& plan,
                   uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, float threshold,
                   uint64_t& work) {
  ScoreMap map;
  map.width = w - p.w + 1;
  map.height = h - p.h + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  if (p.dp >= 1e-6) {
    thread_local std::vector<uint64_t> row_s, row_q;
    row_s.resize(size_t(h) * map.width * 3);
    row_q.resize(size_t(h) * map.width * 3);
    // The window's rows lie a haystack row apart, each on a page of its own, where the processor
    // does not fetch ahead: asked for several rows ahead (about 8 KB, well inside the first-level
    // cache), they arrive side by side instead of one miss after another.
    const size_t span = size_t(w) * 3;
    const uint32_t ahead = uint32_t(std::clamp<size_t>(8192 / span, 1, h));
    auto fetch = [&](uint32_t r) {
      const char* row = reinterpret_cast<const char*>(hay.row(y0 + r) + size_t(x0) * 3);
      for (size_t k = 0; k < span; k += 64) _mm_prefetch(row + k, _MM_HINT_T0);
      _mm_prefetch(row + span - 1, _MM_HINT_T0);
    };
    for (uint32_t r = 0; r < ahead; ++r) fetch(r);
    for (uint32_t r = 0; r < h; ++r) {
      if (r + ahead < h) fetch(r + ahead);
      const uint8_t* px = hay.row(y0 + r) + size_t(x0) * 3;
      uint64_t s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
      pixel_sums(px, p.w, s, q);
      for (uint32_t x = 0; x < map.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          if (x > 0) {
            const uint64_t in = px[3 * (x + p.w - 1) + c], out = px[3 * (x - 1) + c];
            s[c] += in - out;
            q[c] += in * in - out * out;
          }
          row_s[(size_t(r) * map.width + x) * 3 + c] = s[c];
          row_q[(size_t(r) * map.width + x) * 3 + c] = q[c];
        }
      }
    }
    detail::CheckJob job;
    job.hay = hay.row(y0) + size_t(x0) * 3;
    job.hay_end = hay.pixels.data() + hay.pixels.size();
    job.stride = size_t(hay.width) * 3;
    job.map_w = map.width;
    job.map_h = map.height;
    job.order = plan.order.data();
    job.group_end = plan.group_end.data();
    job.rest_energy = plan.rest_energy.data();
    job.done_sum = plan.done_sum.data();
    // Rows of 512 pixels and more take the split bound (see detail::CheckJob): below that, the few
    // operations it adds a row cost more than the rows it saves.
    if (p.row_len >= 1536) {
      job.row_dev = plan.row_dev.data();
      job.rest_residual = plan.rest_residual.data();
      job.done_dev = plan.done_dev.data();
      for (int c = 0; c < 3; ++c) {
        job.dev_all[c] = plan.dev_all[c];
        job.dev_abs_max[c] = plan.dev_abs_max[c];
      }
    }
    job.groups = plan.group_end.size();
    job.row_s = row_s.data();
    job.row_q = row_q.data();
    job.threshold = double(threshold);
    job.scores = map.scores.data();
    if (has_avx512()) {
      detail::check_window_avx512(p, job);
    } else if (has_avx2()) {
      detail::check_window_avx2(p, job);
    } else {
      detail::check_window(p, job);
    }
    count_work(job.rows_done * p.row_len);
    work += job.rows_done * p.row_len;
  }
  return map;
}

// The same window's entries read from the whole haystack's exact map: every entry that reaches the
// threshold has the bits check_map gives it, and the others stay below it, so the window's peaks
// and the climb from them are the same.
ScoreMap window_of(const ScoreMap& whole, const detail::PatternView& p, uint32_t x0, uint32_t y0,
                   uint32_t w, uint32_t h) {
  ScoreMap map;
  map.width = w - p.w + 1;
  map.height = h - p.h + 1;
  map.scores.resize(size_t(map.width) * map.height);
  for (uint32_t y = 0; y < map.height; ++y) {
    const float* from = whole.scores.data() + size_t(y0 + y) * whole.width + x0;
    std::copy(from, from + map.width, map.scores.data() + size_t(y) * map.width);
  }
  return map;
}

// The hits of the check window of w x h haystack pixels at (x0, y0): the peaks of its exact score
// map that are peaks of the whole haystack's map. A peak on an edge of the window that is not an
// edge of the haystack has neighbours the window did not score: from there the search climbs to
// the best of each place's neighbours until none is better, so that it answers the peak of the
// whole map (which another window may find too) instead of the slope of a better one. The scores
// come from `whole` when it is not null (the haystack's exact map), else from check_map, whose
// multiply-adds are added to `work`.
std::vector<TemplateMatch> check_place(const RgbImage& hay, const detail::PatternView& p,
                                       const CheckPlan& plan, uint32_t x0, uint32_t y0, uint32_t w,
                                       uint32_t h, float threshold, float scale,
                                       const ScoreMap* whole, uint64_t& work) {
  auto scores = [&](uint32_t wx, uint32_t wy, uint32_t ww, uint32_t wh, float t) {
    return whole != nullptr ? window_of(*whole, p, wx, wy, ww, wh)
                            : check_map(hay, p, plan, wx, wy, ww, wh, t, work);
  };
  const ScoreMap map = scores(x0, y0, w, h, threshold);
  std::vector<TemplateMatch> hits = find_peaks(map, p.w, p.h, threshold, x0, y0, scale);
  const uint32_t last_x = hay.width - p.w, last_y = hay.height - p.h;
  auto inside = [&](uint32_t x, uint32_t y) {
    return (x > x0 || x == 0) && (x + 1 < x0 + map.width || x == last_x) && (y > y0 || y == 0) &&
           (y + 1 < y0 + map.height || y == last_y);
  };
  size_t kept = 0;
  for (TemplateMatch m : hits) {
    uint32_t x = uint32_t(m.x), y = uint32_t(m.y);
    float score = m.score;
    bool peak = inside(x, y);
    // Each step moves to a strictly better score, so the climb ends; the bound is a guard.
    for (int step = 0; !peak && step < 4096; ++step) {
      const uint32_t nx0 = x == 0 ? 0 : x - 1, ny0 = y == 0 ? 0 : y - 1;
      const uint32_t nx1 = std::min(last_x, x + 1), ny1 = std::min(last_y, y + 1);
      const ScoreMap around = scores(nx0, ny0, nx1 - nx0 + p.w, ny1 - ny0 + p.h, score);
      uint32_t bx = x, by = y;
      float best = score;
      for (uint32_t yy = ny0; yy <= ny1; ++yy) {
        for (uint32_t xx = nx0; xx <= nx1; ++xx) {
          const float v = around.at(xx - nx0, yy - ny0);
          if (v > best) {
            best = v;
            bx = xx;
            by = yy;
          }
        }
      }
      if (bx == x && by == y) {
        peak = true;
      } else {
        x = bx;
        y = by;
        score = best;
      }
    }
    if (!peak) continue;
    m.x = int32_t(x);
    m.y = int32_t(y);
    m.score = score;
    hits[kept++] = m;
  }
  hits.resize(kept);
  return hits;
}

}  // namespace qel::vision::detail
