// Where the local engine's second reading looks on a display, after the first reading.
#pragma once

#include <optional>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "ocr/second_reading.h"
#include "ocr/text_search.h"

namespace qel::ocr {

// The regions of `image` for the second reading, or nullopt when the whole image is to be read
// (they would cover most of it, or one does not fit a sheet).
std::optional<std::vector<Region>> second_reading_regions(const RgbImage& image,
                                                          const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search);

}  // namespace qel::ocr
