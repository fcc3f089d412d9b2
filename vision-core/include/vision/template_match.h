// Template search: zero-mean normalised cross-correlation pooled over R, G and B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/rgb_image.h"

namespace qel::vision {

struct SearchOptions {
  uint64_t max_results = 16;
  float threshold = 0.8f;    // least score of a hit, inclusive
  float scale = 1.0f;        // size of the pattern in the haystack relative to its stored size
  bool multi_scale = false;  // also 0.9, 0.95, 1.05 and 1.1 times scale
};

struct TemplateMatch {
  int32_t x = 0;  // top-left corner of the matched window, haystack pixels
  int32_t y = 0;
  uint32_t w = 0;  // size of the matched window, haystack pixels
  uint32_t h = 0;
  float score = 0;  // -1..1
  float scale = 1;
  bool operator==(const TemplateMatch&) const = default;
};

// (W - w + 1) x (H - h + 1) scores, row by row; entries not computed hold 0.
struct ScoreMap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> scores;
  float at(uint32_t x, uint32_t y) const { return scores[size_t(y) * width + x]; }
};

// Best first, at most max_results, each at least threshold, no two overlapping with an
// intersection-over-union of 0.25 or more.
std::vector<TemplateMatch> find_template(const RgbImage& haystack, const RgbImage& pattern,
                                         const SearchOptions& options);

// Every hit of one scale, unsorted and not thinned.
std::vector<TemplateMatch> match_one_scale(const RgbImage& haystack, const RgbImage& pattern,
                                           float scale, float threshold);

// The pattern must fit inside the haystack in both directions (else an empty map).
ScoreMap ncc_score_map(const RgbImage& haystack, const RgbImage& pattern);

// Local maxima (no strictly greater 8-neighbour) at or above threshold, in row-major order.
std::vector<TemplateMatch> find_peaks(const ScoreMap& map, uint32_t w, uint32_t h, float threshold,
                                      uint32_t offset_x, uint32_t offset_y, float scale);

// The work of every search of the process so far: multiply-adds of cross terms (direct sums and
// the coarse screening) plus the table lookups of the rectangle form, counted as each score map
// starts. For tests that hold the searches to their cost bounds.
uint64_t search_work_done();

// Conversions used by the scale rules: round half away from zero, then saturate (NaN gives 0).
uint32_t saturate_u32(float v);
int32_t saturate_i32(float v);

}  // namespace qel::vision
