/*
 * Answers the steps of an image search with fixed results that depend on no argument. Parsing,
 * searching, capturing and saving give errors, which callers must check before using a value;
 * ordering and JSON conversion give empty values, and apply_search_area leaves its JSON as it was.
 * No state is kept between calls.
 */
#include "host/image_search.h"
namespace qel {
Result<DecodedImage> decode_image_param(const Json&, std::string_view) { return error("not yet"); }
Result<ParsedSearchOptions> parse_search_options(const Json&) { return error("not yet"); }
Result<std::vector<vision::TemplateMatch>> run_image_search(const RgbImage&, double, const RgbImage&, double, vision::SearchOptions&, const Json&) { return error("not yet"); }
std::vector<size_t> sort_region_indices(const std::vector<vision::TemplateMatch>&) { return {}; }
Json image_search_result_json(const std::vector<vision::TemplateMatch>&, const std::optional<std::string>&) { return {}; }
Json matches_to_regions(const std::vector<vision::TemplateMatch>&, double, double, double, double, const std::vector<size_t>&) { return {}; }
void apply_search_area(Json&, double, double) {}
Result<SearchCapture> capture_display_for_search(std::optional<Rect>) { return error("not yet"); }
Result<std::filesystem::path> default_capture_path() { return error("not yet"); }
VoidResult save_capture_png(const uint8_t*, uint32_t, uint32_t, PngColor, const std::filesystem::path&, double) { return error("not yet"); }
}  // namespace qel
