// Finding a text pattern on a display: capture, recognise, match, and re-read near misses.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/capture.h"
#include "host/json.h"
#include "host/params.h"
#include "ocr/ocr.h"
#include "ocr/pixel_key.h"
#include "ocr/recent_cache.h"
#include "platform/own_window.h"

namespace qel::ocr {

namespace {

constexpr uint64_t kDefaultIntervalMs = 300;
constexpr uint64_t kMinIntervalMs = 50;
constexpr size_t kMaxNearMissWordChars = 128;
constexpr size_t kMaxNearMissCandidates = 16;

const char kBadText[] = "bad_params: missing 'text' (pattern, '*'/'?' wildcards)";

size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

struct IntRect {
  int64_t x, y, w, h;
};
IntRect int_rect(const Json& r) {
  return IntRect{r["x"].get<int64_t>(), r["y"].get<int64_t>(), r["width"].get<int64_t>(),
                 r["height"].get<int64_t>()};
}

bool overlaps_half(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  IntRect p = int_rect(a), q = int_rect(b);
  double w = double(std::min(p.x + p.w, q.x + q.w)) - double(std::max(p.x, q.x));
  double h = double(std::min(p.y + p.h, q.y + q.h)) - double(std::max(p.y, q.y));
  if (!(w > 0 && h > 0)) return false;
  double smaller = std::min(double(p.w) * double(p.h), double(q.w) * double(q.h));
  return w * h >= 0.5 * smaller;
}

std::optional<std::array<double, 4>> four_numbers(const Json* a) {
  if (!a || !a->is_object()) return std::nullopt;
  const Json *x = param(*a, "x"), *y = param(*a, "y"), *w = param(*a, "width"), *h = param(*a, "height");
  if (x && y && w && h && x->is_number() && y->is_number() && w->is_number() && h->is_number())
    return std::array<double, 4>{x->get<double>(), y->get<double>(), w->get<double>(), h->get<double>()};
  return std::nullopt;
}

// Letters and digits, lower-cased: how the program's own texts are compared with what was read
// (quotes, brackets and blanks are what recognition gets wrong most).
std::u32string letters_and_digits(std::string_view text) {
  std::u32string out;
  for (char32_t c : full_lower(utf8_to_u32(text), false)) {
    if (is_unicode_space(c)) continue;
    if (c < 0x80 && !((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))) continue;
    if ((c >= 0x2010 && c <= 0x205E) || c == 0xAB || c == 0xBB || c == 0xB4) continue;  // dashes, quotes
    out.push_back(c);
  }
  return out;
}

// The fewest edits that turn `needle` into some run of `hay` (a match may start anywhere).
size_t edits_to_contain(const std::u32string& needle, const std::u32string& hay) {
  std::vector<size_t> prev(hay.size() + 1, 0), cur(hay.size() + 1);
  for (size_t i = 1; i <= needle.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hay.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (needle[i - 1] == hay[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}

// What one call searches for, shared with its readings (a reading may outlive the call).
struct Search {
  Json reading;  // the request's params without `path` and `content`
  std::string pattern;
  std::u32string pattern32;
  bool case_sensitive = false;
  bool engine_named = false;
  bool near_miss_allowed = false;
  // The program's own window (virtual-screen pixels) and the texts with which it shows this
  // search there; lines read inside the window that hold one of them are its echo, not a find.
  // A search of the desktop never reads the window (it is painted out of the picture); this is
  // for a macro that searches the window itself, whose log may show the search.
  std::optional<std::array<double, 4>> own_window;
  std::vector<std::u32string> own_echoes;  // letters_and_digits
};

// Drops the lines of a reading that lie in the program's own window and echo the search.
void drop_own_echoes(Json& result, const Search& search, int64_t ox, int64_t oy) {
  if (!search.own_window || search.own_echoes.empty()) return;
  // A pattern without letters or digits ('*') is not told apart from the rest of the echo: the
  // echo would be its framing alone ("text"), which ordinary lines of the window hold too.
  const size_t pattern_letters = letters_and_digits(search.pattern).size();
  if (pattern_letters == 0) return;
  Json* lines = result.is_object() && result.contains("lines") ? &result["lines"] : nullptr;
  if (!lines || !lines->is_array()) return;
  const auto& [wx, wy, ww, wh] = *search.own_window;
  Json kept = Json::array();
  for (Json& line : *lines) {
    bool echo = false;
    const Json* words = line.is_object() ? param(line, "words") : nullptr;
    const Json* text = line.is_object() ? param(line, "text") : nullptr;
    if (words && words->is_array() && text && text->is_string()) {
      double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
      for (const Json& w : *words) {
        auto r = four_numbers(w.is_object() ? param(w, "rect") : nullptr);
        if (!r) continue;
        left = std::min(left, (*r)[0]);
        top = std::min(top, (*r)[1]);
        right = std::max(right, (*r)[0] + (*r)[2]);
        bottom = std::max(bottom, (*r)[1] + (*r)[3]);
      }
      const double cx = double(ox) + (left + right) / 2, cy = double(oy) + (top + bottom) / 2;
      if (std::isfinite(cx) && std::isfinite(cy) && cx >= wx && cx < wx + ww && cy >= wy && cy < wy + wh) {
        const std::u32string read = letters_and_digits(text->get_ref<const std::string&>());
        for (const auto& e : search.own_echoes) {
          // The echo's framing ("text '...'", "' (up to") must be read too: fewer edits than it
          // has letters, so that the window's own line showing the searched words is kept.
          const size_t framing = e.size() > pattern_letters ? e.size() - pattern_letters : 0;
          if (framing == 0) continue;
          if (edits_to_contain(e, read) <= std::min<size_t>(std::max<size_t>(1, e.size() / 6), framing - 1)) {
            echo = true;
            break;
          }
        }
      }
    }
    if (!echo) kept.push_back(std::move(line));
  }
  *lines = std::move(kept);
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// --- The local engine's second reading, where it can add to the first ---
//
// The local engine reads a whole display in several seconds, the system engine in a fraction of
// one; a wait polls for minutes. The second reading therefore reads only what the first one left:
// ink that no word of the first reading covers (labels on coloured controls, text the system
// engine lost), the lines whose reading comes close to the pattern (a misread), and the words
// beside both on their row (a line is read whole). Those regions are packed into small pictures,
// read by the local engine, and their lines kept by their pixels for the next poll.

constexpr int kInkContrast = 40;      // grey range of a 3 x 3 neighbourhood that is ink
constexpr int kRuleLength = 48;       // ink runs this long are frames and rules, not letters
constexpr int kCell = 4;              // ink is gathered in cells of 4 x 4 pixels
constexpr int kMinInkPixels = 12;     // less ink than this is a speck, not a character
constexpr int kCoverMargin = 3;       // ink this close to a word read is that word's edge
constexpr uint32_t kSheetWidth = 1024;  // the local engine reads up to 1024 px a side as one tile
constexpr uint32_t kSheetMaxHeight = 1024;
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

bool boxes_touch(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
Box box_union(const Box& a, const Box& b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

std::optional<Box> json_box(const Json* rect) {
  auto r = four_numbers(rect);
  if (!r) return std::nullopt;
  const auto& [x, y, w, h] = *r;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0))
    return std::nullopt;
  return Box{int64_t(std::floor(x)), int64_t(std::floor(y)), int64_t(std::ceil(x + w)), int64_t(std::ceil(y + h))};
}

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
    if (c == U'*' || c == U'?') flush();
    else cur.push_back(c);
  }
  flush();
  return best;
}

// The regions of `image` for the second reading, or nullopt when the whole image is to be read
// (they would cover most of it, or one does not fit a sheet).
std::optional<std::vector<Region>> second_reading_regions(const RgbImage& image, const Json& first_all,
                                                       const Json& first_kept, const Search& search) {
  const int64_t W = image.width, H = image.height;
  if (W < 8 || H < 8) return std::nullopt;
  std::vector<Box> words;
  if (const Json* lines = param(first_all, "lines"); lines && lines->is_array())
    for (const Json& line : *lines)
      if (const Json* ws = line.is_object() ? param(line, "words") : nullptr; ws && ws->is_array())
        for (const Json& w : *ws)
          if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr)) words.push_back(*b);

  // Ink: the grey range of each pixel's 3 x 3 neighbourhood.
  const size_t n = size_t(W) * size_t(H);
  std::vector<uint8_t> grey(n), lo(n), hi(n), ink(n);
  for (int64_t y = 0; y < H; ++y) {
    const uint8_t* p = image.row(uint32_t(y));
    for (int64_t x = 0; x < W; ++x)
      grey[size_t(y * W + x)] = uint8_t((77 * p[3 * x] + 150 * p[3 * x + 1] + 29 * p[3 * x + 2]) >> 8);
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
      if (y > 0) a = std::min(a, lo[size_t((y - 1) * W + x)]), b = std::max(b, hi[size_t((y - 1) * W + x)]);
      if (y + 1 < H) a = std::min(a, lo[size_t((y + 1) * W + x)]), b = std::max(b, hi[size_t((y + 1) * W + x)]);
      ink[size_t(y * W + x)] = b - a >= kInkContrast ? 1 : 0;
    }
  // Frames, borders and rules: long straight runs of ink.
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
    for (int64_t y = std::max<int64_t>(0, b.y0 - kCoverMargin); y < std::min(H, b.y1 + kCoverMargin); ++y)
      for (int64_t x = std::max<int64_t>(0, b.x0 - kCoverMargin); x < std::min(W, b.x1 + kCoverMargin); ++x)
        ink[size_t(y * W + x)] = 0;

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
      b = box_union(b, Box{cx * kCell, cy * kCell, std::min(W, (cx + 1) * kCell), std::min(H, (cy + 1) * kCell)});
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

  // The lines of the first reading that come close to the pattern.
  const std::u32string literal = longest_literal(search.pattern32);
  if (const Json* lines = param(first_kept, "lines"); lines && lines->is_array())
    for (const Json& line : *lines) {
      const Json* text = line.is_object() ? param(line, "text") : nullptr;
      const Json* ws = line.is_object() ? param(line, "words") : nullptr;
      if (!text || !text->is_string() || !ws || !ws->is_array()) continue;
      if (!near_pattern(literal, text->get_ref<const std::string&>())) continue;
      std::optional<Box> hull;
      for (const Json& w : *ws)
        if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr)) hull = hull ? box_union(*hull, *b) : *b;
      if (hull) pieces.push_back(*hull);
      if (pieces.size() > kMaxRegions) return std::nullopt;
    }

  // A piece takes in the words read beside it on its row, so that its line is read whole.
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
  // Pieces that overlap become one; pieces that are only near each other stay apart, so that a
  // region stays the same while the text beside it changes (a terminal's new lines) and its
  // kept reading serves.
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
  std::vector<Region> regions;
  double area = 0;
  for (const Box& p : pieces) {
    // Room around the text as the screen shows it: the detector grows a line's box by most of
    // its height, which must land on the screen's own pixels, not on the sheet's fill.
    const int64_t m = std::clamp<int64_t>(2 * p.h(), 24, 48);
    Region r{Box{std::max<int64_t>(0, p.x0 - m), std::max<int64_t>(0, p.y0 - m), std::min(W, p.x1 + m), std::min(H, p.y1 + m)}, p};
    if (r.outer.w() > int64_t(kSheetWidth) || r.outer.h() > int64_t(kSheetMaxHeight)) return std::nullopt;
    area += double(r.outer.w()) * double(r.outer.h());
    regions.push_back(r);
  }
  if (area > kMaxRegionShare * double(W) * double(H)) return std::nullopt;
  return regions;
}

uint64_t region_key(const RgbImage& img, const Region& region) {
  const Box& b = region.outer;
  return pixel_key(img, b.x0, b.y0, b.w(), b.h(),
                   {b.x0, b.y0, b.x1, b.y1, region.core.x0, region.core.y0, region.core.x1, region.core.y1});
}

// The local engine's lines of recently read regions (image pixels), by their pixels and place.
RecentCache<uint64_t, Json>& region_cache() {
  static auto* cache = new RecentCache<uint64_t, Json>(kRegionsKept);  // outlives every caller thread
  return *cache;
}

// Moves a reading's word boxes by (dx, dy).
void shift_words(Json& line, double dx, double dy) {
  if (Json* ws = line.is_object() && line.contains("words") ? &line["words"] : nullptr; ws && ws->is_array())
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
      if (auto b = json_box(w.is_object() ? param(w, "rect") : nullptr)) hull = hull ? box_union(*hull, *b) : *b;
  return hull;
}

// The local engine's reading of the regions: kept lines for regions read before, the others
// packed into sheets (rows of regions with blank gaps wider than half a row, so that no line joins
// two regions) and read. Lines in image pixels, rows first.
HostResult read_regions(const RgbImage& image, const std::vector<Region>& regions, const Deadline& deadline) {
  std::vector<Json> per_region(regions.size());
  std::vector<uint64_t> keys(regions.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < regions.size(); ++i) {
    keys[i] = region_key(image, regions[i]);
    if (auto kept = region_cache().find(keys[i])) per_region[i] = std::move(*kept);
    else todo.push_back(i);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [&](size_t a, size_t b) { return regions[a].outer.h() > regions[b].outer.h(); });
  struct Place {
    size_t region;
    uint32_t x, y;
  };
  struct Sheet {
    std::vector<Place> places;
    uint32_t height = 0;
  };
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
  for (const Sheet& sheet : sheets) {
    if (passed(deadline)) break;
    const uint32_t sh = std::min(kSheetMaxHeight, (sheet.height + kSheetHeightStep - 1) / kSheetHeightStep * kSheetHeightStep);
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
          std::memcpy(dst + size_t(sx) * 3, src + size_t(b.x0 + std::clamp<int64_t>(x, 0, b.w() - 1)) * 3, 3);
        }
      }
    }
    // A line lying wholly in the rooms of the places it meets is no region's to answer (below):
    // it is not recognised. Its words lie inside its box, so the box touches a core wherever
    // a line kept below does.
    auto answers_a_region = [&](const OcrBox& line) {
      const Box l{int64_t(std::floor(line.x)), int64_t(std::floor(line.y)), int64_t(std::ceil(line.x + line.width)),
                  int64_t(std::ceil(line.y + line.height))};
      for (const Place& p : sheet.places) {
        const Box& b = regions[p.region].outer;
        const Box at{int64_t(p.x), int64_t(p.y), int64_t(p.x) + b.w(), int64_t(p.y) + b.h()};
        if (!boxes_touch(l, at)) continue;
        const int64_t dx = b.x0 - int64_t(p.x), dy = b.y0 - int64_t(p.y);
        if (boxes_touch(Box{l.x0 + dx, l.y0 + dy, l.x1 + dx, l.y1 + dy}, regions[p.region].core)) return true;
      }
      return false;
    };
    auto read = ocr_pixels_op(Json{{"engine", "ocrs"}}, pic, deadline, answers_a_region);
    if (!read) return error(read.error());
    const bool whole = !passed(deadline);
    std::vector<Json> found(sheet.places.size(), Json::array());
    if (const Json* lines = param(*read, "lines"); lines && lines->is_array())
      for (const Json& line : *lines) {
        auto hull = line_hull(line);
        if (!hull) continue;
        const double cx = double(hull->x0 + hull->x1) / 2, cy = double(hull->y0 + hull->y1) / 2;
        for (size_t k = 0; k < sheet.places.size(); ++k) {
          const Place& p = sheet.places[k];
          const Box& b = regions[p.region].outer;
          if (cx < p.x || cy < p.y || cx >= double(p.x + b.w()) || cy >= double(p.y + b.h())) continue;
          // A line wholly in the region's room is another region's to answer.
          const Box& core = regions[p.region].core;
          const int64_t dx = b.x0 - int64_t(p.x), dy = b.y0 - int64_t(p.y);
          if (!boxes_touch(Box{hull->x0 + dx, hull->y0 + dy, hull->x1 + dx, hull->y1 + dy}, core)) break;
          Json moved = line;
          shift_words(moved, double(b.x0) - p.x, double(b.y0) - p.y);
          found[k].push_back(std::move(moved));
          break;
        }
      }
    for (size_t k = 0; k < sheet.places.size(); ++k) {
      const size_t r = sheet.places[k].region;
      if (whole) region_cache().put(keys[r], found[k]);
      per_region[r] = std::move(found[k]);
    }
  }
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
    return a.first.y0 + a.first.y1 != b.first.y0 + b.first.y1 ? a.first.y0 + a.first.y1 < b.first.y0 + b.first.y1
                                                              : a.first.x0 < b.first.x0;
  });
  std::vector<std::vector<size_t>> rows;
  for (size_t i = 0; i < all.size(); ++i) {
    const Box& b = all[i].first;
    if (!rows.empty()) {
      const Box& first = all[rows.back().front()].first;
      if (std::abs(double(b.y0 + b.y1) - double(first.y0 + first.y1)) / 2 <= double(std::min(b.h(), first.h())) / 2) {
        rows.back().push_back(i);
        continue;
      }
    }
    rows.push_back({i});
  }
  Json lines = Json::array();
  std::string text;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [&](size_t a, size_t b) { return all[a].first.x0 < all[b].first.x0; });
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

// The readings of one poll and their matches: the requested engine; without one, the local engine
// next, then the near misses read again on their own.
HostResult read_and_match(const Search& search, const RgbImage& image, int64_t ox, int64_t oy,
                          const Deadline& deadline) {
  auto first = ocr_pixels_op(search.reading, image, deadline);
  if (!first) return error(first.error());
  const Json first_all = search.engine_named ? Json() : *first;
  drop_own_echoes(*first, search, ox, oy);
  Json matches = match_ocr_text(*first, search.pattern, search.case_sensitive, ox, oy);
  if (!matches.empty() || search.engine_named || passed(deadline)) return matches;
  // What the system engine's workers freed (its block finder's masks and labels of the whole
  // display, the engines' line buffers, in their threads' heaps) goes back to the system before
  // the local engine's detection, the largest buffers of a reading, is set up beside it.
  ::malloc_trim(0);

  const auto regions = second_reading_regions(image, first_all, *first, search);
  Json local_reading = search.reading;
  local_reading["engine"] = "ocrs";
  auto second = regions ? read_regions(image, *regions, deadline) : ocr_pixels_op(local_reading, image, deadline);
  if (!second) {
    if (second.error().rfind("ocr_models_missing:", 0) == 0) return Json::array();
    return error(second.error());
  }
  drop_own_echoes(*second, search, ox, oy);
  matches = match_ocr_text(*second, search.pattern, search.case_sensitive, ox, oy);
  if (!matches.empty() || !search.near_miss_allowed || passed(deadline)) return matches;

  // Near misses: words within a small edit distance, read again on their own.
  const std::u32string want = full_lower(search.pattern32, false);
  if (want.empty() || want.size() > kMaxNearMissWordChars) return Json::array();
  const size_t tolerance = want.size() < 8 ? 1 : 2;
  std::vector<std::pair<size_t, Json>> candidates;
  for (const Json* result : {&first.value(), &second.value()}) {
    const Json* lines = param(*result, "lines");
    if (!lines || !lines->is_array()) continue;
    for (const Json& line : *lines) {
      const Json* words = line.is_object() ? param(line, "words") : nullptr;
      if (!words || !words->is_array()) continue;
      for (const Json& word : *words) {
        const Json* t = param(word, "text");
        if (!t || !t->is_string()) continue;
        std::u32string got = full_lower(utf8_to_u32(t->get<std::string>()), false);
        if (got.empty() || got.size() > kMaxNearMissWordChars) continue;
        size_t diff = got.size() > want.size() ? got.size() - want.size() : want.size() - got.size();
        if (diff > tolerance) continue;
        size_t d = levenshtein(got, want);
        const Json* rect = word.is_object() ? param(word, "rect") : nullptr;
        if (d <= tolerance) candidates.emplace_back(d, rect ? *rect : Json(nullptr));
      }
    }
  }
  if (candidates.empty()) return Json::array();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<size_t, Json>> unique;
  for (auto& c : candidates) {
    if (!unique.empty() && unique.back().second == c.second) continue;
    unique.push_back(std::move(c));
  }
  // The near misses are read again on their own, together: each crop with a little room, packed
  // into one sheet, so that they share the detection and the recognition strips.
  const int64_t W = image.width, H = image.height;
  std::vector<Region> crops;
  for (size_t i = 0; i < unique.size() && i < kMaxNearMissCandidates; ++i) {
    auto b = json_box(&unique[i].second);
    if (!b) continue;
    const int64_t m = std::clamp<int64_t>(std::llround(double(b->h()) * 0.25), 2, 24);
    Box c{std::clamp<int64_t>(b->x0 - m, 0, W), std::clamp<int64_t>(b->y0 - m, 0, H), std::clamp<int64_t>(b->x1 + m, 0, W),
          std::clamp<int64_t>(b->y1 + m, 0, H)};
    if (c.empty() || c.w() > int64_t(kSheetWidth) || c.h() > int64_t(kSheetMaxHeight)) continue;
    crops.push_back(Region{c, c});
  }
  if (crops.empty() || passed(deadline)) return Json::array();
  auto reread = read_regions(image, crops, deadline);
  if (!reread) return error(reread.error());
  Json found = match_ocr_text(*reread, search.pattern, search.case_sensitive, ox, oy);
  // Closest near miss first, as the crops were taken.
  auto crop_of = [&](const Json& f) {
    const Json& r = f["rect"];
    const double cx = r["x"].get<double>() - double(ox) + r["width"].get<double>() / 2;
    const double cy = r["y"].get<double>() - double(oy) + r["height"].get<double>() / 2;
    for (size_t i = 0; i < crops.size(); ++i)
      if (const Box& c = crops[i].outer; cx >= double(c.x0) && cx < double(c.x1) && cy >= double(c.y0) && cy < double(c.y1))
        return i;
    return crops.size();
  };
  std::vector<std::pair<size_t, Json>> ranked;
  for (auto& f : found) ranked.emplace_back(crop_of(f), std::move(f));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json kept = Json::array();
  for (auto& [i, f] : ranked) {
    bool clash = std::any_of(kept.begin(), kept.end(),
                             [&](const Json& k) { return overlaps_half(k["rect"], f["rect"]); });
    if (!clash) kept.push_back(std::move(f));
  }
  return kept;
}

// The finder's readings run one at a time on a thread of their own, so that a wait answers at its
// limit also while a reading is still busy (a first call loads the engines; a loaded machine
// stretches every step). A reading left behind ends by its own deadline: the next one starts when
// it has, and only while its own call still has time.
//
// The thread lives as long as the process: one started per poll costs its start (tens of
// milliseconds on a loaded machine) on every poll. It and the workers a reading starts (which
// inherit its policy) run as batch work: their wake-ups do not preempt the waiting caller, which
// on a loaded machine was answered a hundred milliseconds and more after its limit behind the
// process's own readers. A batch thread keeps its full share of the processor, so readings are
// not slowed against the other programs. The waiting caller shares no lock with the reading: it
// waits on the reading's future only, so a preempted reader never holds its answer back.
class ReadingLane {
 public:
  // What a reading answers for: the search (its params without the times of the call) and the
  // moment by which it ends. The calls of one wait that polls in slices share both.
  struct Owner {
    std::string search;
    std::chrono::steady_clock::time_point deadline;
    bool same_wait(const Owner& o) const {
      const auto apart = deadline > o.deadline ? deadline - o.deadline : o.deadline - deadline;
      return search == o.search && apart <= kSameWaitDeadlineSlack;
    }
  };

  // The task's answer, or nullopt when `until` came first. A reading that an earlier call of the
  // same wait started and left behind at the end of its slice answers this call instead of a new
  // one: it read the screen during this wait, and a reading that takes longer than a slice would
  // otherwise be left behind by every call, its answer never heard (a text on the screen all along
  // was never reported).
  std::optional<HostResult> run(std::function<HostResult()> task, std::chrono::steady_clock::time_point until,
                                const std::optional<Owner>& owner = std::nullopt) {
    Job job{std::move(task), {}, {}};
    std::shared_future<HostResult> result = job.answer.get_future().share();
    std::shared_ptr<std::atomic<bool>> claimed;
    // Another caller may take the lane between the end of its reading and this one's turn.
    for (;;) {
      std::shared_future<void> before;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (owner && last_owner_ && last_owner_->same_wait(*owner) && last_claimed_ && !last_claimed_->load()) {
          result = last_answer_;
          claimed = last_claimed_;
          break;
        }
        if (!busy_.valid() || busy_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          busy_ = job.ended.get_future().share();
          last_answer_ = result;
          last_owner_ = owner;
          last_claimed_ = claimed = std::make_shared<std::atomic<bool>>(false);
          job_ = std::move(job);
          if (!started_) {
            std::thread([this] { serve(); }).detach();
            started_ = true;
          }
          ready_.notify_one();
          break;
        }
        before = busy_;
      }
      if (before.wait_until(until) != std::future_status::ready) return std::nullopt;
    }
    if (result.wait_until(until) != std::future_status::ready) return std::nullopt;
    // One answer, one call: a later call of the wait starts a reading of its own.
    if (claimed->exchange(true)) return std::nullopt;
    return result.get();
  }

  // Whether no reading runs, or the last one started ended, by `until`.
  bool wait_idle(std::chrono::steady_clock::time_point until) {
    std::shared_future<void> last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = busy_;
    }
    return !last.valid() || last.wait_until(until) == std::future_status::ready;
  }

 private:
  struct Job {
    std::function<HostResult()> task;
    std::promise<HostResult> answer;
    std::promise<void> ended;
  };
  // How far apart the deadlines of two calls of one wait may lie: each call gives the time left
  // in whole milliseconds, counted by the caller before the call arrives here, and a loaded
  // machine may hold the caller's thread back between the two for tens of milliseconds. Another
  // wait for the same search by nearly the same moment is one of at most this long that follows
  // a wait which ended with the reading still running: that reading's answer is as fresh as its
  // own first one would be.
  static constexpr auto kSameWaitDeadlineSlack = std::chrono::milliseconds(250);

  void serve() {
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);  // stays normal where refused
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return job_.has_value(); });
        job.swap(job_);
      }
      job->answer.set_value(job->task());
      // The answer is out first; what the reading freed then goes back to the system (a wait
      // polls for minutes, in many threads' heaps) before the next reading may start.
      job->task = nullptr;
      ::malloc_trim(0);
      job->ended.set_value();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Job> job_;         // the reading to start
  bool started_ = false;           // the lane's thread runs
  std::shared_future<void> busy_;  // the end of the last reading started
  // The last reading started: its answer, whose it is, and whether a call has taken the answer.
  std::shared_future<HostResult> last_answer_;
  std::optional<Owner> last_owner_;
  std::shared_ptr<std::atomic<bool>> last_claimed_;
};

std::atomic<ReadingLane*> g_lane{nullptr};

ReadingLane& reading_lane() {
  static ReadingLane* lane = [] {
    auto* l = new ReadingLane();  // outlives every caller thread
    g_lane.store(l);
    // The last resort of an exit from another thread than the first (see ExitWait): a reading
    // still running would use the engines' libraries while exit tears their globals down.
    std::atexit([] {
      if (!reading_lane().wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(3))) {
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
      }
    });
    return l;
  }();
  return *lane;
}

// A reading still running when the process exits would use the engines' libraries while exit
// tears their globals down: OpenCV makes its thread pool and parallel back end at their first
// use, inside a reading, so their destructors run before anything registered with atexit when
// the lane was made (a crash in cv::parallel_for_ at the end of a test was seen). The
// destructors of the exiting thread's thread_local objects complete before those of any static
// object begin: the first thread, which ends the process when it leaves main, waits there for
// the reading in progress, which ends by its own deadline.
constexpr auto kExitWaitBound = std::chrono::seconds(60);

struct ExitWait {
  bool armed = false;
  ~ExitWait() {
    ReadingLane* lane = g_lane.load();
    if (!armed || !lane || ::gettid() != ::getpid()) return;
    if (!lane->wait_idle(std::chrono::steady_clock::now() + kExitWaitBound)) {
      std::fputs("ocr: a text reading did not end at exit; leaving without tearing down\n", stderr);
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }
};
thread_local ExitWait exit_wait;

// Run on the first thread when the library is loaded.
__attribute__((constructor)) void arm_exit_wait() {
  if (::gettid() == ::getpid()) exit_wait.armed = true;
}

}  // namespace

void forget_text_find_readings() { region_cache().clear(); }

HostResult find_text_on_screen(const Json& params, std::optional<std::chrono::steady_clock::time_point> arrived) {
  const Json* text_param = param(params, "text");
  if (!params.is_object() || !text_param || !text_param->is_string()) return error(kBadText);
  auto search = std::make_shared<Search>();
  search->pattern = text_param->get<std::string>();
  search->pattern32 = utf8_to_u32(search->pattern);
  const std::u32string& pattern32 = search->pattern32;
  if (std::all_of(pattern32.begin(), pattern32.end(), [](char32_t c) { return is_unicode_space(c); }))
    return error(kBadText);
  const Json* cs = param(params, "caseSensitive");
  search->case_sensitive = cs && cs->is_boolean() && cs->get<bool>();
  const uint64_t timeout_ms =
      json_non_negative_integer(param(params, "timeoutMs")).value_or(kTextWaitDefaultTimeoutMs);
  const uint64_t interval_ms = std::max(
      kMinIntervalMs, json_non_negative_integer(param(params, "intervalMs")).value_or(kDefaultIntervalMs));
  // Every reading ends by the deadline: `deadlineMs` when the caller gives one (a wait that polls
  // in slices gives its whole remaining time), else `timeoutMs`; 0 is a single search that reads
  // to its end.
  const uint64_t deadline_ms = std::max(
      timeout_ms, json_non_negative_integer(param(params, "deadlineMs")).value_or(timeout_ms));
  const std::optional<Rect> hint = read_rect_param(params, "displayHint");
  const std::optional<std::array<double, 4>> area = four_numbers(param(params, "searchArea"));
  const Json* engine = param(params, "engine");
  search->engine_named = engine && engine->is_string();
  search->near_miss_allowed =
      std::none_of(pattern32.begin(), pattern32.end(),
                   [](char32_t c) { return is_unicode_space(c) || c == U'*' || c == U'?'; });
  search->own_window = four_numbers(param(params, "ownWindow"));
  if (const Json* echoes = param(params, "ownEchoes"); echoes && echoes->is_array())
    for (const Json& e : *echoes)
      if (e.is_string()) search->own_echoes.push_back(letters_and_digits(e.get_ref<const std::string&>()));
  search->reading = params;
  search->reading.erase("path");
  search->reading.erase("content");

  const auto start = arrived.value_or(std::chrono::steady_clock::now());
  const auto limit = start + std::chrono::milliseconds(timeout_ms);
  const Deadline deadline =
      deadline_ms > 0 ? Deadline(start + std::chrono::milliseconds(deadline_ms)) : std::nullopt;
  // The capture is part of the reading: on a loaded machine a whole-display capture takes long
  // enough to carry a wait past its limit, and the lane answers at the limit whatever it does.
  const CaptureMode mode = capture_mode();
  auto task = [search, hint, area, mode, deadline]() -> HostResult {
    ScopedCaptureMode same_mode(mode);  // the caller's, on the lane's thread
    auto cap = capture_display_gdi(hint);
    if (!cap) return error(cap.error());
    const int64_t dx = cap->display.x, dy = cap->display.y;
    RgbImage image = std::move(cap->image);
    const RecycleOnExit recycle(image);  // the next poll's capture fills it again
    int64_t ox = dx, oy = dy;
    if (area) {
      auto nearest = [](double v) { return clamp_double_to_i64(std::round(v)); };
      const int64_t W = image.width, H = image.height;
      int64_t x0 = std::clamp<int64_t>(nearest((*area)[0] - double(dx)), 0, W);
      int64_t y0 = std::clamp<int64_t>(nearest((*area)[1] - double(dy)), 0, H);
      int64_t x1 = std::clamp<int64_t>(nearest((*area)[0] + (*area)[2] - double(dx)), 0, W);
      int64_t y1 = std::clamp<int64_t>(nearest((*area)[1] + (*area)[3] - double(dy)), 0, H);
      if (x1 <= x0 || y1 <= y0) return Json::array();
      // The whole display's buffer is freed, not kept, while the engines read the cut.
      image = copy_subimage(image, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
      ox = dx + x0;
      oy = dy + y0;
    }
    // The program's own window shows the search itself (its log, status line and editor echo the
    // searched text): no part of the desktop a search reads, unless its area lies inside it.
    platform::leave_out_own_window(image, ox, oy, area.has_value());
    // The engines read the pixels as they are: what they would decode from the capture's
    // lossless PNG, without the cost of writing and reading one.
    return read_and_match(*search, image, ox, oy, deadline);
  };
  // The calls of one wait that polls in slices ask for the same search by the same deadline.
  std::optional<ReadingLane::Owner> owner;
  if (deadline) {
    Json search_params = params;
    for (const char* k : {"timeoutMs", "deadlineMs", "intervalMs"}) search_params.erase(k);
    owner = ReadingLane::Owner{search_params.dump(), *deadline};
  }
  auto poll = [&]() -> HostResult {
    if (!deadline) {
      HostResult matches = task();
      ::malloc_trim(0);  // what the reading freed goes back to the system, as after the lane's readings
      return matches;
    }
    // A call of a wait that polls in slices answers at the end of its slice (the caller tests its
    // stop flag and shows its progress between slices); a reading still busy then goes on to the
    // whole deadline, and what it read is kept by the engines for the next poll.
    auto answer = reading_lane().run(task, timeout_ms == 0 ? *deadline : std::min(limit, *deadline), owner);
    if (!answer) return Json::array();  // out of time: the reading in progress is not waited for
    return std::move(*answer);
  };

  auto ms_since = [&](std::chrono::steady_clock::time_point from) {
    auto d = std::chrono::steady_clock::now() - from;
    return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  for (;;) {
    auto matches = poll();
    if (!matches) return error(matches.error());
    const uint64_t elapsed_ms = ms_since(start);
    const bool found = !matches->empty();
    const auto now = std::chrono::steady_clock::now();
    if (found || now >= limit || (deadline && now >= *deadline)) {
      Json answer{{"found", found},
                  {"matches", found ? std::move(matches).value() : Json::array()},
                  {"elapsedMs", elapsed_ms}};
      put_capture_info(answer, last_capture_info());
      return answer;
    }
    // The pause between polls ends at the limit at the latest: the last poll runs with the time
    // that is left as its deadline instead of being skipped.
    std::this_thread::sleep_until(std::min(now + std::chrono::milliseconds(interval_ms), limit));
  }
}

}  // namespace qel::ocr
