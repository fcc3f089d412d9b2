/*
 * Turns JSON requests into template searches and the matches back into JSON. Pictures are decoded
 * to RGB with a resolution, options are parsed into search settings plus the raw options object,
 * and the search then reads that object again for scaling and the search area. Matches come back
 * in haystack pixels and are written as regions that keep the order they were found in, each with
 * its rank in reading order. For a search area given in coordinates with another origin, the area
 * has to be shifted before the search runs. Failures travel as error strings with a prefix such as
 * bad_params or bad_image.
 */
#include "host/image_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/folders.h"
#include "platform/saturate.h"

namespace qel {
namespace {

constexpr double kDefaultDpi = 96.0;

// Only a JSON boolean true switches an option on; 1, "yes", null and a missing key all count as
// off.
bool is_true(const Json& obj, std::string_view key) {
  const Json* v = param(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Low 32 bits of a non-negative integer JSON number; 0 for anything else.
uint32_t read_dimension(const Json& obj, std::string_view key) {
  return static_cast<uint32_t>(json_non_negative_integer(param(obj, key)).value_or(0));
}

// A resolution below 1 dpi (a pHYs of 1-19 pixels per metre, or none) is no resolution at all.
double usable_dpi(double dpi) { return dpi >= 1.0 && std::isfinite(dpi) ? dpi : kDefaultDpi; }

// A missing or non-numeric member counts as 0, so an area without a width is empty and
// run_image_search refuses it.
int64_t area_member(const Json& area, std::string_view key) {
  const Json* v = param(area, key);
  if (!v || !v->is_number()) return 0;
  return json_to_i64_round(*v);
}

// The sum is formed in 128 bits because x = 10 plus a width of INT64_MAX would overflow 64 bits;
// here it simply clamps to hi.
int64_t clamp_sum(int64_t a, int64_t b, int64_t lo, int64_t hi) {
  __int128 s = __int128(a) + b;
  if (s < lo) return lo;
  if (s > hi) return hi;
  return int64_t(s);
}

// JSON has no NaN or infinity, so such values are written as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Inverts a permutation: sorted lists hit indices by rank, the result gives each hit's rank. {2,
// 0, 1} becomes {1, 2, 0}. The entries must be a permutation of 0..n-1, as they are used as
// indices unchecked.
std::vector<size_t> order_positions(const std::vector<size_t>& sorted) {
  std::vector<size_t> order(sorted.size());
  for (size_t pos = 0; pos < sorted.size(); ++pos) order[sorted[pos]] = pos;
  return order;
}

}  // namespace

Result<DecodedImage> decode_image_param(const Json& value, std::string_view name) {
  const std::string n(name);
  const Json* data = value.is_object() ? param(value, "data") : nullptr;
  if (!data || !data->is_string()) return error("bad_params: missing '" + n + ".data'");
  auto bytes = base64_decode(data->get_ref<const std::string&>());
  if (!bytes) return error("bad_params: base64 decode failed: " + bytes.error());

  DecodedImage out;
  const Json* dpi_x = param(value, "dpiX");
  if (dpi_x && dpi_x->is_number() && dpi_x->get<double>() >= 1.0) {
    out.dpi = dpi_x->get<double>();
  } else {
    out.dpi = kDefaultDpi;
    auto info = read_png_info(bytes->data(), bytes->size());
    // Unit 1 means pixels per metre; with any other unit pHYs gives only an aspect ratio. Data
    // that is not a PNG keeps the default set above.
    if (info && info->phys && info->phys->unit == 1 && info->phys->x != 0) {
      out.dpi = usable_dpi(ppm_to_dpi(info->phys->x));
    }
  }

  const uint32_t w = read_dimension(value, "width");
  const uint32_t h = read_dimension(value, "height");
  // Raw pixels are recognised by size alone: 2x2 needs exactly 12 bytes. The bytes are moved out
  // here, so this branch must return and not fall through to the decoder.
  if (w > 0 && h > 0 && uint64_t(bytes->size()) == uint64_t(w) * 3 * uint64_t(h)) {
    out.image = RgbImage(w, h, std::move(bytes.value()));
    if (!out.image.tight()) return error("bad_image: raw size mismatch for " + n);
    return out;
  }
  // From here on width and height matter only for the error text; the picture's own header decides
  // its size.
  auto pic = decode_picture(bytes->data(), bytes->size());
  if (!pic) {
    return error("bad_image: " + n + " is neither raw RGB of " + std::to_string(w) + "x" +
                 std::to_string(h) + "x3 bytes nor decodable: " + pic.error());
  }
  out.image = std::move(pic.value());
  return out;
}

Result<ParsedSearchOptions> parse_search_options(const Json& params) {
  ParsedSearchOptions out;
  const Json* opts = param(params, "options");
  out.options = opts ? *opts : Json::object();
  out.search.max_results = 16;
  out.search.threshold = 0.8f;
  out.search.scale = 1.0f;
  out.search.multi_scale = false;
  // Options that are not an object, such as a string, are no error: the defaults above stand.
  if (!out.options.is_object()) return out;
  if (is_true(out.options, "enableGreenPinkBoxes") ||
      is_true(out.options, "requireGreenPinkBoxes")) {
    return error(
        "green_pink_not_supported: nalvor2 dropped the green/pink anchor-box system; use the "
        "explicit anchor+offset relative search (or the legacy Nalvor for old macros)");
  }
  if (const Json* m = param(out.options, "minSimilarity"); m && m->is_number()) {
    out.search.threshold = static_cast<float>(m->get<double>());
  }
  out.search.multi_scale = is_true(out.options, "allowSizeVariation");
  return out;
}

// search is also an output: with enableHighDpi its scale is overwritten, and the caller sees the
// new value.
Result<std::vector<vision::TemplateMatch>> run_image_search(
    const RgbImage& haystack, double haystack_dpi, const RgbImage& pattern, double pattern_dpi,
    vision::SearchOptions& search, const Json& options) {
  if (is_true(options, "enableHighDpi")) {
    // Haystack at 144 dpi and pattern at 96 give 1.5, the factor by which the pattern must grow.
    // Both sides go through usable_dpi, so the divisor is at least 1.
    search.scale = static_cast<float>(usable_dpi(haystack_dpi) / usable_dpi(pattern_dpi));
  }
  if (!is_true(options, "limitSearchArea")) return vision::find_template(haystack, pattern, search);

  const Json* area = param(options, "searchArea");
  if (!area) return error("bad_params: limitSearchArea set but no searchArea");
  int64_t x = 0, y = 0, w = 0, h = 0;
  // An area that is null or another non-object leaves all four values 0 and ends in the error
  // below.
  if (area->is_object()) {
    x = area_member(*area, "x");
    y = area_member(*area, "y");
    w = area_member(*area, "width");
    h = area_member(*area, "height");
  }
  const int64_t W = haystack.width, H = haystack.height;
  const int64_t x0 = std::clamp<int64_t>(x, 0, W), y0 = std::clamp<int64_t>(y, 0, H);
  // The end is computed from the unclamped x, so the part outside is cut off, not shifted in: x =
  // -50 with width 100 covers 0 to 50, not 0 to 100.
  const int64_t xe = clamp_sum(x, w, 0, W), ye = clamp_sum(y, h, 0, H);
  // Also catches zero and negative sizes, and keeps the unsigned differences below from wrapping.
  if (xe <= x0 || ye <= y0) {
    return error("bad_params: searchArea " + std::to_string(w) + "x" + std::to_string(h) + " at (" +
                 std::to_string(x) + "," + std::to_string(y) + ") lies fully outside the " +
                 std::to_string(W) + "x" + std::to_string(H) + " image");
  }
  RgbImage sub =
      copy_subimage(haystack, uint32_t(x0), uint32_t(y0), uint32_t(xe - x0), uint32_t(ye - y0));
  auto hits = vision::find_template(sub, pattern, search);
  for (auto& m : hits) {
    // Hits are relative to the cut-out, so its clamped corner x0 is added back, not the requested
    // x.
    m.x = saturate_cast<int32_t>(double(m.x) + double(x0));
    m.y = saturate_cast<int32_t>(double(m.y) + double(y0));
  }
  return hits;
}

std::vector<size_t> sort_region_indices(const std::vector<vision::TemplateMatch>& hits) {
  std::vector<size_t> idx(hits.size());
  std::iota(idx.begin(), idx.end(), size_t(0));
  // Top to bottom, then left to right; the stable sort leaves hits at the same position in their
  // found order.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return hits[a].y != hits[b].y ? hits[a].y < hits[b].y : hits[a].x < hits[b].x;
  });
  return idx;
}

Json image_search_result_json(const std::vector<vision::TemplateMatch>& hits,
                              const std::optional<std::string>& capture_path) {
  const std::vector<size_t> order = order_positions(sort_region_indices(hits));
  Json regions = Json::array();
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& m = hits[i];
    regions.push_back({{"matchedRect", {{"x", m.x}, {"y", m.y}, {"width", m.w}, {"height", m.h}}},
                       {"score", finite_or_null(double(m.score))},
                       {"order", order[i]}});
  }
  Json out = {{"errorCode", 0}, {"containsGreenPinkBoxes", false}, {"regions", std::move(regions)}};
  // Without a path the key is left out, not written as null.
  if (capture_path) out["capturePath"] = *capture_path;
  return out;
}

// Places a rectangle given relative to the pattern's top-left corner, scaled with each match.
// Offset x 10 and width 20, at scale 1.5 on a match at x = 100, give x = 115 and width 30.
Json matches_to_regions(const std::vector<vision::TemplateMatch>& hits, double ox, double oy,
                        double ow, double oh, const std::vector<size_t>& reading_order) {
  // If reading_order is shorter than hits, the hits past its end get their own index as order.
  const std::vector<size_t> order = order_positions(reading_order);
  Json regions = Json::array();
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& m = hits[i];
    const double s = double(m.scale);
    regions.push_back({{"matchedRect",
                        {{"x", finite_or_null(std::round(ox * s + m.x))},
                         {"y", finite_or_null(std::round(oy * s + m.y))},
                         {"width", finite_or_null(std::round(ow * s))},
                         {"height", finite_or_null(std::round(oh * s))}}},
                       {"anchorRect", {{"x", m.x}, {"y", m.y}, {"width", m.w}, {"height", m.h}}},
                       {"score", finite_or_null(double(m.score))},
                       {"order", i < order.size() ? order[i] : i}});
  }
  return regions;
}

// Changes the options in place, so a second call would shift again. With ox = 1920, an x of 2000
// becomes 80; width and height do not depend on the origin and stay.
void apply_search_area(Json& options, double ox, double oy) {
  if (!options.is_object()) return;
  auto it = options.find("searchArea");
  if (it == options.end() || !it->is_object()) return;
  Json& area = *it;
  if (auto x = area.find("x"); x != area.end() && x->is_number()) *x = x->get<double>() - ox;
  if (auto y = area.find("y"); y != area.end() && y->is_number()) *y = y->get<double>() - oy;
}

Result<SearchCapture> capture_display_for_search(ScreenCapture& capture, std::optional<Rect> hint,
                                                 CaptureMode mode) {
  auto cap = capture.capture_display_gdi(hint, mode);
  if (!cap) return error(cap.error());
  SearchCapture out;
  // Scale 1 corresponds to 96 dpi, so a display at 1.5 yields 144, comparable with the dpi of a
  // decoded pattern.
  out.dpi = cap->display.scale * 96.0;
  out.origin_x = cap->display.x;
  out.origin_y = cap->display.y;
  out.image = std::move(cap->image);
  return out;
}

Result<std::filesystem::path> default_capture_path() {
  auto dir = platform::private_temp_dir();
  if (!dir) return error("save_failed: " + dir.error());
  return *dir / "qelvane_desktop_capture.png";
}

VoidResult save_capture_png(const uint8_t* pixels, uint32_t width, uint32_t height, PngColor color,
                            const std::filesystem::path& path, double dpi) {
  return save_png_file(path, pixels, width, height, color, dpi);
}

}  // namespace qel
