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

constexpr int kInkContrast = 40;  // grey range of a 3 x 3 neighbourhood that is ink

constexpr int kRuleLength = 48;  // ink runs this long are frames and rules, not letters

constexpr int kCell = 4;  // ink is gathered in cells of 4 x 4 pixels

constexpr int kMinInkPixels = 12;  // less ink than this is a speck, not a character

constexpr int kCoverMargin = 3;  // ink this close to a word read is that word's edge

// Regions are packed into sheets up to this height (a taller one starts a sheet of its own): the
// detection's layer outputs grow with the sheet, some 190 bytes a pixel, and a wait whose first
// poll packed 17 regions into one 1024 x 1024 sheet held 55 MB more at its peak than one that
// packed 11 into 1024 x 640. Two sheets of half the height take the same time to read.
constexpr uint32_t kSheetPackHeight = 512;

constexpr uint32_t kSheetHeightStep = 128;  // few picture shapes, so the engine's nets are reused

constexpr uint32_t kSheetGap = 16;

constexpr uint8_t kSheetFill = 128;

constexpr double kMaxRegionShare = 0.5;  // regions covering more than this: the whole is read

constexpr size_t kMaxRegions = 400;

constexpr size_t kRegionsKept = 512;

bool boxes_touch(const Box& a, const Box& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

Box box_union(const Box& a, const Box& b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
             std::max(a.y1, b.y1)};
}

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

// Whether a line read by the first engine comes within a few edits of the pattern's longest
// literal run (letters and digits only): the second engine may read it as the pattern.
bool near_pattern(const std::u32string& literal, std::string_view line_text) {
  if (literal.size() < 2) return true;
  const size_t tolerance = std::max<size_t>(1, literal.size() / 4);
  return edits_to_contain(literal, letters_and_digits(line_text)) <= tolerance;
}

std::u32string longest_literal(const std::u32string& pattern32) {
  std::u32string best, cur;
  auto flush = [&] {
    std::u32string l = letters_and_digits(u32_to_utf8(cur));
    if (l.size() > best.size()) best = std::move(l);
    cur.clear();
  };
  for (char32_t c : pattern32) {
    if (c == U'*' || c == U'?')
      flush();
    else
      cur.push_back(c);
  }
  flush();
  return best;
}

}  // namespace

namespace {

// The boxes of the words of the first reading.
std::vector<Box> first_words(const Json& first_all) {
  std::vector<Box> words;
  if (const Json* lines = param(first_all, "lines"); lines && lines->is_array())
    for (const Json& line : *lines)
      if (const Json* ws = line.is_object() ? param(line, "words") : nullptr; ws && ws->is_array())
        for (const Json& w : *ws)
          if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr)) words.push_back(*b);
  return words;
}

// Each pixel's grey, and whether it is ink: by the grey range of its 3 x 3 neighbourhood.
std::vector<uint8_t> ink_map(const RgbImage& image, std::vector<uint8_t>& grey) {
  const int64_t W = image.width, H = image.height;
  const size_t n = size_t(W) * size_t(H);
  grey.assign(n, 0);
  std::vector<uint8_t> lo(n), hi(n), ink(n);
  for (int64_t y = 0; y < H; ++y) {
    const uint8_t* p = image.row(uint32_t(y));
    for (int64_t x = 0; x < W; ++x)
      grey[size_t(y * W + x)] =
          uint8_t((77 * p[3 * x] + 150 * p[3 * x + 1] + 29 * p[3 * x + 2]) >> 8);
  }
  for (int64_t y = 0; y < H; ++y) {
    const uint8_t* g = &grey[size_t(y * W)];
    for (int64_t x = 0; x < W; ++x) {
      uint8_t a = g[x], b = g[x];
      if (x > 0) a = std::min(a, g[x - 1]), b = std::max(b, g[x - 1]);
      if (x + 1 < W) a = std::min(a, g[x + 1]), b = std::max(b, g[x + 1]);
      lo[size_t(y * W + x)] = a;
      hi[size_t(y * W + x)] = b;
    }
  }
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      uint8_t a = lo[size_t(y * W + x)], b = hi[size_t(y * W + x)];
      if (y > 0)
        a = std::min(a, lo[size_t((y - 1) * W + x)]), b = std::max(b, hi[size_t((y - 1) * W + x)]);
      if (y + 1 < H)
        a = std::min(a, lo[size_t((y + 1) * W + x)]), b = std::max(b, hi[size_t((y + 1) * W + x)]);
      ink[size_t(y * W + x)] = b - a >= kInkContrast ? 1 : 0;
    }
  return ink;
}

// The ink without frames, borders and rules (long straight runs of ink) and without what lies
// on or right beside the words read.
void drop_rules_and_words(std::vector<uint8_t>& ink, int64_t W, int64_t H,
                          const std::vector<Box>& words) {
  const size_t n = size_t(W) * size_t(H);
  std::vector<uint8_t> rule(n, 0);
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W;) {
      if (!ink[size_t(y * W + x)]) {
        ++x;
        continue;
      }
      int64_t e = x;
      while (e < W && ink[size_t(y * W + e)]) ++e;
      if (e - x >= kRuleLength)
        for (int64_t k = x; k < e; ++k) rule[size_t(y * W + k)] = 1;
      x = e;
    }
  for (int64_t x = 0; x < W; ++x)
    for (int64_t y = 0; y < H;) {
      if (!ink[size_t(y * W + x)]) {
        ++y;
        continue;
      }
      int64_t e = y;
      while (e < H && ink[size_t(e * W + x)]) ++e;
      if (e - y >= kRuleLength)
        for (int64_t k = y; k < e; ++k) rule[size_t(k * W + x)] = 1;
      y = e;
    }
  for (size_t i = 0; i < n; ++i) ink[i] &= uint8_t(!rule[i]);
  for (const Box& b : words)
    for (int64_t y = std::max<int64_t>(0, b.y0 - kCoverMargin);
         y < std::min(H, b.y1 + kCoverMargin); ++y)
      for (int64_t x = std::max<int64_t>(0, b.x0 - kCoverMargin);
           x < std::min(W, b.x1 + kCoverMargin); ++x)
        ink[size_t(y * W + x)] = 0;
}

// The pieces of ink, or none where there are too many to read apart.
std::optional<std::vector<Box>> ink_pieces(const std::vector<uint8_t>& ink,
                                           const std::vector<uint8_t>& grey, int64_t W, int64_t H) {
  // Ink gathered in cells; cells within two cells of each other along a row, or touching, are
  // one piece.
  const int64_t CW = (W + kCell - 1) / kCell, CH = (H + kCell - 1) / kCell;
  std::vector<uint16_t> cell(size_t(CW * CH), 0);
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x)
      if (ink[size_t(y * W + x)]) ++cell[size_t((y / kCell) * CW + x / kCell)];
  std::vector<int32_t> seen(cell.size(), -1);
  std::vector<Box> pieces;
  std::vector<size_t> stack;
  for (size_t start = 0; start < cell.size(); ++start) {
    if (!cell[start] || seen[start] >= 0) continue;
    Box b{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    size_t amount = 0;
    stack.assign(1, start);
    seen[start] = int32_t(pieces.size());
    while (!stack.empty()) {
      size_t c = stack.back();
      stack.pop_back();
      const int64_t cx = int64_t(c) % CW, cy = int64_t(c) / CW;
      amount += cell[c];
      b = box_union(b, Box{cx * kCell, cy * kCell, std::min(W, (cx + 1) * kCell),
                           std::min(H, (cy + 1) * kCell)});
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dx = -3; dx <= 3; ++dx) {
          const int64_t nx = cx + dx, ny = cy + dy;
          if (nx < 0 || ny < 0 || nx >= CW || ny >= CH) continue;
          const size_t k = size_t(ny * CW + nx);
          if (!cell[k] || seen[k] >= 0) continue;
          seen[k] = int32_t(pieces.size());
          stack.push_back(k);
        }
    }
    // A solid block (a terminal's cursor, a swatch) has ink at its edges only: no text.
    auto solid = [&] {
      const int64_t x0 = b.x0 + kCell, y0 = b.y0 + kCell, x1 = b.x1 - kCell, y1 = b.y1 - kCell;
      if (x1 - x0 < 2 || y1 - y0 < 2) return false;
      uint8_t a = 255, z = 0;
      for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
          const uint8_t g = grey[size_t(y * W + x)];
          a = std::min(a, g);
          z = std::max(z, g);
        }
      return z - a < kInkContrast;
    };
    if (amount >= size_t(kMinInkPixels) && !solid()) pieces.push_back(b);
    if (pieces.size() > kMaxRegions) return std::nullopt;
  }
  return pieces;
}

// The hulls of the lines of the first reading that come close to the pattern, added to the
// pieces; false where there are too many pieces to read apart.
bool add_near_lines(std::vector<Box>& pieces, const Json& first_kept, const Search& search) {
  const std::u32string literal = longest_literal(search.pattern32);
  if (const Json* lines = param(first_kept, "lines"); lines && lines->is_array())
    for (const Json& line : *lines) {
      const Json* text = line.is_object() ? param(line, "text") : nullptr;
      const Json* ws = line.is_object() ? param(line, "words") : nullptr;
      if (!text || !text->is_string() || !ws || !ws->is_array()) continue;
      if (!near_pattern(literal, text->get_ref<const std::string&>())) continue;
      std::optional<Box> hull;
      for (const Json& w : *ws)
        if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr))
          hull = hull ? box_union(*hull, *b) : *b;
      if (hull) pieces.push_back(*hull);
      if (pieces.size() > kMaxRegions) return false;
    }
  return true;
}

// A piece takes in the words read beside it on its row, so that its line is read whole.
void grow_along_rows(std::vector<Box>& pieces, const std::vector<Box>& words) {
  for (Box& p : pieces) {
    for (bool grew = true; grew;) {
      grew = false;
      for (const Box& w : words) {
        const int64_t overlap = std::min(p.y1, w.y1) - std::max(p.y0, w.y0);
        if (overlap < std::min(p.h(), w.h()) / 2 || overlap <= 0) continue;
        const int64_t gap = std::max(w.x0 - p.x1, p.x0 - w.x1);
        if (gap > 3 * std::max(p.h(), w.h()) / 2) continue;
        Box u = box_union(p, w);
        if (u.x0 != p.x0 || u.y0 != p.y0 || u.x1 != p.x1 || u.y1 != p.y1) {
          p = u;
          grew = true;
        }
      }
    }
  }
}

// Pieces that overlap become one; pieces that are only near each other stay apart, so that a
// region stays the same while the text beside it changes (a terminal's new lines) and its
// kept reading serves.
void merge_overlapping(std::vector<Box>& pieces) {
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < pieces.size() && !merged; ++i)
      for (size_t j = i + 1; j < pieces.size(); ++j)
        if (boxes_touch(pieces[i], pieces[j])) {
          pieces[i] = box_union(pieces[i], pieces[j]);
          pieces.erase(pieces.begin() + long(j));
          merged = true;
          break;
        }
  }
}

// The regions round the pieces, or none where they would not fit a sheet or cover too much of
// the image.
std::optional<std::vector<Region>> regions_round(const std::vector<Box>& pieces, int64_t W,
                                                 int64_t H) {
  std::vector<Region> regions;
  double area = 0;
  for (const Box& p : pieces) {
    // Room around the text as the screen shows it: the detector grows a line's box by most of
    // its height, which must land on the screen's own pixels, not on the sheet's fill.
    const int64_t m = std::clamp<int64_t>(2 * p.h(), 24, 48);
    Region r{Box{std::max<int64_t>(0, p.x0 - m), std::max<int64_t>(0, p.y0 - m),
                 std::min(W, p.x1 + m), std::min(H, p.y1 + m)},
             p};
    if (r.outer.w() > int64_t(kSheetWidth) || r.outer.h() > int64_t(kSheetMaxHeight))
      return std::nullopt;
    area += double(r.outer.w()) * double(r.outer.h());
    regions.push_back(r);
  }
  if (area > kMaxRegionShare * double(W) * double(H)) return std::nullopt;
  return regions;
}

}  // namespace

std::optional<std::vector<Region>> second_reading_regions(const RgbImage& image,
                                                          const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search) {
  const int64_t W = image.width, H = image.height;
  if (W < 8 || H < 8) return std::nullopt;
  const std::vector<Box> words = first_words(first_all);
  std::vector<uint8_t> grey;
  std::vector<uint8_t> ink = ink_map(image, grey);
  drop_rules_and_words(ink, W, H, words);
  std::optional<std::vector<Box>> pieces = ink_pieces(ink, grey, W, H);
  if (!pieces || !add_near_lines(*pieces, first_kept, search)) return std::nullopt;
  grow_along_rows(*pieces, words);
  merge_overlapping(*pieces);
  return regions_round(*pieces, W, H);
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
