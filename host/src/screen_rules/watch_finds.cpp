/*
 * Looks for a colour region, a template image or words in the watched part of a screen picture and
 * answers with a rectangle in screen pixels. cut_area comes first: its WatchCut carries both the
 * pixels and their screen position, and the finders search in cut coordinates and add that
 * position to what they find. own_window_parts works out which rectangles of the program's own
 * window lie in the cut, and the colour and image finders leave these out. An empty answer means
 * that nothing matched, and for text also that encoding or reading the picture failed.
 */
#include "screen_rules/watch_finds.h"

#include <algorithm>
#include <cmath>

#include "host/host.h"
#include "host/modules.h"
#include "host/params.h"
#include "ocr/ocr.h"
#include "platform/saturate.h"
#include "vision/color.h"
#include "vision/template_match.h"

namespace qel {

std::optional<WatchCut> cut_area(const RgbImage& img, int64_t ox, int64_t oy,
                                 const std::optional<WatchArea>& area) {
  if (!area) return WatchCut{img, ox, oy};
  // Both rectangles are compared in screen coordinates. With a picture 1920 wide at ox = -1920 and
  // an area at x = -200 of width 300, x0 is -200 and x1 is min(100, 0) = 0, so the cut is 200 wide
  // and starts at picture column 1720.
  int64_t x0 = std::max<int64_t>(area->x, ox), y0 = std::max<int64_t>(area->y, oy);
  int64_t x1 = std::min<int64_t>(int64_t(area->x) + area->width, ox + img.width);
  int64_t y1 = std::min<int64_t>(int64_t(area->y) + area->height, oy + img.height);
  // Must stay ahead of the unsigned casts below, where a negative difference would wrap to a huge
  // size. It also catches areas of zero width or height and areas that only touch the picture's
  // edge.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return WatchCut{copy_subimage(img, uint32_t(x0 - ox), uint32_t(y0 - oy), uint32_t(x1 - x0),
                                uint32_t(y1 - y0)),
                  x0, y0};
}

std::vector<Rect> own_window_parts(const platform::OwnWindowView& view,
                                   const std::optional<WatchArea>& area, const WatchCut& cut) {
  // seen is what the cut really shows, while asked keeps the rule's area as given, before clipping
  // to the picture. Rect holds signed 32-bit values, so larger numbers are held at the limit
  // instead of wrapping.
  const Rect seen{saturate_cast<int32_t>(cut.x), saturate_cast<int32_t>(cut.y),
                  saturate_cast<int32_t>(cut.image.width),
                  saturate_cast<int32_t>(cut.image.height)};
  const Rect asked = area ? Rect{area->x, area->y, saturate_cast<int32_t>(area->width),
                                 saturate_cast<int32_t>(area->height)}
                          : seen;
  std::vector<Rect> out;
  // The parts are worked out against the asked area, so they can reach beyond the cut. Each is
  // clipped to it, and those with nothing left are dropped.
  for (const Rect& p : platform::parts_left_out(view, asked, area.has_value()))
    if (const Rect c = intersect(p, seen); has_area(c)) out.push_back(c);
  return out;
}

std::optional<WatchHit> find_color(const ColorWatch& w, const WatchCut& cut,
                                   const std::vector<Rect>& own_parts) {
  // Red goes into the lowest byte: r = 0x12, g = 0x34, b = 0x56 gives 0x563412.
  uint32_t packed = uint32_t(w.r) | uint32_t(w.g) << 8 | uint32_t(w.b) << 16;
  std::vector<vision::RegionRect> left_out;
  // The own-window parts come in screen pixels but the search runs on the cut, so they are shifted
  // into picture coordinates and turned from two corners into a position and a size.
  for (const auto& [x0, y0, x1, y1] :
       parts_in_picture(own_parts, cut.x, cut.y, cut.image.width, cut.image.height))
    left_out.push_back({x0, y0, x1 - x0, y1 - y0});
  auto regions = vision::color_regions(cut.image.pixels.data(), cut.image.pixels.size(),
                                       cut.image.width, cut.image.height, packed, w.tolerance,
                                       w.min_width, w.min_height, left_out);
  if (regions.empty()) return std::nullopt;
  const vision::RegionRect* best = &regions[0];
  // The leftmost region wins. The strict comparison keeps the earlier one on a tie: with x values
  // 40, 12, 12 the second region is chosen.
  for (const auto& r : regions) {
    if (r.x < best->x) best = &r;
  }
  return WatchHit{cut.x + best->x, cut.y + best->y, best->w, best->h};
}

std::optional<WatchHit> find_image(const ImageWatch& w, const WatchCut& cut,
                                   const std::vector<Rect>& own_parts) {
  vision::SearchOptions opts;
  // Several candidates are asked for, not just one, because those touching the program's own
  // window are dropped afterwards and the leftmost is picked from the rest. The pattern is sought
  // at its own size only.
  opts.max_results = 16;
  opts.threshold = w.min_score;
  opts.scale = 1.0f;
  opts.multi_scale = false;
  auto hits = vision::find_template(cut.image, w.pattern, opts);
  // Sharing a single pixel with an own-window part is enough to drop a match. The test is made in
  // screen coordinates, hence the added cut position.
  std::erase_if(hits, [&](const vision::TemplateMatch& h) {
    const Rect r{saturate_cast<int32_t>(cut.x + h.x), saturate_cast<int32_t>(cut.y + h.y),
                 saturate_cast<int32_t>(h.w), saturate_cast<int32_t>(h.h)};
    return std::any_of(own_parts.begin(), own_parts.end(),
                       [&](const Rect& p) { return has_area(intersect(r, p)); });
  });
  if (hits.empty()) return std::nullopt;
  const vision::TemplateMatch* best = &hits[0];
  for (const auto& h : hits) {
    if (h.x < best->x) best = &h;
  }
  return WatchHit{cut.x + best->x, cut.y + best->y, best->w, best->h};
}

namespace {

uint64_t clamp_dim(const Json* v) {
  if (v == nullptr || !v->is_number()) return 0;
  double d = std::trunc(v->get<double>());
  // Written as a negated comparison so that NaN also gives 0. The cap on the next line comes
  // before the cast because converting a double that is out of range is undefined. So 12.9 gives
  // 12, while 0.4 and -3 give 0.
  if (!(d > 0)) return 0;
  return d > 4294967295.0 ? 4294967295u : static_cast<uint64_t>(d);
}

}  // namespace

std::optional<WatchHit> find_text(const TextWatch& w, const WatchCut& cut) {
  auto png = encode_png(cut.image, std::nullopt);
  if (!png.ok()) return std::nullopt;
  Json params = {{"content", base64_encode(*png)}};
  if (w.language) params["language"] = *w.language;
  if (w.local_engine) params["engine"] = kLocalOcrEngineName;
  auto r = ocr_dispatch("ocr_image", params);
  if (!r.ok()) return std::nullopt;
  const Json* lines = param(*r, "lines");
  if (lines == nullptr || !lines->is_array()) return std::nullopt;
  for (const Json& line : *lines) {
    std::vector<std::u32string> tokens;
    // Runs parallel to tokens: owner[i] is the word that tokens[i] came from, as one word may
    // yield several tokens. The pointers lead into the OCR answer r, which must outlive them.
    std::vector<const Json*> owner;
    if (const Json* words = param(line, "words"); words && words->is_array()) {
      for (const Json& word : *words) {
        const Json* t = param(word, "text");
        if (t == nullptr || !t->is_string()) continue;
        for (auto& tok : lower_tokens(t->get<std::string>())) {
          tokens.push_back(std::move(tok));
          owner.push_back(&word);
        }
      }
    }
    // Tokens are gathered afresh for each line, so a phrase split over two lines does not match.
    // The result is an index into tokens, and the hit is the rectangle of that one word, not of
    // the whole phrase.
    auto s = match_words(w.words, tokens);
    if (!s) continue;
    const Json* rect = param(*owner[*s], "rect");
    // A matching line whose word has no usable position ends the search with no hit; later lines
    // are not tried.
    if (rect == nullptr) return std::nullopt;
    auto x = json_number(param(*rect, "x")), y = json_number(param(*rect, "y"));
    if (!x || !y) return std::nullopt;
    return WatchHit{cut.x + static_cast<int64_t>(std::trunc(*x)),
                    cut.y + static_cast<int64_t>(std::trunc(*y)), clamp_dim(param(*rect, "width")),
                    clamp_dim(param(*rect, "height"))};
  }
  return std::nullopt;
}

}  // namespace qel
