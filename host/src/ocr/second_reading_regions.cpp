// Where the local engine's second reading looks: the ink of a display that no word of the first
// reading covers, the lines that come close to the pattern, and the words beside both on their row.
#include "ocr/second_reading_regions.h"

#include <algorithm>
#include <cmath>

#include "host/params.h"

namespace qel::ocr {

namespace {

constexpr int kInkContrast = 40;  // grey range of a 3 x 3 neighbourhood that is ink

constexpr int kRuleLength = 48;  // ink runs this long are frames and rules, not letters

constexpr int kCell = 4;  // ink is gathered in cells of 4 x 4 pixels

constexpr int kMinInkPixels = 12;  // less ink than this is a speck, not a character

constexpr int kCoverMargin = 3;  // ink this close to a word read is that word's edge

constexpr double kMaxRegionShare = 0.5;  // regions covering more than this: the whole is read

constexpr size_t kMaxRegions = 400;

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

// The ink without frames, borders and rules (long straight runs of ink).
void drop_rules(std::vector<uint8_t>& ink, int64_t W, int64_t H) {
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
}

// The ink without what lies on or right beside the words read.
void drop_words(std::vector<uint8_t>& ink, int64_t W, int64_t H, const std::vector<Box>& words) {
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

ScreenInk screen_ink(const RgbImage& image) {
  ScreenInk out;
  out.width = image.width;
  out.height = image.height;
  if (image.width < 8 || image.height < 8) return out;
  out.ink = ink_map(image, out.grey);
  drop_rules(out.ink, image.width, image.height);
  return out;
}

std::optional<std::vector<Region>> second_reading_regions(const RgbImage& image,
                                                          const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search) {
  return second_reading_regions(screen_ink(image), first_all, first_kept, search);
}

std::optional<std::vector<Region>> second_reading_regions(ScreenInk screen, const Json& first_all,
                                                          const Json& first_kept,
                                                          const Search& search) {
  const int64_t W = screen.width, H = screen.height;
  if (W < 8 || H < 8) return std::nullopt;
  const std::vector<Box> words = first_words(first_all);
  std::vector<uint8_t>& ink = screen.ink;
  drop_words(ink, W, H, words);
  std::optional<std::vector<Box>> pieces = ink_pieces(ink, screen.grey, W, H);
  if (!pieces || !add_near_lines(*pieces, first_kept, search)) return std::nullopt;
  grow_along_rows(*pieces, words);
  merge_overlapping(*pieces);
  return regions_round(*pieces, W, H);
}

}  // namespace qel::ocr
