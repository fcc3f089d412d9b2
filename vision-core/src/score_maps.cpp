#include "score_maps.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "score_kernel.h"
#include "search_common.h"
#include "vision/parallel.h"
#include "vision/template_match.h"

namespace qel::vision {
namespace detail {

// `map` sized for pattern `p` on `hay`, every score 0, and whether any score is left to compute:
// none when the pattern is empty or larger than the haystack (the map stays empty, no rows) or flat
// (its scores stay 0).
bool sized_map(const RgbImage& hay, const detail::PatternView& p, ScoreMap& map) {
  if (p.w == 0 || p.h == 0 || p.w > hay.width || p.h > hay.height) return false;
  map.width = hay.width - p.w + 1;
  map.height = hay.height - p.h + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  return !(p.dp < 1e-6);
}

// The score map of a pattern prepared once for many haystacks (the check windows of one search).
ScoreMap score_map(const RgbImage& hay, const PreparedPattern& prepared) {
  ScoreMap map;
  const detail::PatternView& p = prepared.view;
  if (!sized_map(hay, p, map)) return map;
  const uint64_t work = uint64_t(p.row_len) * p.h * map.width * map.height;
  count_work(work);
  const uint32_t bands = work < kParallelWork ? 1 : band_count(map.height, 4 * p.h);
  const uint32_t per_band = (map.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 >= y1) return;
    thread_local std::vector<uint64_t> col_s, col_q;
    col_s.resize(size_t(hay.width) * 3);
    col_q.resize(size_t(hay.width) * 3);
    detail::BandJob job{
        hay.pixels.data(), hay.pixels.size(), hay.width, map.scores.data(), map.width, y0, y1,
        col_s.data(),      col_q.data()};
    if (has_avx2()) {
      detail::score_band_avx2(p, job);
    } else {
      detail::score_band(p, job);
    }
  });
  return map;
}

// The full score map of the whole haystack, the cheaper way: a pattern made of few rectangles of
// one colour (outlines, empty fields and panels) costs a few table lookups per position, whatever
// its size; any other pattern is summed directly. Both give the same entries.
ScoreMap full_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  // A rectangle channel costs four lookups and a multiply-add (a lone pixel's one) where the
  // direct sum costs one multiply-add per pattern byte, sixteen to a vector.
  const size_t direct_cost = size_t(pat.width) * pat.height * 3 / 16;
  if (std::optional<RectPattern> rp = as_rectangles(pat, direct_cost)) {
    return rect_score_map(hay, prepare(pat), *rp);
  }
  return score_map(hay, prepare(pat));
}

}  // namespace detail

using detail::prepare;
using detail::score_map;

ScoreMap ncc_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  return score_map(hay, prepare(pat));
}

}  // namespace qel::vision
