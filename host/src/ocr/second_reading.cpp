// The local engine's second reading: the regions of a display that the first reading left, packed
// into sheets and read, their lines kept by their pixels for the next poll.
#include "ocr/second_reading.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/capture.h"
#include "host/params.h"
#include "ocr/pixel_key.h"
#include "ocr/recent_cache.h"

namespace qel::ocr {

namespace {

// --- The local engine's second reading, where it can add to the first ---
//
// The local engine reads a whole display in several seconds, the system engine in a fraction of
// one; a wait polls for minutes. The second reading therefore reads only what the first one left:
// ink that no word of the first reading covers (labels on coloured controls, text the system
// engine lost), the lines whose reading comes close to the pattern (a misread), and the words
// beside both on their row (a line is read whole). Those regions are packed into small pictures,
// read by the local engine, and their lines kept by their pixels for the next poll.

// Regions are packed into sheets up to this height (a taller one starts a sheet of its own): the
// detection's layer outputs grow with the sheet, some 190 bytes a pixel, and a wait whose first
// poll packed 17 regions into one 1024 x 1024 sheet held 55 MB more at its peak than one that
// packed 11 into 1024 x 640. Two sheets of half the height take the same time to read.
constexpr uint32_t kSheetPackHeight = 512;

constexpr uint32_t kSheetHeightStep = 128;  // few picture shapes, so the engine's nets are reused

constexpr uint32_t kSheetGap = 16;

constexpr uint8_t kSheetFill = 128;

constexpr size_t kRegionsKept = 512;

}  // namespace

std::optional<Box> json_box(const Json* rect) {
  auto r = four_numbers(rect);
  if (!r) return std::nullopt;
  const auto& [x, y, w, h] = *r;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
      !(w > 0) || !(h > 0))
    return std::nullopt;
  return Box{int64_t(std::floor(x)), int64_t(std::floor(y)), int64_t(std::ceil(x + w)),
             int64_t(std::ceil(y + h))};
}

namespace {

uint64_t region_key(const RgbImage& img, const Region& region) {
  const Box& b = region.outer;
  return pixel_key(
      img, b.x0, b.y0, b.w(), b.h(),
      {b.x0, b.y0, b.x1, b.y1, region.core.x0, region.core.y0, region.core.x1, region.core.y1});
}

// The local engine's lines of recently read regions (image pixels), by their pixels and place.
RecentCache<uint64_t, Json>& region_cache() {
  static auto* cache =
      new RecentCache<uint64_t, Json>(kRegionsKept);  // outlives every caller thread
  return *cache;
}

// Moves a reading's word boxes by (dx, dy).
void shift_words(Json& line, double dx, double dy) {
  if (Json* ws = line.is_object() && line.contains("words") ? &line["words"] : nullptr;
      ws && ws->is_array())
    for (Json& w : *ws)
      if (w.is_object() && w.contains("rect") && w["rect"].is_object()) {
        Json& r = w["rect"];
        if (r.contains("x") && r["x"].is_number()) r["x"] = r["x"].get<double>() + dx;
        if (r.contains("y") && r["y"].is_number()) r["y"] = r["y"].get<double>() + dy;
      }
}

std::optional<Box> line_hull(const Json& line) {
  std::optional<Box> hull;
  if (const Json* ws = line.is_object() ? param(line, "words") : nullptr; ws && ws->is_array())
    for (const Json& w : *ws)
      if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr))
        hull = hull ? box_union(*hull, *b) : *b;
  return hull;
}

}  // namespace

namespace {

struct Place {
  size_t region;
  uint32_t x, y;
};
struct Sheet {
  std::vector<Place> places;
  uint32_t height = 0;
};

// The regions to read (`todo`, tallest first) packed into sheets: rows of regions up to a sheet's
// width, sheets up to their packing height.
std::vector<Sheet> pack_sheets(const std::vector<Region>& regions,
                               const std::vector<size_t>& todo) {
  std::vector<Sheet> sheets;
  {
    uint32_t x = 0, y = 0, row_h = 0;
    for (size_t i : todo) {
      const uint32_t w = uint32_t(regions[i].outer.w()), h = uint32_t(regions[i].outer.h());
      if (sheets.empty()) sheets.emplace_back();
      // Regions come tallest first: a row's first region is its tallest.
      if (x > 0 && x + row_h / 2 + kSheetGap + w > kSheetWidth) {  // next row
        y += row_h + kSheetGap;
        x = 0;
        row_h = 0;
      }
      if (y > 0 && y + h > kSheetPackHeight) {  // next sheet
        sheets.emplace_back();
        x = y = row_h = 0;
      }
      const uint32_t at = x > 0 ? x + row_h / 2 + kSheetGap : 0;
      sheets.back().places.push_back(Place{i, at, y});
      x = at + w;
      row_h = std::max(row_h, h);
      sheets.back().height = std::max(sheets.back().height, y + h);
    }
  }
  return sheets;
}

// The sheet's picture, `sh` high: each region at its place, on the sheet's fill.
RgbImage sheet_picture(const RgbImage& image, const std::vector<Region>& regions,
                       const Sheet& sheet, uint32_t sh) {
  RgbImage pic(kSheetWidth, sh);
  std::fill(pic.pixels.begin(), pic.pixels.end(), kSheetFill);
  for (const Place& p : sheet.places) {
    const Box& b = regions[p.region].outer;
    // The region, and its edges repeated a little way out (as the detector pads a picture).
    const int64_t pad = kSheetGap / 2;
    for (int64_t y = -pad; y < b.h() + pad; ++y) {
      const int64_t sy = int64_t(p.y) + y;
      if (sy < 0 || sy >= int64_t(sh)) continue;
      const uint8_t* src = image.row(uint32_t(b.y0 + std::clamp<int64_t>(y, 0, b.h() - 1)));
      uint8_t* dst = pic.row(uint32_t(sy));
      for (int64_t x = -pad; x < b.w() + pad; ++x) {
        const int64_t sx = int64_t(p.x) + x;
        if (sx < 0 || sx >= int64_t(kSheetWidth)) continue;
        std::memcpy(dst + size_t(sx) * 3,
                    src + size_t(b.x0 + std::clamp<int64_t>(x, 0, b.w() - 1)) * 3, 3);
      }
    }
  }
  return pic;
}

// The lines read on a sheet, each given to the place it lies in, moved to the image's pixels.
std::vector<Json> lines_by_place(const Json& read, const std::vector<Region>& regions,
                                 const Sheet& sheet) {
  std::vector<Json> found(sheet.places.size(), Json::array());
  if (const Json* lines = param(read, "lines"); lines && lines->is_array())
    for (const Json& line : *lines) {
      auto hull = line_hull(line);
      if (!hull) continue;
      const double cx = double(hull->x0 + hull->x1) / 2, cy = double(hull->y0 + hull->y1) / 2;
      for (size_t k = 0; k < sheet.places.size(); ++k) {
        const Place& p = sheet.places[k];
        const Box& b = regions[p.region].outer;
        if (cx < p.x || cy < p.y || cx >= double(p.x + b.w()) || cy >= double(p.y + b.h()))
          continue;
        // A line wholly in the region's room is another region's to answer.
        const Box& core = regions[p.region].core;
        const int64_t dx = b.x0 - int64_t(p.x), dy = b.y0 - int64_t(p.y);
        if (!boxes_touch(Box{hull->x0 + dx, hull->y0 + dy, hull->x1 + dx, hull->y1 + dy}, core))
          break;
        Json moved = line;
        shift_words(moved, double(b.x0) - p.x, double(b.y0) - p.y);
        found[k].push_back(std::move(moved));
        break;
      }
    }
  return found;
}

// The regions' lines in reading order, and their text.
Json lines_in_reading_order(std::vector<Json>& per_region) {
  // Rows first, then left to right (a line joins a row when its centre lies within half its
  // height of the row's first line).
  std::vector<std::pair<Box, Json>> all;
  for (Json& lines : per_region)
    if (lines.is_array())
      for (Json& l : lines)
        if (auto hull = line_hull(l)) all.emplace_back(*hull, std::move(l));
  // A line that two regions both read (their rooms overlap) is kept once: the reading with more
  // words.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second["words"].size() > b.second["words"].size();
  });
  {
    std::vector<std::pair<Box, Json>> once;
    for (auto& l : all) {
      const Box& h = l.first;
      const bool twice = std::any_of(once.begin(), once.end(), [&](const auto& k) {
        const int64_t w = std::min(h.x1, k.first.x1) - std::max(h.x0, k.first.x0);
        const int64_t v = std::min(h.y1, k.first.y1) - std::max(h.y0, k.first.y0);
        return w > 0 && v > 0 && 2 * w * v >= h.w() * h.h();
      });
      if (!twice) once.push_back(std::move(l));
    }
    all = std::move(once);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first.y0 + a.first.y1 != b.first.y0 + b.first.y1
               ? a.first.y0 + a.first.y1 < b.first.y0 + b.first.y1
               : a.first.x0 < b.first.x0;
  });
  std::vector<std::vector<size_t>> rows;
  for (size_t i = 0; i < all.size(); ++i) {
    const Box& b = all[i].first;
    if (!rows.empty()) {
      const Box& first = all[rows.back().front()].first;
      if (std::abs(double(b.y0 + b.y1) - double(first.y0 + first.y1)) / 2 <=
          double(std::min(b.h(), first.h())) / 2) {
        rows.back().push_back(i);
        continue;
      }
    }
    rows.push_back({i});
  }
  Json lines = Json::array();
  std::string text;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [&](size_t a, size_t b) { return all[a].first.x0 < all[b].first.x0; });
    for (size_t i : row) {
      if (const Json* t = param(all[i].second, "text"); t && t->is_string()) {
        if (!text.empty()) text += "\n";
        text += t->get<std::string>();
      }
      lines.push_back(std::move(all[i].second));
    }
  }
  return Json{{"lines", std::move(lines)}, {"text", text}};
}

}  // namespace

HostResult read_regions(const RgbImage& image, const std::vector<Region>& regions,
                        const Deadline& deadline) {
  std::vector<Json> per_region(regions.size());
  std::vector<uint64_t> keys(regions.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < regions.size(); ++i) {
    keys[i] = region_key(image, regions[i]);
    if (auto kept = region_cache().find(keys[i]))
      per_region[i] = std::move(*kept);
    else
      todo.push_back(i);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [&](size_t a, size_t b) { return regions[a].outer.h() > regions[b].outer.h(); });
  const std::vector<Sheet> sheets = pack_sheets(regions, todo);
  for (const Sheet& sheet : sheets) {
    if (passed(deadline)) break;
    const uint32_t sh = std::min(kSheetMaxHeight, (sheet.height + kSheetHeightStep - 1) /
                                                      kSheetHeightStep * kSheetHeightStep);
    const RgbImage pic = sheet_picture(image, regions, sheet, sh);
    // A line lying wholly in the rooms of the places it meets is no region's to answer (below):
    // it is not recognised. Its words lie inside its box, so the box touches a core wherever
    // a line kept below does.
    auto answers_a_region = [&](const OcrBox& line) {
      const Box l{int64_t(std::floor(line.x)), int64_t(std::floor(line.y)),
                  int64_t(std::ceil(line.x + line.width)),
                  int64_t(std::ceil(line.y + line.height))};
      for (const Place& p : sheet.places) {
        const Box& b = regions[p.region].outer;
        const Box at{int64_t(p.x), int64_t(p.y), int64_t(p.x) + b.w(), int64_t(p.y) + b.h()};
        if (!boxes_touch(l, at)) continue;
        const int64_t dx = b.x0 - int64_t(p.x), dy = b.y0 - int64_t(p.y);
        if (boxes_touch(Box{l.x0 + dx, l.y0 + dy, l.x1 + dx, l.y1 + dy}, regions[p.region].core))
          return true;
      }
      return false;
    };
    auto read = ocr_pixels_op(Json{{"engine", "ocrs"}}, pic, deadline, answers_a_region);
    if (!read) return error(read.error());
    const bool whole = !passed(deadline);
    std::vector<Json> found = lines_by_place(*read, regions, sheet);
    for (size_t k = 0; k < sheet.places.size(); ++k) {
      const size_t r = sheet.places[k].region;
      if (whole) region_cache().put(keys[r], found[k]);
      per_region[r] = std::move(found[k]);
    }
  }
  return lines_in_reading_order(per_region);
}

void forget_text_find_readings() { region_cache().clear(); }

}  // namespace qel::ocr