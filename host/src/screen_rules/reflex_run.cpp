#include "screen_rules/reflex_run.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "overlays/border.h"
#include "host/capture.h"
#include "host/image_search.h"
#include "host/modules.h"
#include "host/params.h"
#include "ocr/ocr.h"
#include "screen_rules/reflex_rules.h"
#include "vision/color.h"
#include "vision/template_match.h"
#include "platform/own_window.h"
#include "platform/saturate.h"
#include "host/hex_color.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr size_t kMaxRecordedFirings = 400;

uint64_t count_or(const Json& obj, const char* key, uint64_t fallback) {
  return json_non_negative_integer(param(obj, key)).value_or(fallback);
}

std::optional<double> json_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Result<ColorWatch> read_color_watch(const Json& w) {
  const Json* c = param(w, "color");
  if (c == nullptr || !c->is_string()) return error("bad_params: color watch missing 'color'");
  const std::string& given = c->get_ref<const std::string&>();
  auto color = hex_color_param(given, given);
  if (!color) return std::move(color).take_error();
  ColorWatch cw;
  cw.r = color->r;
  cw.g = color->g;
  cw.b = color->b;
  cw.tolerance = saturate_cast<uint8_t>(count_or(w, "tolerance", 0));
  cw.min_width = saturate_cast<uint32_t>(count_or(w, "minWidth", 3));
  cw.min_height = saturate_cast<uint32_t>(count_or(w, "minHeight", 3));
  return cw;
}

// Split at Unicode white space, empty pieces dropped, each piece lower-cased.
std::vector<std::u32string> lower_tokens(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : ocr::utf8_to_u32(text)) {
    if (ocr::is_unicode_space(c)) {
      if (!cur.empty()) out.push_back(ocr::full_lower(cur, true));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(ocr::full_lower(cur, true));
  return out;
}

Result<ReflexWatch> read_watch(const Json& w, const std::string& kind, uint64_t& interval) {
  if (kind == "color") {
    interval = 40;
    auto c = read_color_watch(w);
    if (!c.ok()) return error(c.error());
    return ReflexWatch(*c);
  }
  if (kind == "image") {
    interval = 40;
    const Json* p = param(w, "pattern");
    if (p == nullptr) return error("bad_params: image watch missing 'pattern'");
    auto decoded = decode_image_param(*p, "pattern");
    if (!decoded.ok()) return error(decoded.error());
    ImageWatch iw;
    iw.pattern = std::move(decoded->image);
    if (auto s = json_number(param(w, "minScore"))) iw.min_score = static_cast<float>(*s);
    return ReflexWatch(std::move(iw));
  }
  if (kind == "text") {
    interval = 250;
    const Json* t = param(w, "text");
    if (t == nullptr || !t->is_string()) return error("bad_params: text watch missing 'text'");
    TextWatch tw;
    tw.words = lower_tokens(t->get<std::string>());
    if (tw.words.empty()) return error("bad_params: text watch is empty");
    if (const Json* l = param(w, "language"); l && l->is_string())
      tw.language = l->get<std::string>();
    const Json* e = param(w, "engine");
    tw.local_engine = e && e->is_string() && e->get<std::string>() == kLocalOcrEngineName;
    return ReflexWatch(std::move(tw));
  }
  if (kind == "still") {
    interval = 100;
    StillWatch sw;
    sw.still_ms = std::clamp<uint64_t>(count_or(w, "stillMs", 1000), 100, 30000);
    if (param(w, "area") == nullptr) return error("bad_params: a 'still' watch needs an 'area'");
    return ReflexWatch(sw);
  }
  return error("bad_params: unknown watch kind '" + kind + "'");
}

struct Item {
  int64_t x = 0, y = 0;
  uint64_t width = 0, height = 0;
};

// The part of `area` inside a picture whose top-left pixel lies at screen (ox, oy), with the
// screen position of the part's top-left pixel. Computed in 64 bits: areas and displays may lie
// at negative coordinates.
struct Cut {
  RgbImage image;
  int64_t x = 0, y = 0;
};
std::optional<Cut> cut_area(const RgbImage& img, int64_t ox, int64_t oy,
                            const std::optional<WatchArea>& area) {
  if (!area) return Cut{img, ox, oy};
  int64_t x0 = std::max<int64_t>(area->x, ox), y0 = std::max<int64_t>(area->y, oy);
  int64_t x1 = std::min<int64_t>(int64_t(area->x) + area->width, ox + img.width);
  int64_t y1 = std::min<int64_t>(int64_t(area->y) + area->height, oy + img.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Cut{copy_subimage(img, uint32_t(x0 - ox), uint32_t(y0 - oy), uint32_t(x1 - x0),
                           uint32_t(y1 - y0)),
             x0, y0};
}

// What of the program's own window shows in a rule's cut (virtual-screen pixels): the window
// echoes what the macro's rules watch for (its log, its Macro tab's source), which is not the
// desktop's, unless the rule's area lies inside the window.
std::vector<Rect> own_window_parts(const platform::OwnWindowView& view,
                                   const std::optional<WatchArea>& area, const Cut& cut) {
  const Rect seen{saturate_cast<int32_t>(cut.x), saturate_cast<int32_t>(cut.y),
                  saturate_cast<int32_t>(cut.image.width),
                  saturate_cast<int32_t>(cut.image.height)};
  const Rect asked = area ? Rect{area->x, area->y, saturate_cast<int32_t>(area->width),
                                 saturate_cast<int32_t>(area->height)}
                          : seen;
  std::vector<Rect> out;
  for (const Rect& p : platform::parts_left_out(view, asked, area.has_value()))
    if (const Rect c = intersect(p, seen); has_area(c)) out.push_back(c);
  return out;
}

std::optional<Item> find_color(const ColorWatch& w, const Cut& cut,
                               const std::vector<Rect>& own_parts) {
  uint32_t packed = uint32_t(w.r) | uint32_t(w.g) << 8 | uint32_t(w.b) << 16;
  std::vector<vision::RegionRect> left_out;
  for (const auto& [x0, y0, x1, y1] :
       parts_in_picture(own_parts, cut.x, cut.y, cut.image.width, cut.image.height))
    left_out.push_back({x0, y0, x1 - x0, y1 - y0});
  auto regions = vision::color_regions(cut.image.pixels.data(), cut.image.pixels.size(),
                                       cut.image.width, cut.image.height, packed, w.tolerance,
                                       w.min_width, w.min_height, left_out);
  if (regions.empty()) return std::nullopt;
  const vision::RegionRect* best = &regions[0];
  for (const auto& r : regions) {
    if (r.x < best->x) best = &r;
  }
  return Item{cut.x + best->x, cut.y + best->y, best->w, best->h};
}

// `own_parts` (virtual-screen pixels) are painted over in the cut; a match that takes in any of
// their pixels matched what nothing on the screen shows.
std::optional<Item> find_image(const ImageWatch& w, const Cut& cut,
                               const std::vector<Rect>& own_parts) {
  vision::SearchOptions opts;
  opts.max_results = 16;
  opts.threshold = w.min_score;
  opts.scale = 1.0f;
  opts.multi_scale = false;
  auto hits = vision::find_template(cut.image, w.pattern, opts);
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
  return Item{cut.x + best->x, cut.y + best->y, best->w, best->h};
}

uint64_t clamp_dim(const Json* v) {
  if (v == nullptr || !v->is_number()) return 0;
  double d = std::trunc(v->get<double>());
  if (!(d > 0)) return 0;
  return d > 4294967295.0 ? 4294967295u : static_cast<uint64_t>(d);
}

std::optional<Item> find_text(const TextWatch& w, const Cut& cut, HostContext& ctx) {
  auto png = encode_png(cut.image, std::nullopt);
  if (!png.ok()) return std::nullopt;
  Json params = {{"content", base64_encode(*png)}};
  if (w.language) params["language"] = *w.language;
  if (w.local_engine) params["engine"] = kLocalOcrEngineName;
  auto r = call_method(ctx, "ocr_image", params);
  if (!r.ok()) return std::nullopt;
  const Json* lines = param(*r, "lines");
  if (lines == nullptr || !lines->is_array()) return std::nullopt;
  for (const Json& line : *lines) {
    std::vector<std::u32string> tokens;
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
    auto s = match_words(w.words, tokens);
    if (!s) continue;
    const Json* rect = param(*owner[*s], "rect");
    if (rect == nullptr) return std::nullopt;
    auto x = json_number(param(*rect, "x")), y = json_number(param(*rect, "y"));
    if (!x || !y) return std::nullopt;
    return Item{cut.x + static_cast<int64_t>(std::trunc(*x)),
                cut.y + static_cast<int64_t>(std::trunc(*y)), clamp_dim(param(*rect, "width")),
                clamp_dim(param(*rect, "height"))};
  }
  return std::nullopt;
}

int32_t saturate_i32(int64_t v) { return saturate_cast<int32_t>(v); }

Json click_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string whole_number(double v) {
  double r = std::round(v);
  if (!std::isfinite(r)) return "0";
  return std::to_string(static_cast<int64_t>(std::clamp(r, -9.2e18, 9.2e18)));
}

}  // namespace

std::optional<size_t> match_words(const std::vector<std::u32string>& words,
                                  const std::vector<std::u32string>& tokens) {
  if (words.empty() || tokens.size() < words.size()) return std::nullopt;
  for (size_t s = 0; s + words.size() <= tokens.size(); ++s) {
    bool all = true;
    for (size_t i = 0; i < words.size() && all; ++i)
      all = ocr::wildcard_match(words[i], tokens[s + i]);
    if (all) return s;
  }
  return std::nullopt;
}

Result<ReflexRule> parse_reflex_rule(const Json& value, ReflexClock::time_point start) {
  const Json* watch = param(value, "watch");
  if (watch == nullptr) return error("bad_params: rule missing 'watch'");
  const Json* kind = param(*watch, "kind");
  if (!watch->is_object() || watch->empty() || kind == nullptr || !kind->is_string()) {
    return error("bad_params: watch missing 'kind' (color | image | text)");
  }
  ReflexRule rule;
  uint64_t default_interval = 40;
  auto w = read_watch(*watch, kind->get<std::string>(), default_interval);
  if (!w.ok()) return error(w.error());
  rule.watch = std::move(w).value();

  const Json* action = param(value, "action");
  if (action == nullptr) return error("bad_params: rule missing 'action'");
  if (const Json* keys = param(*action, "keys"); keys && keys->is_string()) {
    rule.action.keys = keys->get<std::string>();
  }
  if (const Json* click = param(*action, "click")) {
    auto x = json_number(param(*click, "x"));
    if (!x) return error("bad_params: click.x");
    auto y = json_number(param(*click, "y"));
    if (!y) return error("bad_params: click.y");
    rule.action.click = ReflexClick{*x, *y, count_or(*click, "button", 0)};
  }

  auto area = read_watch_area(param(*watch, "area"));
  if (!area.ok()) return error(area.error());
  rule.area = *area;

  if (const Json* when = param(value, "when"); when && when->is_object()) {
    rule.left_below = json_number(param(*when, "leftBelow"));
    rule.reaches_below = json_number(param(*when, "reachesBelow"));
    rule.present_ms = std::min<uint64_t>(30000, count_or(*when, "presentMs", 0));
  }
  rule.delay_ms = std::min<uint64_t>(5000, count_or(value, "delayMs", 0));
  rule.cooldown_ms = std::min<uint64_t>(60000, count_or(value, "cooldownMs", 0));
  rule.interval_ms =
      std::clamp<uint64_t>(count_or(value, "intervalMs", default_interval), 20, 5000);
  if (auto m = json_non_negative_integer(param(value, "maxFires")))
    rule.max_fires = std::max<uint64_t>(1, *m);
  const Json* stop = param(value, "stop");
  rule.stop = stop && stop->is_boolean() && stop->get<bool>();

  rule.next_due = start;
  rule.last_change = start;
  return rule;
}

Result<std::string> fire_reflex_action(const ReflexRule& rule, int32_t cue_x, int32_t cue_y,
                                       bool capture_visible, HostContext& ctx) {
  std::vector<std::string> parts;
  if (rule.action.keys) {
    auto r = answer_from(input_methods(), "send_text", Json{{"text", *rule.action.keys}}, ctx);
    if (!r.ok()) return error(r.error());
    border::ShowInputCue cue;
    cue.x = cue_x;
    cue.y = cue_y;
    cue.color = 0x8b5cf6;
    cue.radius = 26;
    cue.kind = border::CueKind::kType;
    cue.captures_visible = capture_visible;
    (void)border::post_border_command(cue);
    parts.push_back("keys " + *rule.action.keys);
  }
  if (rule.action.click) {
    const ReflexClick& c = *rule.action.click;
    auto r = answer_from(
        input_methods(), "send_mouse_event",
        Json{{"type", 3}, {"button", c.button}, {"x", click_number(c.x)}, {"y", click_number(c.y)}},
        ctx);
    if (!r.ok()) return error(r.error());
    parts.push_back("click " + whole_number(c.x) + "," + whole_number(c.y));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " + " : "") + parts[i];
  return out;
}

namespace {

uint64_t ms_since(ReflexClock::time_point a, ReflexClock::time_point b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<Ms>(b - a).count());
}

// A run of rules as its parameters give it.
struct ReflexRun {
  std::vector<ReflexRule> rules;
  Ms limit{0};
  std::optional<uint64_t> quiet;
  std::optional<Rect> hint;
  bool capture_visible = false;
};

Result<ReflexRun> read_reflex_run(const Json& params) {
  auto begin = ReflexClock::now();
  const Json* rules_v = param(params, "rules");
  if (rules_v == nullptr || !rules_v->is_array()) return error("bad_params: missing 'rules' array");
  if (rules_v->empty() || rules_v->size() > 16) return error("bad_params: 1-16 rules");
  ReflexRun run;
  for (const Json& r : *rules_v) {
    auto rule = parse_reflex_rule(r, begin);
    if (!rule.ok()) return error(rule.error());
    run.rules.push_back(std::move(rule).value());
  }
  run.limit = Ms(std::clamp<uint64_t>(count_or(params, "timeoutMs", 30000), 200, 600000));
  run.quiet = json_non_negative_integer(param(params, "quietMs"));
  run.hint = read_rect_param(params, "displayHint");
  const Json* cv = param(params, "captureVisible");
  run.capture_visible = cv && cv->is_boolean() && cv->get<bool>();
  return run;
}

// Which rules are due at a moment, and what of the screen they look at.
struct DueRules {
  bool any_active = false, any_due = false, whole_display = false;
  ReflexClock::time_point earliest = ReflexClock::time_point::max();
  // The union of the due areas, in 64 bits.
  int64_t ux0 = INT64_MAX, uy0 = INT64_MAX, ux1 = INT64_MIN, uy1 = INT64_MIN;
};

DueRules rules_due(const std::vector<ReflexRule>& rules, ReflexClock::time_point now) {
  DueRules d;
  for (const auto& r : rules) {
    if (r.retired) continue;
    d.any_active = true;
    d.earliest = std::min(d.earliest, r.next_due);
    if (r.next_due > now) continue;
    d.any_due = true;
    if (!r.area) {
      d.whole_display = true;
    } else {
      d.ux0 = std::min<int64_t>(d.ux0, r.area->x);
      d.uy0 = std::min<int64_t>(d.uy0, r.area->y);
      d.ux1 = std::max<int64_t>(d.ux1, int64_t(r.area->x) + r.area->width);
      d.uy1 = std::max<int64_t>(d.uy1, int64_t(r.area->y) + r.area->height);
    }
  }
  return d;
}

// One look at the screen for the due rules: the union of their areas, or the display (`hint`)
// when one of them watches it all or the areas cannot be captured. `ox`, `oy`: the screen place
// of the picture's top-left pixel.
VoidResult look_at_screen(ScreenCapture& capture, const DueRules& due,
                          const std::optional<Rect>& hint, RgbImage& picture, int64_t& ox,
                          int64_t& oy) {
  bool have = false;
  if (!due.whole_display) {
    auto cap = capture.capture_area(saturate_i32(due.ux0), saturate_i32(due.uy0),
                                    saturate_cast<uint32_t>(due.ux1 - due.ux0),
                                    saturate_cast<uint32_t>(due.uy1 - due.uy0));
    if (cap.ok()) {
      picture = std::move(cap->image);
      ox = cap->x;
      oy = cap->y;
      have = true;
    }
  }
  if (!have) {
    auto cap = capture.capture_display_gdi(hint);
    if (!cap.ok()) return error(cap.error());
    picture = std::move(cap->image);
    ox = cap->display.x;
    oy = cap->display.y;
  }
  return ok_status();
}

// A still rule: whether its area has shown the same for its time (the area then, as it fires).
std::optional<Item> still_area(ReflexRule& r, const StillWatch& still, std::optional<Cut>& cut,
                               const std::vector<Rect>& own_parts, ReflexClock::time_point looked) {
  if (!cut) return std::nullopt;
  AreaLook look{cut->image.width, cut->image.height, std::move(cut->image.pixels),
                parts_in_picture(own_parts, cut->x, cut->y, cut->image.width, cut->image.height)};
  bool changed = !r.previous || looks_differ(*r.previous, look);
  r.previous = std::move(look);
  if (changed) {
    r.last_change = looked;
    return std::nullopt;
  }
  if (ms_since(r.last_change, looked) < still.still_ms) return std::nullopt;
  r.last_change = looked;
  return Item{cut->x, cut->y, r.area ? r.area->width : cut->image.width,
              r.area ? r.area->height : cut->image.height};
}

// A colour, image or text rule: what it found, once it has held where the rule asks for as long
// as the rule asks for.
std::optional<Item> found_item(ReflexRule& r, std::optional<Cut>& cut,
                               const std::optional<platform::OwnWindowView>& own,
                               const std::vector<Rect>& own_parts, ReflexClock::time_point looked,
                               HostContext& ctx) {
  std::optional<Item> item;
  if (cut) {
    // A picture or a text read where the window is painted over finds nothing of it.
    if (!own_parts.empty() && !std::holds_alternative<ColorWatch>(r.watch))
      platform::paint_parts(cut->image, cut->x, cut->y, *own, own_parts);
    if (auto* c = std::get_if<ColorWatch>(&r.watch)) item = find_color(*c, *cut, own_parts);
    if (auto* im = std::get_if<ImageWatch>(&r.watch)) item = find_image(*im, *cut, own_parts);
    if (auto* t = std::get_if<TextWatch>(&r.watch)) item = find_text(*t, *cut, ctx);
  }
  bool holds = item.has_value();
  if (holds && r.left_below) holds = static_cast<double>(item->x) < *r.left_below;
  if (holds && r.reaches_below) {
    holds = static_cast<double>(item->y) + static_cast<double>(item->height) >= *r.reaches_below;
  }
  if (!holds) {
    r.present_since.reset();
    return std::nullopt;
  }
  if (r.present_ms > 0) {
    if (!r.present_since) r.present_since = looked;
    if (ms_since(*r.present_since, ReflexClock::now()) < r.present_ms) return std::nullopt;
    r.present_since.reset();
  }
  return item;
}

}  // namespace

HostResult reflex_run_loop(const Json& params, HostContext& ctx) {
  auto run = read_reflex_run(params);
  if (!run.ok()) return error(run.error());
  std::vector<ReflexRule>& rules = run->rules;
  const Ms limit = run->limit;
  const std::optional<uint64_t> quiet = run->quiet;

  auto start = ReflexClock::now();
  for (auto& r : rules) r.next_due = r.last_change = start;
  auto last_firing = start;
  Json firings = Json::array();
  auto finish = [&](const char* reason) -> HostResult {
    return Json{{"elapsedMs", ms_since(start, ReflexClock::now())},
                {"ended", reason},
                {"firings", firings}};
  };

  for (;;) {
    auto now = ReflexClock::now();
    if (now - start >= limit) return finish("timeout");
    if (quiet && ms_since(last_firing, now) >= *quiet) return finish("quiet");
    const DueRules due = rules_due(rules, now);
    if (!due.any_active) return finish("all-retired");
    if (!due.any_due) {
      auto wait = std::min<ReflexClock::duration>(due.earliest - now, 100ms);
      std::this_thread::sleep_for(wait);
      continue;
    }

    RgbImage picture;
    const RecycleOnExit recycle(picture);  // the next round's capture fills it again
    int64_t ox = 0, oy = 0;
    if (auto looked = look_at_screen(*ctx.capture, due, run->hint, picture, ox, oy); !looked.ok()) {
      return error(looked.error());
    }
    // Where the program's own window shows, looked up once per look at the screen (the window may
    // move or be covered between looks); never when no window is registered (the native host).
    std::optional<platform::OwnWindowView> own;
    if (platform::reads_leave_out_own_window()) own = platform::own_window_view();

    for (size_t i = 0; i < rules.size(); ++i) {
      ReflexRule& r = rules[i];
      if (r.retired || r.next_due > now) continue;
      auto looked = ReflexClock::now();
      r.next_due = looked + Ms(r.interval_ms);
      auto cut = cut_area(picture, ox, oy, r.area);
      std::vector<Rect> own_parts;
      if (own && cut) own_parts = own_window_parts(*own, r.area, *cut);
      const auto* still = std::get_if<StillWatch>(&r.watch);
      const std::optional<Item> hit = still ? still_area(r, *still, cut, own_parts, looked)
                                            : found_item(r, cut, own, own_parts, looked, ctx);
      if (!hit) continue;

      // Fire.
      if (r.delay_ms > 0) std::this_thread::sleep_for(Ms(r.delay_ms));
      auto done = fire_reflex_action(r, saturate_i32(hit->x), saturate_i32(hit->y),
                                     run->capture_visible, ctx);
      if (!done.ok()) {
        // The caller learns which actions were already performed.
        return error(done.error() + " \xE2\x80\x94 firings so far: " + json_text(firings));
      }
      auto fired_at = ReflexClock::now();
      ++r.fires;
      last_firing = fired_at;
      if (firings.size() < kMaxRecordedFirings) {
        firings.push_back(Json{{"t", ms_since(start, fired_at)},
                               {"rule", i},
                               {"x", hit->x},
                               {"y", hit->y},
                               {"width", hit->width},
                               {"height", hit->height},
                               {"action", *done}});
      }
      if (r.cooldown_ms > 0) r.next_due = fired_at + Ms(r.cooldown_ms);
      if (r.fires >= r.max_fires) r.retired = true;
      if (r.stop) return finish("stop-rule");
    }
  }
}

HostResult reflex_run(const Json& params, HostContext& ctx) { return reflex_run_loop(params, ctx); }

}  // namespace qel
