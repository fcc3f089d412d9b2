// Where the local engine's second reading looks on a display, after the first reading.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "ocr/second_reading.h"
#include "ocr/text_search.h"

namespace qel::ocr {

// What the second reading's regions are found in, from the image alone: each pixel's grey, and
// its ink (by the contrast of its neighbourhood) without frames, borders and rules. It does not
// depend on the first reading, and is found beside it.
struct ScreenInk {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> grey, ink;  // row-major, width x height (empty below 8 x 8)
};

ScreenInk screen_ink(const RgbImage& image);

// The regions of `image` for the second reading, or nullopt when the whole image is to be read
// (they would cover most of it, or one does not fit a sheet).
std::optional<std::vector<Region>> second_reading_regions(const RgbImage& image,
                                                          const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search);

// The same from the image's ink, found before (screen_ink).
std::optional<std::vector<Region>> second_reading_regions(ScreenInk screen, const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search);

}  // namespace qel::ocr
