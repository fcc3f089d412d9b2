// The ten overlay methods: parameters read and checked, the display chosen, one command sent to
// the "display-border" thread. The displays, the banner's display and the thread are those of the
// context a method is called over.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <string>

#include "overlays/border.h"
#include "overlays/overlay_params.h"
#include "host/host_context.h"
#include "host/modules.h"
#include "host/params.h"
#include "platform/saturate.h"
#include "host/hex_color.h"

namespace qel {
namespace border {

// Coordinates beyond the 32-bit range stop at its nearest end instead of wrapping, so 3000000000
// reads as 2147483647.
int32_t narrow_i32(int64_t v) { return saturate_cast<int32_t>(v); }

// Accepts fractions as well as integers and rounds them. A value that is not a number gives
// nullopt, which lets the caller name the missing key in its error.
std::optional<int32_t> read_coordinate(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return narrow_i32(json_to_i64_round(v));
}

// Bad input never fails here. With def 1500, lo 100 and hi 10000, 50 gives 100 and 20000 gives
// 10000, while -1, a string or the fraction 1500.5 gives 1500.
uint64_t read_duration(const Json* v, uint64_t def, uint64_t lo, uint64_t hi) {
  if (!v || !v->is_number_integer()) return def;
  // Unsigned values are taken first because one above the int64 maximum would turn negative in the
  // signed read below and give the default instead of hi.
  if (v->is_number_unsigned()) return std::clamp<uint64_t>(v->get<uint64_t>(), lo, hi);
  const int64_t n = v->get<int64_t>();
  if (n < 0) return def;
  return std::clamp<uint64_t>(uint64_t(n), lo, hi);
}

// Unlike read_duration, a negative integer is clamped to lo instead of giving the default: an
// alpha of -5 becomes 1, not 230.
int64_t read_level(const Json* v, int64_t def, int64_t lo, int64_t hi) {
  if (!v || !v->is_number_integer()) return def;
  return std::clamp<int64_t>(json_to_i64_truncate(*v), lo, hi);
}

// Takes fractions too. The clamp comes before the cast because converting a double outside the
// int32 range is undefined; the cast then drops the fraction, so 36.9 gives 36.
int32_t read_size(const Json* v, int32_t def, double lo, double hi) {
  if (!v || !v->is_number()) return def;
  const double d = std::clamp(v->get<double>(), lo, hi);
  return int32_t(d);
}

// Only a JSON true counts. A missing key, 1 or the string "true" all read as false.
bool read_flag(const Json& params, const char* key) {
  const Json* v = param(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A colour that is missing, not a string or not parseable falls back to def without an error, so a
// bad colour never stops an overlay from being shown.
uint32_t read_color(const Json& params, uint32_t def) {
  const Json* v = param(params, "color");
  if (!v || !v->is_string()) return def;
  const std::optional<HexColor> color = parse_hex_color(v->get_ref<const std::string&>());
  return color ? color->rrggbb() : def;
}

// All four keys are required, and the first one missing in the order x, y, width, height is named
// in the error, as in 'marks[].width'. A value that is not an object therefore reports x.
Result<OverlayRect> read_overlay_rect(const Json& value, std::string_view name) {
  int32_t out[4] = {0, 0, 0, 0};
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = value.is_object() ? param(value, keys[i]) : nullptr;
    std::optional<int32_t> c = v ? read_coordinate(*v) : std::nullopt;
    if (!c) {
      return error("bad_params: missing numeric '" + std::string(name) + "." + keys[i] + "'");
    }
    out[i] = *c;
  }
  // The test runs on the rounded numbers, so a width of 0.4 has become 0 and is refused.
  if (out[2] < 1 || out[3] < 1) {
    return error("bad_params: " + std::string(name) + ".width/height must be positive");
  }
  return OverlayRect{out[0], out[1], out[2], out[3]};
}

// The default thickness is returned unclamped, which lets callers that need only the colour pass
// 0. A given integer is held to 1 to 64.
ColorThickness read_color_thickness(const Json& params, int32_t default_thickness) {
  ColorThickness ct;
  ct.color = read_color(params, 0xFF6A00);
  const Json* t = param(params, "thickness");
  ct.thickness =
      (t && t->is_number_integer()) ? int32_t(read_level(t, 0, 1, 64)) : default_thickness;
  return ct;
}

// One bad rectangle fails the whole list, so no partial set of marks reaches the caller. A bad
// thickness or alpha only falls back to its default.
Result<std::vector<MatchMark>> read_match_marks(const Json& marks, int32_t call_thickness) {
  std::vector<MatchMark> out;
  for (const Json& element : marks) {
    auto rect = read_overlay_rect(element, "marks[]");
    if (!rect) return error(rect.error());
    MatchMark m;
    m.rect = *rect;
    const Json* t = element.is_object() ? param(element, "thickness") : nullptr;
    // The thickness of the whole call is the fallback for each mark: with a call value of 5, a
    // mark without its own gets 5 and one asking for 100 gets 64.
    m.thickness = int32_t(read_level(t, call_thickness, 1, 64));
    const Json* a = element.is_object() ? param(element, "alpha") : nullptr;
    m.alpha = uint8_t(read_level(a, 230, 1, 255));
    out.push_back(m);
  }
  return out;
}

namespace {

struct ListedDisplay {
  OverlayRect rect;
  bool primary = false;
};

// A missing or non-numeric field reads as 0 instead of failing as in read_overlay_rect, so an
// incompletely described display stays in the list.
int32_t listed_coordinate(const Json& display, const char* key) {
  const Json* v = param(display, key);
  return v && v->is_number() ? narrow_i32(json_to_i64_round(*v)) : 0;
}

// The displays as the context lists them (get_display_list), in its order.
Result<std::vector<ListedDisplay>> list_displays(HostContext& ctx) {
  auto listed = call_method(ctx, "get_display_list", Json::object());
  if (!listed) return error(listed.error());
  std::vector<ListedDisplay> out;
  // An answer that is not an array counts as no displays. The callers turn an empty list into
  // their own error.
  if (!listed->is_array()) return out;
  for (const Json& d : *listed) {
    if (!d.is_object()) continue;
    const Json* primary = param(d, "isPrimary");
    out.push_back({{listed_coordinate(d, "x"), listed_coordinate(d, "y"),
                    listed_coordinate(d, "width"), listed_coordinate(d, "height")},
                   primary && primary->is_boolean() && primary->get<bool>()});
  }
  return out;
}

// The first display flagged primary wins; if none is flagged, the first listed is used. none_text
// appears only when the list is empty, as a failed listing keeps its own error.
Result<OverlayRect> primary_display(HostContext& ctx, const char* none_text) {
  auto displays = list_displays(ctx);
  if (!displays) return error(displays.error());
  if (displays->empty()) return error(std::string("display_list_failed: ") + none_text);
  for (const auto& d : *displays) {
    if (d.primary) return d.rect;
  }
  return displays->front().rect;
}

// Rule 1: a "display" object, read as a rectangle. nullopt when absent or not an object.
Result<std::optional<OverlayRect>> given_display(const Json& params) {
  const Json* v = param(params, "display");
  if (!v || !v->is_object()) return std::optional<OverlayRect>{};
  // An object with a missing or bad field is an error, so the callers do not quietly choose
  // another display for a malformed one.
  auto r = read_overlay_rect(*v, "display");
  if (!r) return error(r.error());
  return std::optional<OverlayRect>(*r);
}

// Picks the display sharing the largest area with the given rectangle. For an area at x 1800, 300
// wide, over displays spanning 0 to 1920 and 1920 to 3840, the shared widths are 120 and 180, so
// the second wins if the heights match.
Result<OverlayRect> display_with_most_of(HostContext& ctx, const OverlayRect& area) {
  auto displays = list_displays(ctx);
  if (!displays) return error(displays.error());
  std::optional<OverlayRect> best;
  uint64_t best_area = 0;
  for (const ListedDisplay& listed : *displays) {
    const OverlayRect& d = listed.rect;
    // Right and bottom edges in 32-bit arithmetic with wrap-around, without signed overflow.
    auto add = [](int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); };
    const int32_t w = std::min(add(area.x, area.width), add(d.x, d.width)) - std::max(area.x, d.x);
    const int32_t h =
        std::min(add(area.y, area.height), add(d.y, d.height)) - std::max(area.y, d.y);
    // Edges that only touch give 0 and count as no overlap. This must precede the multiplication,
    // where two negative sides would give a positive area.
    if (w <= 0 || h <= 0) continue;
    // Widened before multiplying, since 65536 by 65536 already exceeds 32 bits.
    const uint64_t overlap = uint64_t(w) * uint64_t(h);
    // The strict comparison keeps the earlier display in the list when two overlaps are equal.
    if (overlap > best_area) {
      best_area = overlap;
      best = d;
    }
  }
  if (!best) return error("bad_params: search area lies on no display");
  return *best;
}

Json shown_true() { return Json{{"shown", true}}; }

// The display a user is looking at: the one under the browser window in front, else the primary
// one.
BannerDisplay banner_display(HostContext& ctx) { return ctx.capture->display_cache(std::nullopt); }

// With the worker not started, the answer is true and nothing is posted. Otherwise the command
// goes through post, not send_acked as in the show methods, so true does not confirm that the
// window has gone.
template <class Hide>
HostResult hide(HostContext& ctx, Hide command) {
  if (!ctx.overlays->started()) return Json(true);
  if (auto r = ctx.overlays->post(command); !r) return error(r.error());
  return Json(true);
}

// The answer is built by the caller before the command is sent and is returned only if sending
// succeeds.
HostResult acked(HostContext& ctx, BorderCommand command, Json answer) {
  if (auto r = ctx.overlays->send_acked(std::move(command)); !r) return error(r.error());
  return answer;
}

HostResult show_display_border(const Json& params, HostContext& ctx) {
  ShowDisplayBorder c;
  // Either x or width selects an explicit rectangle, and then all four keys are required: x alone
  // fails on 'border.y'. With only y or height given, both are ignored and the primary display is
  // framed.
  if (params.is_object() && (params.contains("x") || params.contains("width"))) {
    auto r = read_overlay_rect(params, "border");
    if (!r) return error(r.error());
    c.rect = *r;
  } else {
    auto r = primary_display(ctx, "no monitor");
    if (!r) return error(r.error());
    c.rect = *r;
  }
  const ColorThickness ct = read_color_thickness(params, 5);
  c.color = ct.color;
  c.thickness = ct.thickness;
  const Json* label = param(params, "label");
  // An empty string is kept as the label; the default applies only when the label is absent or not
  // a string.
  c.label = (label && label->is_string()) ? label->get<std::string>() : "Qelvane";
  c.captures_visible = read_flag(params, "captureVisible");
  return acked(ctx, std::move(c), shown_true());
}

HostResult show_banner(const Json& params, HostContext& ctx) {
  const Json* text = param(params, "text");
  // A missing, non-string or empty text hides the banner, and the answer is then plain true
  // instead of the shown object.
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return hide(ctx, HideBanner{});
  }
  ShowBanner c{text->get<std::string>(), read_flag(params, "captureVisible"), banner_display(ctx)};
  return acked(ctx, std::move(c), shown_true());
}

HostResult select_region(const Json& params, HostContext& ctx) {
  SelectRegion c;
  auto display = given_display(params);
  if (!display) return error(display.error());
  c.display = *display;
  c.color = read_color(params, 0x202020);
  const Json* hint = param(params, "hint");
  c.hint = (hint && hint->is_string()) ? hint->get<std::string>()
                                       : "Select an area with the mouse \xE2\x80\x94 Esc cancels";
  // An explicitly empty hint is kept, and the display lookup for it is skipped.
  if (!c.hint.empty()) c.hint_display = banner_display(ctx);
  c.timeout_ms = read_duration(param(params, "timeoutMs"), 120000, 1000, 600000);
  c.captures_visible = true;
  auto [reply_sender, reply_receiver] = Channel<PickReply>::make();
  // The sender is moved, not copied. A copy left in this function would keep the sender count
  // above zero, and a command dropped without a reply would then be noticed only at the deadline
  // instead of at once as kClosed.
  c.reply = std::move(reply_sender);
  // Computed before the command is moved away. The extra 5 seconds let a reply sent right at the
  // timeout still arrive: the default 120000 waits 125000.
  const uint64_t wait_ms = c.timeout_ms + 5000;
  if (auto r = ctx.overlays->post(std::move(c)); !r) return error(r.error());
  // receive_until assigns into an existing object, so the reply needs a starting value. Timeout
  // and closed channel leave it untouched and end in the same error below.
  PickReply reply = error("select_failed: the overlay worker did not answer");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  if (reply_receiver.receive_until(deadline, reply) != Channel<PickReply>::Outcome::kValue) {
    return error("select_failed: the overlay worker did not answer");
  }
  if (!reply) return error(reply.error());
  // A cancelled selection is a successful answer with a reason, distinct from the error reply
  // above.
  if (reply->cancelled) return Json{{"cancelled", true}, {"reason", reply->reason}};
  return Json{{"cancelled", false},
              {"x", reply->rect.x},
              {"y", reply->rect.y},
              {"width", reply->rect.width},
              {"height", reply->rect.height}};
}

HostResult show_match_marks(const Json& params, HostContext& ctx) {
  const Json* marks = param(params, "marks");
  if (!marks || !marks->is_array()) return error("bad_params: missing 'marks' array");
  if (marks->empty()) return error("bad_params: 'marks' is empty");
  const ColorThickness ct = read_color_thickness(params, 3);
  auto list = read_match_marks(*marks, ct.thickness);
  if (!list) return error(list.error());
  ShowMatchMarks c;
  c.marks = std::move(*list);
  c.color = ct.color;
  c.duration_ms = read_duration(param(params, "durationMs"), 1500, 100, 10000);
  c.captures_visible = read_flag(params, "captureVisible");
  // Counted before the move, because the marks leave c when the command is passed on.
  const size_t n = c.marks.size();
  return acked(ctx, std::move(c), Json{{"shown", n}});
}

// The rectangle's keys sit directly in params; "area" is only the prefix used in error texts.
HostResult show_search_area(const Json& params, HostContext& ctx) {
  auto area = read_overlay_rect(params, "area");
  if (!area) return error(area.error());
  ShowSearchArea c;
  c.area = *area;
  auto given = given_display(params);
  if (!given) return error(given.error());
  // A display given by the caller is used without comparing it with the area. The error for an
  // area on no display arises only in the automatic choice.
  if (*given) {
    c.display = **given;
  } else {
    auto most = display_with_most_of(ctx, c.area);
    if (!most) return error(most.error());
    c.display = *most;
  }
  c.color = read_color(params, 0x202020);
  c.duration_ms = read_duration(param(params, "durationMs"), 2500, 100, 10000);
  c.captures_visible = read_flag(params, "captureVisible");
  return acked(ctx, std::move(c), shown_true());
}

HostResult show_corner_marker(const Json& params, HostContext& ctx) {
  ShowCornerMarker c;
  const Json* corner = param(params, "corner");
  const std::string name =
      (corner && corner->is_string()) ? corner->get<std::string>() : "top-left";
  // top-left changes neither flag. A corner that is not a string also ends up here, while an
  // unknown name is refused.
  if (name == "top-left") {
  } else if (name == "top-right") {
    c.right = true;
  } else if (name == "bottom-left") {
    c.bottom = true;
  } else if (name == "bottom-right") {
    c.right = c.bottom = true;
  } else {
    return error("bad_params: corner '" + name + "' (top-left|top-right|bottom-left|bottom-right)");
  }
  // Only the colour is used, so the thickness passed is irrelevant. Going through this reader
  // gives the 0xFF6A00 default.
  c.color = read_color_thickness(params, 0).color;
  c.size = read_size(param(params, "size"), 36, 12, 200);
  auto given = given_display(params);
  if (!given) return error(given.error());
  if (*given) {
    c.display = **given;
  } else {
    auto primary = primary_display(ctx, "no display");
    if (!primary) return error(primary.error());
    c.display = *primary;
  }
  c.captures_visible = read_flag(params, "captureVisible");
  return acked(ctx, std::move(c), shown_true());
}

HostResult show_input_cue(const Json& params, HostContext& ctx) {
  ShowInputCue c;
  for (const char* key : {"x", "y"}) {
    const Json* v = param(params, key);
    std::optional<int32_t> n = v ? read_coordinate(*v) : std::nullopt;
    if (!n) return error(std::string("bad_params: missing numeric '") + key + "'");
    (key[0] == 'x' ? c.x : c.y) = *n;
  }
  const Json* kind = param(params, "kind");
  const std::string k = (kind && kind->is_string()) ? kind->get<std::string>() : "click";
  if (k == "click") {
    c.kind = CueKind::kClick;
  } else if (k == "move") {
    c.kind = CueKind::kMove;
  } else if (k == "down") {
    c.kind = CueKind::kDown;
  } else if (k == "up") {
    c.kind = CueKind::kUp;
  } else if (k == "type") {
    c.kind = CueKind::kType;
  } else {
    return error("bad_params: unknown cue kind '" + k + "' (click | move | down | up)");
  }
  c.color = read_color_thickness(params, 0).color;
  // A fractional radius such as 40.5 gives the default 30, while the corner marker's size accepts
  // fractions.
  c.radius = int32_t(read_level(param(params, "radius"), 30, 8, 120));
  c.captures_visible = read_flag(params, "captureVisible");
  return acked(ctx, std::move(c), shown_true());
}

// The handlers read a parameter value that is not an object as no parameters at all.
template <HostResult (*F)(const Json&, HostContext&)>
HostResult with_keys(const Json& params, HostContext& ctx) {
  // Static so that the reference handed to the handler needs no new object per call.
  static const Json kNoKeys = Json::object();
  return F(params.is_object() ? params : kNoKeys, ctx);
}

// Parameters are ignored entirely, so malformed ones cannot make a hide fail.
template <class Hide>
HostResult hide_method(const Json&, HostContext& ctx) {
  return hide(ctx, Hide{});
}

// Handlers that read parameters must be wrapped in with_keys, since they rely on receiving an
// object. Both functions below use this table, so one entry here serves both.
constexpr HostMethod kMethods[] = {
    {"show_display_border", with_keys<show_display_border>},
    {"hide_display_border", hide_method<HideDisplayBorder>},
    {"show_banner", with_keys<show_banner>},
    {"hide_banner", hide_method<HideBanner>},
    {"select_region", with_keys<select_region>},
    {"show_match_marks", with_keys<show_match_marks>},
    {"show_search_area", with_keys<show_search_area>},
    {"show_corner_marker", with_keys<show_corner_marker>},
    {"hide_corner_marker", hide_method<HideCornerMarker>},
    {"show_input_cue", with_keys<show_input_cue>},
};

}  // namespace
}  // namespace border

HostMethods overlays_methods() { return border::kMethods; }

HostResult overlay_dispatch(std::string_view method, const Json& params) {
  return answer_from(border::kMethods, method, params);
}

}  // namespace qel
