// Screen reading of macros: pixel colours, solid colour areas, image patterns from the files
// folder, and the stamp of the last screen read.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "script_ops/capture_option.h"
#include "script_ops/dispatcher.h"
#include "script_ops/files.h"
#include "script_ops/finder_args.h"
#include "script_ops/host_call.h"
#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "script_ops/wait_loop.h"
#include "host/image.h"
#include "overlay/overlay_requests.h"
#include "shared/app_state.h"
#include "host/hex_color.h"

namespace qel {

// Carries out the script ops that read a pixel area, search for a colour or a picture, and report
// the last screen read. Arguments are checked first; areas in screen points then become physical
// pixels through the display list, a single host call or wait does the screen work, and the answer
// is turned back into points. The searches hand the repeated looking to wait_for_condition and
// build match objects from the regions it returns. The state's last_capture ties the ops together:
// the three reading ops store a stamp there and the fourth only reads it.
std::vector<Json> convert_image_regions(const std::vector<AppDisplay>& displays,
                                        const Json& regions);

namespace {

// Only an explicit boolean false makes a miss acceptable; a missing value, null, 0 or the string
// "false" all leave the match required.
bool required_option(const Json& args) {
  const Json* r = arg_value(args, "required");
  return !(r && r->is_boolean() && !r->get<bool>());
}

bool scope_is_desktop(const Json& args) { return arg_string(args, "scope") == "desktop"; }

// Seconds to wait for a match. Negative and non-finite values fall back to 10, while 0 is kept as
// a real value.
double finder_timeout(const Json& args) {
  double t = arg_number_or(args, "timeout", 10.0);
  return (t < 0 || !std::isfinite(t)) ? 10.0 : t;
}

// Milliseconds between looks, fraction dropped: 20.9 becomes 20, and 5 with a floor of 15 becomes
// 15. The non-finite test comes first because NaN is not below the floor and would otherwise reach
// the integer cast.
uint64_t finder_interval(const Json& args, double fallback, double floor) {
  double i = arg_number_or(args, "interval", fallback);
  if (!std::isfinite(i)) i = fallback;
  if (i < floor) i = floor;
  return uint64_t(std::trunc(i));
}

// Each match must already have its "rect" entry, since the const lookup cannot add one. The
// rectangles are in screen points, as the match objects hold them.
std::vector<OverlayAreaF> collect_match_rects(const std::vector<Json>& matches) {
  std::vector<OverlayAreaF> rects;
  for (const auto& m : matches) {
    const Json& r = m["rect"];
    rects.push_back(OverlayAreaF{number_or_zero(r, "left"), number_or_zero(r, "top"),
                                 number_or_zero(r, "width"), number_or_zero(r, "height")});
  }
  return rects;
}

// Moves the matches out, so the caller's vector holds only emptied values afterwards. Whatever
// still needs the rectangles, such as the drawn marks, has to run before this.
Json to_array(std::vector<Json>& matches) {
  Json list = Json::array();
  for (auto& m : matches) list.push_back(std::move(m));
  return list;
}

BridgeResult op_pixels(EngineContext& ctx, const Json& args) {
  const auto mode = capture_option(args);
  if (!scope_is_desktop(args))
    return error("qel.pixels: the desktop app only reads the SCREEN — pass {scope: 'desktop'}");
  // The result has two layers: an error for an area that cannot be used, and an empty optional
  // when none was given. The searches take the empty case as the whole screen; here an area is
  // mandatory.
  auto area = parse_area_arg(arg_value(args, "area"), "qel.pixels");
  if (!area) return error(area.error());
  if (!*area)
    return error(
        "qel.pixels: pass an area {x, y, width, height} in screen points (at most 16384 captured "
        "pixels)");
  const Area& a = **area;
  std::vector<AppDisplay> displays = ctx.state->display_list.get(ctx.state->host);
  // A single scale is reported for the area, taken at its centre: x 10 with width 128 looks up the
  // display at x 74.
  const double scale = display_scale_at(displays, a.x + a.width / 2, a.y + a.height / 2).scale;
  const Area physical = points_rect_to_physical(displays, a);
  show_border_once(ctx);
  auto answer = host_call(*ctx.state, "read_pixels", Json{{"area", physical_json(physical)}}, mode);
  if (!answer) return error(answer.error());
  CaptureStampValues stamp = capture_stamp(*answer);
  // Stored only once the host has answered, so a failed read leaves the previous stamp for
  // lastCapture.
  ctx.state->last_capture.set(LastCapture{stamp.capture_id, stamp.capture_time_ms});
  // The host's own corner is used when it gives one; otherwise the requested corner, still in
  // physical pixels, stands in for it.
  PointArg origin = physical_to_points(displays, arg_number_or(*answer, "x", physical.x),
                                       arg_number_or(*answer, "y", physical.y));
  const Json* w = arg_value(*answer, "width");
  const Json* h = arg_value(*answer, "height");
  // The colour list is moved, not copied: it is most of the answer.
  Json colors(nullptr);
  // The contains test keeps the lookup from adding an empty entry. Moving this one value leaves
  // the other entries in place, so w and h still point at valid values below.
  if (answer->is_object() && answer->contains("colors")) colors = std::move((*answer)["colors"]);
  // x and y are rounded points, but width and height pass through as the host gave them, in
  // captured pixels; scale is there to relate the two. A size the host left out becomes null.
  return Json{{"x", finite_or_null(round_half_away(origin.x))},
              {"y", finite_or_null(round_half_away(origin.y))},
              {"width", w ? *w : Json(nullptr)},
              {"height", h ? *h : Json(nullptr)},
              {"scale", scale},
              {"colors", std::move(colors)},
              {"captureId", stamp.capture_id},
              {"captureTimeMs", stamp.capture_time_ms},
              {"captureAgeMs", stamp.capture_age_ms}};
}

BridgeResult op_color_search(EngineContext& ctx, const Json& args) {
  const auto mode = capture_option(args);
  AppState& state = *ctx.state;
  const std::string given = arg_string(args, "color");
  // The digits without a leading '#', letter case kept. One '#' is put back for the host, so
  // '12ab9f' and '#12ab9f' are both sent as '#12ab9f'.
  const std::string hex(hex_color_digits(given));
  // The colour is tested before the scope, so a call with both wrong is told about the colour.
  if (!parse_hex_color(given))
    return error("qel.findColor: '" + given + "' is not a '#rrggbb' color");
  if (!scope_is_desktop(args))
    return error(
        "qel.findColors: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  // Rounded first, then limited: 2.5 becomes 3, 300 becomes 255 and -4 becomes 0. NaN compares
  // false with both limits and passes through clamp, which is why the finite test follows.
  double tolerance = std::clamp(round_half_away(arg_number_or(args, "tolerance", 0.0)), 0.0, 255.0);
  if (!std::isfinite(tolerance)) tolerance = 0;
  double min_w = arg_number_or(args, "minWidth", 3.0),
         min_h = arg_number_or(args, "minHeight", 3.0);
  // Written as a negated comparison so that NaN also ends up as 1.
  if (!(min_w >= 1)) min_w = 1;
  if (!(min_h >= 1)) min_h = 1;
  auto area = parse_area_arg(arg_value(args, "area"), "qel.findColor");
  if (!area) return error(area.error());
  const double timeout = finder_timeout(args);
  const uint64_t interval = finder_interval(args, 15.0, 15.0);
  const bool required = required_option(args);
  std::vector<AppDisplay> displays = ctx.state->display_list.get(ctx.state->host);
  // The minimum sizes need a scale before any region is known: that of the display under the
  // area's centre, or the primary display's when the whole screen is searched.
  const double scale =
      (*area ? display_at_center(displays, **area) : primary_display(displays)).scale;
  const uint64_t timeout_ms = seconds_to_ms(timeout);
  // The minimum sizes are given in points and sent in pixels, never below 1: 3 points at scale 1.5
  // make 4.5, sent as 5.
  Json params{{"color", "#" + hex},
              {"tolerance", int64_t(tolerance)},
              {"minWidth", int64_t(std::max(1.0, round_half_away(min_w * scale)))},
              {"minHeight", int64_t(std::max(1.0, round_half_away(min_h * scale)))},
              {"timeoutMs", timeout_ms},
              {"intervalMs", interval}};
  show_border_once(ctx);
  // Without an area the searchArea key stays absent from the host parameters.
  if (*area) {
    params["searchArea"] = physical_json(points_rect_to_physical(displays, **area));
    if (animations_on(state)) overlay_show_search_area(area_points_json(**area));
  }
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      wait_for_condition(kColorRegionsWait, state, "color #" + hex, params, timeout_ms, mode);
  if (!answer) return error(answer.error());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  // Only a search with no waiting time is measured, because a longer timeout makes a long call
  // normal.
  if (timeout_ms == 0 && took >= 151) {
    const Json* el = arg_value(*answer, "elapsedMs");
    append_run_log(state, "info",
                   "slow findColors: host call " + std::to_string(took) + " ms (" +
                       (el ? el->dump() : std::string("null")) + ")");
  }
  const Json* regions = arg_value(*answer, "regions");
  std::vector<Json> matches = convert_color_regions(displays, regions ? *regions : Json::array());
  // Runs before the test for a miss, so a required colour that is not found still updates the
  // state's last capture. The image search does these two steps the other way round.
  stamp_capture_result(matches, *answer, state);
  // The text quotes the minimum size as the script gave it, in points and unrounded, such as
  // 2.5x3.
  if (matches.empty() && required) {
    return error(
        "findColors('#" + hex + "'): nothing found within " +
        shortest_number(round_half_away(timeout)) + "s — no region of color #" + hex +
        (tolerance > 0 ? " (tolerance " + shortest_number(tolerance) + ")" : std::string()) +
        " of at least " + shortest_number(min_w) + "x" + shortest_number(min_h) +
        "px is on the screen" + (*area ? " inside the given area" : "") +
        ". findColor matches SOLID areas by pixel color; anti-aliased colors need {tolerance: "
        "10..60}.");
  }
  // The variable counts as set even with an empty value, and then no marks are drawn for colour
  // matches.
  const char* no_marks = std::getenv("QEL_NO_MARKS");
  if (!matches.empty() && animations_on(state) && no_marks == nullptr)
    overlay_show_match_marks(collect_match_rects(matches), "#E11D48", 600);
  return to_array(matches);
}

BridgeResult op_image_search(EngineContext& ctx, const Json& args) {
  const auto mode = capture_option(args);
  AppState& state = *ctx.state;
  const std::string name = arg_string(args, "image");
  if (!scope_is_desktop(args))
    return error(
        "qel.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  // The picture is read once, before the wait begins, so a file changed during the wait has no
  // effect on this search. The scope was tested earlier, so a call without it never touches the
  // file.
  auto bytes = read_files_file(name);
  if (!bytes)
    return error("qel.findImage: cannot read '" + name +
                 "' from the app's files folder: " + bytes.error());
  auto area = parse_area_arg(arg_value(args, "area"), "qel.findImage");
  if (!area) return error(area.error());
  const double timeout = finder_timeout(args);
  const bool required = required_option(args);
  double confidence = arg_number_or(args, "confidence", 0.8);
  // Non-finite values become the default before the clamp; finite ones are pulled into range, so 5
  // becomes 1.0 and 0 becomes 0.1.
  if (!std::isfinite(confidence)) confidence = 0.8;
  confidence = std::clamp(confidence, 0.1, 1.0);
  const bool size_variation = arg_bool(args, "sizeVariation", false);
  const uint64_t interval = finder_interval(args, 200.0, 50.0);
  Json options{{"minSimilarity", confidence}, {"allowSizeVariation", size_variation}};
  show_border_once(ctx);
  std::vector<AppDisplay> displays = ctx.state->display_list.get(ctx.state->host);
  if (*area) {
    // Both keys are set together, and neither is sent when the whole screen is searched.
    options["limitSearchArea"] = true;
    options["searchArea"] = physical_json(points_rect_to_physical(displays, **area));
    if (animations_on(state)) overlay_show_search_area(area_points_json(**area));
  }
  const uint64_t timeout_ms = seconds_to_ms(timeout);
  // JSON strings hold text, so the raw file bytes travel as base64. Nothing here decodes the
  // picture; that is left to the host.
  Json params{{"pattern", {{"data", base64_encode(std::string_view(*bytes))}}},
              {"options", options},
              {"timeoutMs", timeout_ms},
              {"intervalMs", interval}};
  auto answer =
      wait_for_condition(kImageWait, state, "image '" + name + "'", params, timeout_ms, mode);
  if (!answer) return error(answer.error());
  const Json* regions = arg_value(*answer, "regions");
  std::vector<Json> matches = convert_image_regions(displays, regions ? *regions : Json::array());
  // Leaves before the stamp is stored, so a required miss keeps the previous last capture.
  if (matches.empty() && required) {
    return error("qel.findImage('" + name +
                 "'): no match with confidence >= " + shortest_number(confidence) + " within " +
                 shortest_number(round_half_away(timeout)) + "s on the screen");
  }
  // With no matches there is no index and nothing is marked. Otherwise exactly one entry changes
  // from the false that convert_image_regions gave it.
  if (auto best = best_score_index(matches)) matches[*best]["best"] = true;
  stamp_capture_result(matches, *answer, state);
  if (!matches.empty() && animations_on(state))
    overlay_show_match_marks(collect_match_rects(matches), "#2F80ED", 1500);
  return to_array(matches);
}

BridgeResult op_last_capture(EngineContext& ctx, const Json&) {
  LastCapture last = ctx.state->last_capture.get();
  Json age = nullptr;
  // Without a numeric capture time the age stays null. Otherwise it is the milliseconds since that
  // time, to one decimal: 1234.56 becomes 1234.6.
  if (last.capture_time_ms.is_number()) {
    double a = std::round((epoch_millis() - last.capture_time_ms.get<double>()) * 10.0) / 10.0;
    age = finite_or_null(a);
  }
  return Json{{"captureAgeMs", age},
              {"captureId", last.capture_id},
              {"captureTimeMs", last.capture_time_ms}};
}

}  // namespace

// The host's image regions as script match objects, in the host's order, best false on all.
std::vector<Json> convert_image_regions(const std::vector<AppDisplay>& displays,
                                        const Json& regions) {
  std::vector<Json> out;
  if (!regions.is_array()) return out;
  for (const Json& item : regions) {
    const Json* mr = arg_value(item, "matchedRect");
    // A region without a usable rectangle is kept as an all-zero one, so the list has as many
    // entries as the host's.
    Json rect = mr && mr->is_object() ? *mr : Json::object();
    const double px = number_or_zero(rect, "x"), py = number_or_zero(rect, "y");
    const double pw = number_or_zero(rect, "width"), ph = number_or_zero(rect, "height");
    // Both corners are converted and the size is their difference. Sizes and centres come from the
    // unrounded corners: at scale 1, x 10 with width 5 gives a right edge of 15 and a centre of
    // 12.5, reported as 13.
    PointArg tl = physical_to_points(displays, px, py);
    PointArg br = physical_to_points(displays, px + pw, py + ph);
    auto r = [](double v) { return finite_or_null(round_half_away(v)); };
    const Json* score = arg_value(item, "score");
    out.push_back(Json{{"rect",
                        {{"left", r(tl.x)},
                         {"top", r(tl.y)},
                         {"width", r(br.x - tl.x)},
                         {"height", r(br.y - tl.y)}}},
                       {"x", r((tl.x + br.x) / 2)},
                       {"y", r((tl.y + br.y) / 2)},
                       {"scope", "desktop"},
                       {"best", false},
                       {"score", score ? *score : Json(nullptr)}});
  }
  return out;
}

// Binds the names that scripts' calls arrive under to the functions above. A name must not be
// registered by another op file too.
QEL_BRIDGE_OPS(screen_ops, {
                               {"pixels", op_pixels},
                               {"colorSearch", op_color_search},
                               {"imageSearch", op_image_search},
                               {"lastCapture", op_last_capture},
                           });

}  // namespace qel
