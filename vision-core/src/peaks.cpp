#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "search_common.h"
#include "vision/parallel.h"
#include "vision/template_match.h"

namespace qel::vision {

namespace {

// Whether no 8-neighbour of (c, r) scores strictly more than s.
bool is_peak(const ScoreMap& map, uint32_t c, uint32_t r, float s) {
  for (int dy = -1; dy <= 1; ++dy) {
    const int64_t yy = int64_t(r) + dy;
    if (yy < 0 || yy >= int64_t(map.height)) continue;
    for (int dx = -1; dx <= 1; ++dx) {
      const int64_t xx = int64_t(c) + dx;
      if ((dx == 0 && dy == 0) || xx < 0 || xx >= int64_t(map.width)) continue;
      if (map.at(uint32_t(xx), uint32_t(yy)) > s) return false;
    }
  }
  return true;
}

constexpr uint32_t kRun = 8;

// Which of the kRun scores from p reach t, one bit each (NaN does not, as in the scalar test).
uint32_t at_least(const float* p, float t) {
  const __m128 tv = _mm_set1_ps(t);
  return uint32_t(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p), tv)) |
                  (_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p + 4), tv)) << 4));
}

}  // namespace

std::vector<TemplateMatch> find_peaks(const ScoreMap& map, uint32_t w, uint32_t h, float threshold,
                                      uint32_t offset_x, uint32_t offset_y, float scale) {
  // Most entries are below the threshold (a whole haystack's map holds millions): they are tested
  // eight at a time, and only those at or above it are looked at one by one; a large map's rows
  // in bands on the pool, the bands' peaks one after the other.
  const size_t entries = size_t(map.width) * map.height;
  const size_t bands =
      entries < (size_t(1) << 18) ? 1 : std::min<size_t>(map.height, parallel_width() * 4);
  const uint32_t per_band = uint32_t((map.height + bands - 1) / bands);
  std::vector<std::vector<TemplateMatch>> found(bands);
  parallel_for(bands, [&](size_t band) {
    std::vector<TemplateMatch>& hits = found[band];
    const uint32_t r0 = uint32_t(band) * per_band, r1 = std::min(map.height, r0 + per_band);
    for (uint32_t r = r0; r < r1; ++r) {
      const float* row = map.scores.data() + size_t(r) * map.width;
      for (uint32_t c0 = 0; c0 < map.width; c0 += kRun) {
        uint32_t above = 0;
        if (c0 + kRun <= map.width) {
          above = at_least(row + c0, threshold);
        } else {
          for (uint32_t c = c0; c < map.width; ++c)
            above |= uint32_t(row[c] >= threshold) << (c - c0);
        }
        for (; above != 0; above &= above - 1) {
          const uint32_t c = c0 + uint32_t(std::countr_zero(above));
          const float s = row[c];
          if (!is_peak(map, c, r, s)) continue;
          hits.push_back({int32_t(std::min<int64_t>(int64_t(offset_x) + c, INT32_MAX)),
                          int32_t(std::min<int64_t>(int64_t(offset_y) + r, INT32_MAX)), w, h, s,
                          scale});
        }
      }
    }
  });
  std::vector<TemplateMatch> hits = std::move(found[0]);
  for (size_t band = 1; band < bands; ++band)
    hits.insert(hits.end(), found[band].begin(), found[band].end());
  return hits;
}

namespace detail {

void entries_at(const ScoreMap& map, const uint32_t* at, size_t n, uint32_t w, uint32_t h,
                float threshold, bool peaks_only, std::vector<TemplateMatch>& hits) {
  hits.clear();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t c = at[k] % map.width, r = at[k] / map.width;
    const float s = map.scores[at[k]];
    if (s >= threshold && (!peaks_only || is_peak(map, c, r, s)))
      hits.push_back({int32_t(c), int32_t(r), w, h, s, 1.0f});
  }
}

}  // namespace detail

}  // namespace qel::vision
