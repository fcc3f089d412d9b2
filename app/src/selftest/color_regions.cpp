// The self-test's colour-region scans through the host, and the reading of their rectangles.
#include <algorithm>

#include "script_ops/host_call.h"
#include "selftest/self_test.h"
#include "selftest/self_test_util.h"

namespace qel {

// Gives the next complete rectangle and leaves `it` just past it, so repeated calls walk the
// array. Items that are not objects, or lack a numeric x, y, width or height, are skipped; nullopt
// means the end was reached.
std::optional<RegionRect> read_region_rects(Json::const_iterator& it, Json::const_iterator end) {
  while (it != end) {
    const Json& item = *it;
    ++it;
    if (!item.is_object()) continue;
    auto get = [&](const char* key) -> std::optional<int64_t> {
      auto f = item.find(key);
      if (f == item.end() || !f->is_number()) return std::nullopt;
      return saturating_i64(f->get<double>());
    };
    auto x = get("x"), y = get("y"), w = get("width"), h = get("height");
    if (x && y && w && h) return RegionRect{*x, *y, *w, *h};
  }
  return std::nullopt;
}

// A host error, an answer without a `regions` array and a scan that found nothing all give an
// empty list, so a caller cannot tell them apart.
std::vector<RegionRect> region_rects_of(const HostResult& answer) {
  std::vector<RegionRect> out;
  if (!answer || !answer->is_object()) return out;
  auto regions = answer->find("regions");
  if (regions == answer->end() || !regions->is_array()) return out;
  auto it = regions->cbegin();
  while (auto r = read_region_rects(it, regions->cend())) out.push_back(*r);
  return out;
}

// For example, {255, 0, 10} gives "#FF000A".
std::string colour_hex(const std::array<uint8_t, 3>& rgb) {
  return printf_text("#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
}

std::vector<RegionRect> wait_color_regions(AppState& s, const std::array<uint8_t, 3>& rgb,
                                           const std::optional<RegionRect>& area, int64_t min_width,
                                           int64_t min_height) {
  // The timeout of 0 asks for one whole search, made straight through host_call without the
  // polling loop, so no status text or elapsedMs comes with it.
  Json params = {{"color", colour_hex(rgb)}, {"tolerance", 24}, {"minWidth", min_width},
                 {"minHeight", min_height},  {"timeoutMs", 0},  {"intervalMs", 15}};
  if (area) {
    params["searchArea"] = {{"x", std::max<int64_t>(area->x, 0)},
                            {"y", std::max<int64_t>(area->y, 0)},
                            {"width", area->width},
                            {"height", area->height}};
  }
  return region_rects_of(host_call(s, "wait_for_color_regions", params));
}

}  // namespace qel
