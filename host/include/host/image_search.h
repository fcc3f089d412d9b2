// The building blocks of the image-search methods: image parameters, search options, one search,
// result regions, display captures for a search, and capture PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/capture.h"
#include "host/host_result.h"
#include "host/image.h"
#include "host/params.h"
#include "vision/template_match.h"

namespace qel {

struct DecodedImage {
  RgbImage image;
  double dpi = 96;  // at which the picture was recorded
};

// An image parameter {data: base64 of PNG/BMP or raw RGB, width, height, dpiX}; `name` appears in
// the error texts ("bad_params: missing 'pattern.data'", "bad_image: ...").
Result<DecodedImage> decode_image_param(const Json& value, std::string_view name);

struct ParsedSearchOptions {
  vision::SearchOptions search;
  Json options;  // a copy of params.options ({} when absent)
};
// Refuses enableGreenPinkBoxes / requireGreenPinkBoxes set to true.
Result<ParsedSearchOptions> parse_search_options(const Json& params);

// High-DPI scale and search area, then the matching core; hits in haystack pixels.
Result<std::vector<vision::TemplateMatch>> run_image_search(
    const RgbImage& haystack, double haystack_dpi, const RgbImage& pattern, double pattern_dpi,
    vision::SearchOptions& search, const Json& options);

// Indices of the hits in reading order (y, then x; stable).
std::vector<size_t> sort_region_indices(const std::vector<vision::TemplateMatch>& hits);

// {errorCode: 0, containsGreenPinkBoxes: false, regions: [...], capturePath?}.
Json image_search_result_json(const std::vector<vision::TemplateMatch>& hits,
                              const std::optional<std::string>& capture_path);

// Relative regions: the anchor hits moved by an offset given in the pattern's own pixels.
Json matches_to_regions(const std::vector<vision::TemplateMatch>& hits, double ox, double oy,
                        double ow, double oh, const std::vector<size_t>& reading_order);

// Moves options.searchArea from screen pixels into the pixels of a capture at (ox, oy).
void apply_search_area(Json& options, double ox, double oy);

struct SearchCapture {
  RgbImage image;
  double dpi = 96;  // the display's scale * 96
  double origin_x = 0;
  double origin_y = 0;
};
Result<SearchCapture> capture_display_for_search(ScreenCapture& capture, std::optional<Rect> hint,
                                                 CaptureMode mode);

// The fixed capture file, in the per-user private folder:
// "<private temp>/qelvane_desktop_capture.png".
Result<std::filesystem::path> default_capture_path();

// "save_failed: <os text> (<path>)" or "save_failed: <encoder text>".
VoidResult save_capture_png(const uint8_t* pixels, uint32_t width, uint32_t height, PngColor color,
                            const std::filesystem::path& path, double dpi);

}  // namespace qel
