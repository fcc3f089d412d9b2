// The local engine's second reading: the regions of a display that the first reading left, packed
// into sheets and read, their lines kept by their pixels for the next poll.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "ocr/ocr.h"
#include "ocr/text_search.h"

namespace qel::ocr {

constexpr uint32_t kSheetWidth = 1024;  // the local engine reads up to 1024 px a side as one tile
constexpr uint32_t kSheetMaxHeight = 1024;

struct Box {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open, image pixels
  int64_t w() const { return x1 - x0; }
  int64_t h() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// A region of the second reading: the pixels it is read from, and the part whose lines it answers
// (the rest is room for the detector, and may be another region's part).
struct Region {
  Box outer, core;
};

inline bool boxes_touch(const Box& a, const Box& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

inline Box box_union(const Box& a, const Box& b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
             std::max(a.y1, b.y1)};
}

std::optional<Box> json_box(const Json* rect);

// The local engine's reading of the regions: kept lines for regions read before, the others
// packed into sheets (rows of regions with blank gaps wider than half a row, so that no line joins
// two regions) and read. Lines in image pixels, rows first.
HostResult read_regions(const RgbImage& image, const std::vector<Region>& regions,
                        const Deadline& deadline);

}  // namespace qel::ocr
