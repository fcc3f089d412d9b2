// The screen waits of the script API: textSearch (qel.ocr.findText / findTexts) over the host's
// wait_for_text, and waitStill (qel.desktop.waitStill / waitChange) over wait_for_still.
#include <cmath>
#include <limits>

#include "script_ops/capture_option.h"
#include "script_ops/dispatcher.h"
#include "script_ops/finder_args.h"
#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "script_ops/wait_loop.h"
#include "host/settings.h"
#include "overlay/overlay_requests.h"
#include "shared/app_state.h"

namespace qel {

namespace {

// Both corners are converted and the size is their difference, so the rectangle is in points
// throughout. The centre comes from the unrounded corners and is rounded on its own: x 10 and
// width 31 give (10 + 41) / 2 = 25.5, reported as 26.
Json match_from_physical(const std::vector<AppDisplay>& displays, double px, double py, double pw,
                         double ph) {
  PointArg tl = physical_to_points(displays, px, py);
  PointArg br = physical_to_points(displays, px + pw, py + ph);
  auto r = [](double v) { return finite_or_null(round_half_away(v)); };
  return Json{{"rect",
               {{"left", r(tl.x)},
                {"top", r(tl.y)},
                {"width", r(br.x - tl.x)},
                {"height", r(br.y - tl.y)}}},
              {"x", r((tl.x + br.x) / 2)},
              {"y", r((tl.y + br.y) / 2)},
              {"scope", "desktop"},
              {"best", false}};
}

}  // namespace

// The host's text matches as script match objects, in the host's order, best false on all.
std::vector<Json> convert_text_matches(const std::vector<AppDisplay>& displays, const Json& items) {
  std::vector<Json> out;
  // The caller passes null when the answer has no matches. That, or anything else that is not an
  // array, yields an empty list instead of an error.
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    // An item with missing parts is kept, not dropped, so the output stays one to one with the
    // host's list.
    Json rect = item.is_object() && item.contains("rect") ? item["rect"] : Json(nullptr);
    Json m = match_from_physical(displays, number_or_zero(rect, "x"), number_or_zero(rect, "y"),
                                 number_or_zero(rect, "width"), number_or_zero(rect, "height"));
    m["text"] = item.is_object() && item.contains("text") ? item["text"] : Json(nullptr);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Checks the arguments, builds the host parameters, waits, then turns the answer into a JSON array
// of matches. The array is empty only when nothing was found and required is false.
BridgeResult op_text_search(EngineContext& ctx, const Json& args) {
  const auto mode = capture_option(args);
  AppState& state = *ctx.state;
  const Json* text_arg = arg_value(args, "text");
  // Text that is not a string counts as empty and gets the same refusal. The untrimmed form is
  // kept for messages: " Total " is searched as "Total" but quoted with its spaces.
  const std::string given = text_arg && text_arg->is_string() ? text_arg->get<std::string>() : "";
  const std::string text = trim_unicode_ws(given);
  if (text.empty())
    return error("qel.ocr.findText: needs the text to look for ('*' and '?' wildcards)");
  const Json* scope = arg_value(args, "scope");
  if (!scope || !scope->is_string() || scope->get<std::string>() != "desktop")
    return error(
        "qel.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  // Two layers: the outer one holds a parse error, the inner one is empty when no area was given.
  // Hence the tests on *area and the reads of **area below.
  auto area = parse_area_arg(arg_value(args, "area"), "qel.ocr.findText");
  if (!area) return error(area.error());

  double timeout = arg_number_or(args, "timeout", 10.0);
  // Zero is a valid timeout and goes out as 0 ms; only negative or non-finite values fall back to
  // 10 seconds.
  if (timeout < 0 || !std::isfinite(timeout)) timeout = 10.0;
  double interval = arg_number_or(args, "interval", 300.0);
  // Must come before the floor and the cast: NaN would pass the <= 50 test unchanged, and
  // converting it to uint64_t is undefined.
  if (!std::isfinite(interval)) interval = 300.0;
  if (interval <= 50) interval = 50.0;
  const Json* required_arg = arg_value(args, "required");
  // Only an explicit false turns this off; null, 0 or a missing value keeps the search required.
  const bool required = !(required_arg && required_arg->is_boolean() && !required_arg->get<bool>());
  const Json* cs = arg_value(args, "caseSensitive");
  const uint64_t timeout_ms = seconds_to_ms(timeout);
  Json params{{"text", text},
              {"timeoutMs", timeout_ms},
              {"intervalMs", uint64_t(std::trunc(interval))},
              {"caseSensitive", cs && cs->is_boolean() && cs->get<bool>()}};
  ocr_engine_args(args, params);

  // Placed after the last argument refusal, so a bad call returns without reaching the border or
  // the wait.
  show_border_once(ctx);
  // The same display list converts the area to physical pixels and, after the wait, the matches
  // back to points, so both directions use one layout.
  std::vector<AppDisplay> displays = ctx.state->display_list.get(ctx.state->host);
  if (*area) {
    params["searchArea"] = physical_json(points_rect_to_physical(displays, **area));
    if (animations_on(state)) overlay_show_search_area(area_points_json(**area));
  }
  const std::string label = "text '" + given + "'";
  // This program shows the running search in its own window (the wait's log line and status
  // line, the "Executing" lines of earlier searches): a wait that searches the window itself
  // (the host leaves the window out of every other search) must not find its own echo there.
  {
    // The enclosing braces release this lock before the wait starts; otherwise run_vars would stay
    // locked for as long as the search runs.
    auto vars = state.run_vars.lock();
    if (auto window = vars->find("!APP_WINDOW");
        window != vars->end() && window->second.is_object()) {
      params["ownWindow"] = window->second;
      // For Save the two echoes are "text 'Save'" and "Save' (up to". They must follow the wording
      // of the label and of the displayed lines if that changes.
      params["ownEchoes"] = Json::array({label, given + "' (up to"});
    }
  }
  // An error here is a failed wait and is returned even when required is false. A plain miss is a
  // normal answer with no matches.
  auto answer = wait_for_condition(kTextWait, state, label, params, timeout_ms, mode);
  if (!answer) return error(answer.error());
  std::vector<Json> matches = convert_text_matches(
      displays, answer->is_object() && answer->contains("matches") ? (*answer)["matches"] : Json());
  if (matches.empty() && required) {
    // The message rounds to whole seconds, halves away from zero, so a 2.5 s timeout reads as 3s
    // although 2500 ms were requested.
    return error("qel.ocr.findText('" + given + "'): nothing found within " +
                 shortest_number(round_half_away(timeout)) + "s on the screen" +
                 (*area ? " inside the given area" : ""));
  }
  // The host's first match is the best one. The check matters because front() on an empty vector
  // is undefined.
  if (!matches.empty()) matches.front()["best"] = true;
  stamp_capture_result(matches, *answer, state);
  if (!matches.empty() && animations_on(state)) {
    // Reads the rectangles before the loop below moves the matches out.
    std::vector<OverlayAreaF> rects;
    for (const auto& m : matches) {
      const Json& r = m["rect"];
      rects.push_back(OverlayAreaF{number_or_zero(r, "left"), number_or_zero(r, "top"),
                                   number_or_zero(r, "width"), number_or_zero(r, "height")});
    }
    overlay_show_match_marks(rects, "#D4A017", 1500);
  }
  Json list = Json::array();
  for (auto& m : matches) list.push_back(std::move(m));
  return list;
}

// Serves both waits. Success gives waitedMs; a timeout gives an error, or timedOut with waitedMs
// when required is false.
BridgeResult op_wait_still(EngineContext& ctx, const Json& args) {
  AppState& state = *ctx.state;
  // Area errors name waitStill in both modes, since until is read only afterwards.
  auto area = parse_area_arg(arg_value(args, "area"), "qel.desktop.waitStill");
  if (!area) return error(area.error());
  if (!*area)
    return error(
        "qel.desktop.waitStill: pass the area to watch — {x, y, width, height} in screen px");
  const Json* until_arg = arg_value(args, "until");
  const bool change =
      until_arg && until_arg->is_string() && until_arg->get<std::string>() == "change";
  const char* api = change ? "qel.desktop.waitChange" : "qel.desktop.waitStill";

  const Json* timeout_arg = arg_value(args, "timeout");
  double timeout = timeout_arg && timeout_arg->is_number() ? timeout_arg->get<double>() : 15.0;
  // Unlike the text search, zero is not accepted here and becomes 15 seconds. The negated
  // comparison also catches NaN.
  if (!(timeout > 0) || !std::isfinite(timeout)) timeout = 15.0;
  double interval = arg_number_or(args, "interval", 20.0);
  if (!std::isfinite(interval) || interval <= 20) interval = 20.0;
  // The host gets at least 200 ms, while the timeout message keeps the caller's figure, such as
  // 0.1s.
  const uint64_t timeout_ms = std::max<uint64_t>(seconds_to_ms(timeout), 200);
  std::vector<AppDisplay> displays = ctx.state->display_list.get(ctx.state->host);
  Json params{{"area", physical_json(points_rect_to_physical(displays, **area))},
              {"until", change ? "change" : "still"},
              {"timeoutMs", timeout_ms},
              {"intervalMs", uint64_t(std::trunc(interval))}};
  // Rounded first, then raised to at least 100: 250.4 becomes 250 and 40 becomes 100. Without the
  // argument the key is left out.
  if (auto still = arg_number(args, "stillMs"))
    params["stillMs"] = int64_t(std::max(100.0, round_half_away(*still)));
  const Json* required_arg = arg_value(args, "required");
  const bool required = !(required_arg && required_arg->is_boolean() && !required_arg->get<bool>());

  show_border_once(ctx);
  if (animations_on(state)) overlay_show_search_area(area_points_json(**area));
  auto answer = wait_for_condition(kStillWait, state,
                                   change ? "the area to change" : "the area to hold still", params,
                                   timeout_ms);
  if (!answer) return error(answer.error());
  const char* flag = change ? "changed" : "stilled";
  // Only the flag of the chosen mode counts, and a missing or non-boolean flag means the wait
  // timed out.
  bool reached = answer->is_object() && answer->contains(flag) && (*answer)[flag].is_boolean() &&
                 (*answer)[flag].get<bool>();
  Json waited =
      answer->is_object() && answer->contains("elapsedMs") ? (*answer)["elapsedMs"] : Json(nullptr);
  if (reached) return Json{{"waitedMs", waited}};
  if (required) {
    return error(std::string(api) + ": the area " + (change ? "did not change" : "kept changing") +
                 " within " + shortest_number(timeout) + "s");
  }
  return Json{{"timedOut", true}, {"waitedMs", waited}};
}

}  // namespace

// The strings are the operation names given to dispatch_bridge_op, so renaming one breaks its
// callers.
QEL_BRIDGE_OPS(text_ops, {
                             {"textSearch", op_text_search},
                             {"waitStill", op_wait_still},
                         });

}  // namespace qel
