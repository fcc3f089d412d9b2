// The whole score map of a pattern on a haystack, by each of its forms: the direct sums, the
// rectangles of one colour, the Fourier transforms (see template_match.h for the score).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "score_kernel.h"
#include "search_common.h"
#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::vision::detail {

// The pattern as its most common colour and rectangles of one colour each covering every pixel
// of another colour (see detail::RectTerm): rows cut into runs of one colour, a run merged into
// the rectangle above it when that one ends in the row above with the same columns and colour.
struct RectPattern {
  int32_t background[3] = {0, 0, 0};
  struct Rect {
    uint32_t x0, y0, x1, y1;  // x1 and y1 excluded
    int32_t delta[3];
  };
  std::vector<Rect> rects;
  // Lookups per position: four per rectangle channel whose delta is not 0, one for a lone pixel's.
  size_t cost = 0;
};

// `map` sized for pattern `p` on `hay`, every score 0, and whether any score is left to compute.
bool sized_map(const RgbImage& hay, const PatternView& p, ScoreMap& map);
// The score map of a pattern prepared once for many haystacks (the check windows of one search).
ScoreMap score_map(const RgbImage& hay, const PreparedPattern& prepared);
// Empty when the pattern costs more than `max_cost` lookups per position, or when one of its
// rectangles could sum to 2^31 or more in a channel.
std::optional<RectPattern> as_rectangles(const RgbImage& pat, size_t max_cost);
// The score map of the whole haystack from the rectangle form: the same entries as score_map.
ScoreMap rect_score_map(const RgbImage& hay, const PreparedPattern& prepared,
                        const RectPattern& rp);
// The full score map of the whole haystack, the cheaper way (the rectangle form or the direct
// sums).
ScoreMap full_score_map(const RgbImage& hay, const RgbImage& pat);
// The score map of the whole haystack with every cross sum from the Fourier transforms; empty (no
// rows) when the transforms cannot promise exact sums for these sizes and values.
ScoreMap transformed_score_map(const RgbImage& hay, const RgbImage& pat);

}  // namespace qel::vision::detail
