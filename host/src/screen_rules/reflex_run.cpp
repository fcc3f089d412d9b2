/*
 * Polls the screen for a list of watch rules and carries out a rule's keys and click once what it
 * watches is found or has stayed still. The parameters are read once; each round then works out
 * which rules are due, takes one picture covering them, and checks those rules against it in list
 * order. What must last between rounds (next due time, firing count, previous look, start of
 * presence) lives in the rules themselves, which the loop changes as it goes. A run ends by
 * timeout, a quiet stretch, all rules retired, a stop rule's firing, or an error from a capture or
 * an action.
 */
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
#include "screen_rules/watch_finds.h"
#include "vision/color.h"
#include "vision/template_match.h"
#include "platform/own_window.h"
#include "platform/saturate.h"
#include "host/hex_color.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Limits the reported list only: rules keep firing and counting past it, so a long run can list
// fewer firings than took place.
constexpr size_t kMaxRecordedFirings = 400;

int32_t saturate_i32(int64_t v) { return saturate_cast<int32_t>(v); }

// JSON has no infinity or NaN, so such a coordinate is sent as null.
Json click_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Report text for a coordinate: 330.4 gives "330". The clamp keeps the value inside the int64
// range, outside which the cast would be undefined.
std::string whole_number(double v) {
  double r = std::round(v);
  if (!std::isfinite(r)) return "0";
  return std::to_string(static_cast<int64_t>(std::clamp(r, -9.2e18, 9.2e18)));
}

}  // namespace

// Sends the keys first, then the click, and stops at the first failure, so keys may already be
// typed when a click fails. The cue position only places the drawn mark; the click uses the rule's
// own coordinates. A rule with neither keys nor click succeeds with an empty text.
Result<std::string> fire_reflex_action(const ReflexRule& rule, int32_t cue_x, int32_t cue_y,
                                       bool capture_visible, HostContext& ctx) {
  std::vector<std::string> parts;
  if (rule.action.keys) {
    auto r = answer_from(input_methods(), "send_text", Json{{"text", *rule.action.keys}}, ctx);
    if (!r.ok()) return error(r.error());
    // The cue is posted only after the typing succeeded, and its own result is dropped, so a cue
    // that cannot be shown does not fail the firing.
    border::ShowInputCue cue;
    cue.x = cue_x;
    cue.y = cue_y;
    cue.color = 0x8b5cf6;
    cue.radius = 26;
    cue.kind = border::CueKind::kType;
    cue.captures_visible = capture_visible;
    (void)ctx.overlays->post(cue);
    parts.push_back("keys " + *rule.action.keys);
  }
  if (rule.action.click) {
    const ReflexClick& c = *rule.action.click;
    // The coordinates go out unrounded; only the report text is rounded.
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

// `b` must not lie before `a`: a negative count would wrap to a huge unsigned value and pass every
// "long enough" test.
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
  // One time for the whole list, so all rules are parsed against the same moment.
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
  // The limit is held to 200-600000 ms: a request for 50 runs for 200.
  run.limit = Ms(std::clamp<uint64_t>(count_or(params, "timeoutMs", 30000), 200, 600000));
  // Left empty, this turns the quiet ending off. A value of 0 ends the run at its first check,
  // before any look.
  run.quiet = json_non_negative_integer(param(params, "quietMs"));
  run.hint = read_rect_param(params, "displayHint");
  const Json* cv = param(params, "captureVisible");
  run.capture_visible = cv && cv->is_boolean() && cv->get<bool>();
  return run;
}

// Which rules are due at a moment, and what of the screen they look at.
struct DueRules {
  bool any_active = false, any_due = false, whole_display = false;
  // Stays at the maximum when no rule is active; the loop ends the run before using it in that
  // case.
  ReflexClock::time_point earliest = ReflexClock::time_point::max();
  // The union of the due areas, in 64 bits.
  int64_t ux0 = INT64_MAX, uy0 = INT64_MAX, ux1 = INT64_MIN, uy1 = INT64_MIN;
};

// `earliest` covers every active rule, due or not, while the union takes in due rules only. The
// union starts inside out, so the first due area sets all four edges.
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
      // Widened before adding, since an area at x 2147483000 with width 1000 ends beyond the
      // 32-bit range.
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
    // The union includes any gap between the areas: 10-110 and 300-350 are captured as one strip
    // of width 340. Bounds that do not fit the capture's types are saturated instead of wrapping
    // round.
    auto cap = capture.capture_area(saturate_i32(due.ux0), saturate_i32(due.uy0),
                                    saturate_cast<uint32_t>(due.ux1 - due.ux0),
                                    saturate_cast<uint32_t>(due.uy1 - due.uy0));
    if (cap.ok()) {
      picture = std::move(cap->image);
      // The origin comes from the capture, not from the request, because hits are placed on the
      // screen relative to the pixels actually delivered.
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
std::optional<WatchHit> still_area(ReflexRule& r, const StillWatch& still,
                                   std::optional<WatchCut>& cut, const std::vector<Rect>& own_parts,
                                   ReflexClock::time_point looked) {
  // With nothing to compare, the previous look and the still time are left as they were.
  if (!cut) return std::nullopt;
  AreaLook look{cut->image.width, cut->image.height, std::move(cut->image.pixels),
                parts_in_picture(own_parts, cut->x, cut->y, cut->image.width, cut->image.height)};
  // The first look counts as a change, so a still rule needs at least two looks before it can
  // fire.
  bool changed = !r.previous || looks_differ(*r.previous, look);
  r.previous = std::move(look);
  if (changed) {
    r.last_change = looked;
    return std::nullopt;
  }
  if (ms_since(r.last_change, looked) < still.still_ms) return std::nullopt;
  // Starts a new stretch at the firing, so with still_ms 300 the next firing needs another 300 ms
  // of stillness instead of coming on the very next look.
  r.last_change = looked;
  return WatchHit{cut->x, cut->y, r.area ? r.area->width : cut->image.width,
                  r.area ? r.area->height : cut->image.height};
}

// A colour, image or text rule: what it found, once it has held where the rule asks for as long
// as the rule asks for.
std::optional<WatchHit> found_item(ReflexRule& r, std::optional<WatchCut>& cut,
                                   const std::optional<platform::OwnWindowView>& own,
                                   const std::vector<Rect>& own_parts,
                                   ReflexClock::time_point looked, HostContext& ctx) {
  std::optional<WatchHit> item;
  // `own` must hold a value whenever `own_parts` has entries, since the painting reads it; the
  // loop fills the parts only from a present window view.
  if (cut) {
    // A picture or a text read where the window is painted over finds nothing of it.
    if (!own_parts.empty() && !std::holds_alternative<ColorWatch>(r.watch))
      platform::paint_parts(cut->image, cut->x, cut->y, *own, own_parts);
    if (auto* c = std::get_if<ColorWatch>(&r.watch)) item = find_color(*c, *cut, own_parts);
    if (auto* im = std::get_if<ImageWatch>(&r.watch)) item = find_image(*im, *cut, own_parts);
    if (auto* t = std::get_if<TextWatch>(&r.watch)) item = find_text(*t, *cut, ctx);
  }
  bool holds = item.has_value();
  // This bound is strict and the next one inclusive. An item at x 300 fails a bound of 300 but
  // passes 301; one at y 300 with height 40 reaches 340 but not 341.
  if (holds && r.left_below) holds = static_cast<double>(item->x) < *r.left_below;
  if (holds && r.reaches_below) {
    holds = static_cast<double>(item->y) + static_cast<double>(item->height) >= *r.reaches_below;
  }
  if (!holds) {
    // A single look without the item, or with a condition unmet, makes the presence time start
    // over.
    r.present_since.reset();
    return std::nullopt;
  }
  if (r.present_ms > 0) {
    if (!r.present_since) r.present_since = looked;
    // Measured from the start of the look that first found the item to now, so the time spent
    // searching counts as presence.
    if (ms_since(*r.present_since, ReflexClock::now()) < r.present_ms) return std::nullopt;
    // Cleared on success, so the item must hold for the full time again before the next firing.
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
  // Every rule is due at once, and still times as well as the quiet stretch count from the start
  // of the run.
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
    // Both limits are tested only between rounds, so a slow search or a rule's delay can carry the
    // run past them.
    if (now - start >= limit) return finish("timeout");
    if (quiet && ms_since(last_firing, now) >= *quiet) return finish("quiet");
    const DueRules due = rules_due(rules, now);
    if (!due.any_active) return finish("all-retired");
    if (!due.any_due) {
      // Sleeping at most 100 ms keeps the timeout and quiet checks timely even when the next rule
      // is seconds away in its cooldown.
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
      // Compares with the same `now` that rules_due used. A fresher time could let in a rule whose
      // area was not counted when the picture was taken.
      if (r.retired || r.next_due > now) continue;
      auto looked = ReflexClock::now();
      // Counted from the start of the look, so a search longer than the interval leaves the rule
      // due again in the next round.
      r.next_due = looked + Ms(r.interval_ms);
      auto cut = cut_area(picture, ox, oy, r.area);
      std::vector<Rect> own_parts;
      if (own && cut) own_parts = own_window_parts(*own, r.area, *cut);
      const auto* still = std::get_if<StillWatch>(&r.watch);
      const std::optional<WatchHit> hit = still ? still_area(r, *still, cut, own_parts, looked)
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
      // Taken after the delay and the action, so the cooldown and the quiet stretch start once the
      // input was sent.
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
      // Replaces the due time set from the interval; without a cooldown the interval stands.
      if (r.cooldown_ms > 0) r.next_due = fired_at + Ms(r.cooldown_ms);
      if (r.fires >= r.max_fires) r.retired = true;
      // Tested after retiring, so a stop rule's last firing still ends the run as "stop-rule", not
      // "all-retired".
      if (r.stop) return finish("stop-rule");
    }
  }
}

HostResult reflex_run(const Json& params, HostContext& ctx) { return reflex_run_loop(params, ctx); }

}  // namespace qel
