// The browser window (position, size, focus), the app's own window, and opening addresses.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "script_ops/dispatcher.h"
#include "script_ops/files.h"
#include "script_ops/host_call.h"
#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "platform/process.h"
#include "platform/windows.h"
#include "qel/version.h"
#include "shared/app_state.h"

namespace qel {

namespace {

// The browser window's height over its page viewport (tab strip, address bar, frame), in points.
constexpr double kFrameAllowance = 87.0;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A missing key, or an obj that is not an object, gives null, so the windowRect reply keeps all
// its fields whatever the host leaves out.
Json key_or_null(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
}

BridgeResult op_window_rect(EngineContext& ctx, const Json&) {
  auto answer = host_call(*ctx.state, "get_active_browser_outer_rect", Json::object());
  if (!answer) return error(answer.error());
  if (answer->is_null())
    return error(
        "qel.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?");
  return Json{{"x", key_or_null(*answer, "x")},
              {"y", key_or_null(*answer, "y")},
              {"width", key_or_null(*answer, "width")},
              {"height", key_or_null(*answer, "height")},
              {"source", "host"},
              {"viewport", nullptr}};
}

// Sends x and y without a size and returns the host's own answer, while op_window_resize sends a
// size without a position through the same host method.
BridgeResult op_window_move(EngineContext& ctx, const Json& args) {
  auto point = parse_point_arg(args, "qel.window.move");
  if (!point) return error(point.error());
  auto answer =
      host_call(*ctx.state, "set_browser_window_rect", Json{{"x", point->x}, {"y", point->y}});
  if (!answer) return error(answer.error());
  pause_ms(150);
  return *answer;
}

// The script's height is that of the page viewport and the host's that of the whole window, so the
// allowance is added on the way out and taken off on the way back. With height 600 the host is
// asked for 687, and an answer of 687 gives 600 again.
BridgeResult op_window_resize(EngineContext& ctx, const Json& args) {
  const double width = arg_number_or(args, "width", 1000.0);
  const auto h = arg_number(args, "height");
  // The 787 is a 700 point viewport plus the 87 of kFrameAllowance, written out: a change to the
  // allowance needs the same change here, or the default viewport shifts.
  const double window_height = h ? *h + kFrameAllowance : 787.0;
  auto answer = host_call(*ctx.state, "set_browser_window_rect",
                          Json{{"width", width}, {"height", window_height}});
  if (!answer) return error(answer.error());
  pause_ms(150);
  // The host's figures win over the requested ones, as the window may not have taken the size
  // asked for; a figure missing from the answer falls back to the request.
  return Json{{"width", arg_number_or(*answer, "width", width)},
              {"height", arg_number_or(*answer, "height", window_height) - kFrameAllowance}};
}

BridgeResult op_window_focus(EngineContext& ctx, const Json&) {
  auto answer = host_call(*ctx.state, "focus_browser", Json::object());
  if (!answer) return error(answer.error());
  if (arg_bool(*answer, "focused", false)) {
    pause_ms(150);
    return Json{{"focused", true}};
  }
  const Json* reason = arg_value(*answer, "reason");
  std::string why = reason && reason->is_string() ? " (" + reason->get<std::string>() + ")" : "";
  return error("qel.window.focus: no browser window could be brought to the front" + why);
}

BridgeResult op_window_minimize(EngineContext&, const Json&) {
  return error("qel.window.minimize: not supported in the desktop app");
}

// Whether a top-level window with exactly the main window's title is the foreground window
// within 1.5 s.
bool find_window_by_title(platform::Windows& windows) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The title is read before the clock, so a window already in front is reported without a
    // pause. Having no foreground window at one moment just means another round.
    if (auto fg = windows.foreground()) {
      if (windows.title(*fg) == kWindowTitle) return true;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1499)) return false;
    pause_ms(30);
  }
}

// Raising the window is only a request to the desktop, so success is reported after the foreground
// title has been seen to match. The local shared_ptr keeps the context alive until the op returns.
BridgeResult op_app_focus(EngineContext& ctx, const Json&) {
  std::shared_ptr<GuiContext> gui = ctx.state->gui_context.get();
  if (!gui) return error("qel.app.focus: no app window (native-host role)");
  gui->raise_window();
  gui->request_repaint();
  if (find_window_by_title(*ctx.state->windows)) return Json{{"focused", true}};
  return error("qel.app.focus: the app window did not come to the front");
}

// Starts the preferred browser with the address as its only argument, else xdg-open, each with an
// argv (no shell). An address starting with "-" would be read as an option by either program
// (xdg-open refuses even "--"), so it is refused before any program starts.
Result<std::string> open_in_browser(const std::string& url, const std::optional<Json>& preferred,
                                    platform::Processes& procs) {
  if (!url.empty() && url[0] == '-') {
    return error("qel.run('open', '" + url + "'): an address cannot start with '-'");
  }
  // No preferred browser and one with an empty path both lead to xdg-open.
  const std::string path = preferred ? arg_string(*preferred, "path") : "";
  platform::SpawnRequest req;
  req.new_session = true;
  if (!path.empty()) {
    req.argv = {path, url};
    // A preferred browser that does not start ends in an error; xdg-open is not tried after it.
    auto started = procs.start_detached(req);
    if (!started.ok())
      return error(path + ": " + started.error.call + ": " + std::strerror(started.error.err));
    auto family = browser_family(*preferred);
    return "in " + (family ? *family : std::string("the running browser"));
  }
  req.argv = {"xdg-open", url};
  auto started = procs.start_detached(req);
  if (!started.ok())
    return error("xdg-open failed (" + started.error.call + ": " +
                 std::strerror(started.error.err) + ")");
  return std::string("via the default browser");
}

// Works for both open and run. An internal browser page is typed into the address bar of the
// preferred running browser; other addresses, and internal ones when there is no such browser, go
// through open_in_browser. Success gives the script null, and the log line tells which way was
// taken.
BridgeResult open_address(EngineContext& ctx, const std::string& cmd, const std::string& address) {
  if (cmd != "open") {
    return error(
        "qel.run('" + cmd +
        "'): the desktop app has no browser-side commands — only qel.run('open', url) and the "
        "desktop tier (qel.desktop.*, qel.findColors/findImage/ocr with scope 'desktop')");
  }
  AppState& state = *ctx.state;
  auto preferred = preferred_running_browser(*ctx.state);
  const bool internal = address.starts_with("chrome://") || address.starts_with("edge://") ||
                        address.starts_with("brave://") || address.starts_with("about:");
  if (internal && preferred) {
    auto focus = host_call(*ctx.state, "focus_browser", Json::object());
    if (!focus) return error(focus.error());
    // Keystrokes go to whatever window has the focus, so without this test the address and Enter
    // could land in another program.
    if (!arg_bool(*focus, "focused", false))
      return error("qel.run('open', '" + address +
                   "'): the browser window could not be brought to the front to type the address");
    pause_ms(200);
    // Ctrl+L moves the focus to the address bar and selects its text, so what is typed next
    // replaces the old address.
    auto l = desktop_send_text(state, Json{{"text", "${KEY_CTRL+KEY_L}"}});
    if (!l) return error(l.error());
    pause_ms(120);
    auto typed = desktop_send_text(state, Json{{"text", address + "${KEY_ENTER}"}});
    if (!typed) return error(typed.error());
    auto family = browser_family(*preferred);
    append_run_log(state, "info",
                   "open: " + address + " (typed into the address bar of " +
                       (family ? *family : std::string("the browser")) + ")");
    pause_ms(800);
    return Json(nullptr);
  }
  auto how = open_in_browser(address, preferred, *state.processes);
  if (!how) return error(how.error());
  append_run_log(state, "info", "open: " + address + " (" + *how + ")");
  pause_ms(800);
  return Json(nullptr);
}

BridgeResult op_open(EngineContext& ctx, const Json& args) {
  return open_address(ctx, "open", arg_string(args, "url"));
}

// A cmd other than exactly "open" is refused in open_address before a browser is looked for.
BridgeResult op_run(EngineContext& ctx, const Json& args) {
  return open_address(ctx, arg_string(args, "cmd"), arg_string(args, "target"));
}

}  // namespace

// The op functions have internal linkage, so this table is the only way to reach them; a new op
// needs its entry here.
QEL_BRIDGE_OPS(window_ops, {
                               {"windowRect", op_window_rect},
                               {"windowMove", op_window_move},
                               {"windowResize", op_window_resize},
                               {"windowFocus", op_window_focus},
                               {"windowMinimize", op_window_minimize},
                               {"appFocus", op_app_focus},
                               {"open", op_open},
                               {"run", op_run},
                           });

}  // namespace qel
