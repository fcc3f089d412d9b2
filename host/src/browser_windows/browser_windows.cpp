// Browser windows (find, focus, place, describe), the running browsers, and the permission
// methods, which on this platform have nothing to grant.
#include "host/browser_windows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "browser_windows_internal.h"
#include "host/browser_recognition.h"
#include "host/modules.h"
#include "host/params.h"
#include "platform/displays.h"
#include "platform/saturate.h"

namespace qel {
namespace {

using platform::WindowId;
using platform::WindowRect;

// Only A to Z change, whatever the locale, so the bytes of a UTF-8 name stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The browser names listed by get_running_browsers: the executables of the system the program
// was first written for, and their counterparts here (without the Firefox forks).
constexpr std::array<std::string_view, 24> kRunningBrowserNames = {"brave.exe",
                                                                   "opera.exe",
                                                                   "chrome.exe",
                                                                   "msedge.exe",
                                                                   "firefox.exe",
                                                                   "vivaldi.exe",
                                                                   "opera_gx.exe",
                                                                   "chromium.exe",
                                                                   "brave",
                                                                   "brave-browser",
                                                                   "opera",
                                                                   "chrome",
                                                                   "google-chrome",
                                                                   "google-chrome-stable",
                                                                   "msedge",
                                                                   "microsoft-edge",
                                                                   "firefox",
                                                                   "firefox-esr",
                                                                   "firefox-bin",
                                                                   "vivaldi",
                                                                   "vivaldi-bin",
                                                                   "chromium",
                                                                   "chromium-browser",
                                                                   "opera_gx"};

// Window and frame rectangles travel in virtual-screen coordinates; the window facility speaks
// root coordinates.
struct Offset {
  int32_t x = 0, y = 0;
};
// The root position of the primary display's origin: subtracted from what the window facility
// reports, added to what callers ask for. Without a mapping it is zero and root coordinates pass
// through unchanged.
Offset root_offset() {
  auto m = platform::read_screen_mapping();
  if (!m) return {};
  return {m->primary_root_x, m->primary_root_y};
}

// With the primary display at root x 1920, a window at root x 2020 is answered as x 100. Sizes
// need no conversion.
Json rect_answer(const WindowRect& r, Offset o) {
  return Json{{"height", r.height}, {"width", r.width}, {"x", r.x - o.x}, {"y", r.y - o.y}};
}

// Halves away from zero.
int32_t saturate(double v) { return saturate_cast<int32_t>(std::round(v)); }

// A value of another type counts as not given rather than as an error: a width of "800" in quotes
// leaves the width as it is.
std::optional<double> number_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Both tests are needed: other programs carry browser window classes, and a browser's process also
// owns windows that are not browser windows.
bool is_browser_window(HostContext& ctx, WindowId w) {
  return is_browser_window_class(ctx.windows->class_name(w)) &&
         is_browser_exe_path(ctx.processes->exe_path(static_cast<pid_t>(ctx.windows->pid(w))));
}

// The foreground window and whether it is a browser window.
std::pair<bool, std::optional<WindowId>> foreground_browser(HostContext& ctx) {
  // The window is returned even when it is no browser's, so callers must look at the flag before
  // using it.
  auto fg = ctx.windows->foreground();
  if (!fg) return {false, std::nullopt};
  return {is_browser_window(ctx, *fg), fg};
}

// Activation is only a request to the window manager, so the result is polled: 25 looks with 10 ms
// between them, about a quarter of a second before giving up.
bool wait_for_foreground(HostContext& ctx, WindowId w) {
  for (int i = 0; i < 25; ++i) {
    if (ctx.windows->foreground() == w) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Json running_browsers(HostContext& ctx) {
  Json out = Json::array();
  auto snap = ctx.processes->snapshot();
  // A process list that cannot be read gives an empty array, not an error.
  if (!snap) return out;
  std::set<std::string> seen;
  for (const auto& p : *snap) {
    // Lower-cased before both the lookup and the duplicate check, so "Chrome" and "chrome" make
    // one entry, which carries the pid and path of whichever came first. browser_family also
    // relies on the lower case.
    std::string exe = ascii_lower(p.exe_name);
    if (std::find(kRunningBrowserNames.begin(), kRunningBrowserNames.end(), exe) ==
        kRunningBrowserNames.end()) {
      continue;
    }
    if (!seen.insert(exe).second) continue;  // the first process of each name wins
    out.push_back(Json{{"exe", exe},
                       {"family", browser_family(exe)},
                       {"path", p.exe_path},
                       {"pid", static_cast<int64_t>(p.pid)}});
  }
  return out;
}

// Finding no window is answered as not focused, not as an error. The results of restore and
// activate are ignored because only the foreground window seen afterwards decides the answer; with
// both waits the call can block for about half a second.
HostResult focus_browser(HostContext& ctx) {
  auto w = find_browser_window(ctx);
  if (!w) return Json{{"focused", false}};
  if (ctx.windows->is_minimized(*w)) (void)ctx.windows->restore(*w);
  (void)ctx.windows->activate(*w);
  if (wait_for_foreground(ctx, *w)) return Json{{"focused", true}};
  // A second request: window managers may drop an activation that arrives while another
  // window is being mapped or raised.
  (void)ctx.windows->activate(*w);
  return Json{{"focused", wait_for_foreground(ctx, *w)}};
}

HostResult foreground_window_answer(HostContext& ctx) {
  auto w = ctx.windows->foreground();
  if (!w) return Json(nullptr);
  std::string title = ctx.windows->title(*w);
  // At most 511 characters, as the title buffer of the original interface allowed.
  size_t chars = 0, cut = 0;
  // Counts characters by their lead bytes and cuts only after the last one's continuation bytes,
  // so the title stays valid UTF-8. For 600 two-byte characters the 511th starts at byte 1020, and
  // the cut falls at 1022.
  for (; cut < title.size() && chars < 511; ++cut) {
    if ((static_cast<unsigned char>(title[cut]) & 0xC0) != 0x80) ++chars;
    if (chars == 511) {
      ++cut;
      while (cut < title.size() && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) ++cut;
      break;
    }
  }
  title.resize(std::min(cut, title.size()));
  // If the rectangle cannot be read, place and size stay zero and the rest of the answer is still
  // given.
  WindowRect r{};
  if (auto got = ctx.windows->window_rect(*w)) {
    Offset o = root_offset();
    r = {got->x - o.x, got->y - o.y, got->width, got->height};
  }
  return Json{{"class", ctx.windows->class_name(*w)},
              {"height", r.height},
              {"hwnd", static_cast<uint64_t>(*w)},
              {"pid", ctx.windows->pid(*w)},
              {"title", title},
              {"width", r.width},
              {"x", r.x},
              {"y", r.y}};
}

// With `frame` the rectangle includes the window manager's decoration, otherwise it is the client
// area alone. No browser in front and an unreadable rectangle both answer null.
HostResult active_browser_rect(HostContext& ctx, bool frame) {
  auto [is_browser, w] = foreground_browser(ctx);
  if (!is_browser || !w) return Json(nullptr);
  auto r = frame ? ctx.windows->frame_bounds(*w) : ctx.windows->window_rect(*w);
  if (!r) return Json(nullptr);
  return rect_answer(*r, root_offset());
}

// Places the visible frame, while move_resize takes the client area. So the steps must keep their
// order: bring the window to its normal state, let it settle, measure the margins, move, then read
// back where it went. Sides that are not given keep their current values.
HostResult set_browser_window_rect(HostContext& ctx, const Json& params) {
  auto x = number_param(params, "x"), y = number_param(params, "y");
  auto width = number_param(params, "width"), height = number_param(params, "height");
  auto [is_browser, fg] = foreground_browser(ctx);
  // A browser window in front is preferred, even if another browser started this process; only
  // without one does the search decide.
  std::optional<WindowId> w = is_browser ? fg : find_browser_window(ctx);
  if (!w) return error("no_browser_window: no browser window found (Chrome, Edge, Firefox, Brave)");
  // Must come before measuring: the rectangle of a maximized or minimized window is not the one to
  // keep for sides the caller left out.
  if (ctx.windows->is_minimized(*w) || ctx.windows->is_maximized(*w))
    (void)ctx.windows->restore(*w);
  // A window restored just before (by focus_browser, the user or the browser itself) may still be
  // gliding into place: its place now is none to keep.
  ctx.windows->wait_until_settled(*w);

  auto client = ctx.windows->window_rect(*w);
  if (!client) return error("window_failed: " + client.error());
  // Margins between the client area and the visible frame (negative: the frame is larger).
  WindowRect cur = *client;
  // Example: a client area at 110,220 of 800x600 in a frame at 100,200 of 815x627 gives ml -10, mt
  // -20, mr -5 and mb -7. If the frame cannot be read, the margins stay zero and the client area
  // is placed itself.
  int32_t ml = 0, mt = 0, mr = 0, mb = 0;
  if (auto f = ctx.windows->frame_bounds(*w)) {
    ml = f->x - client->x;
    mt = f->y - client->y;
    mr = (client->x + client->width) - (f->x + f->width);
    mb = (client->y + client->height) - (f->y + f->height);
    cur = *f;
  }
  Offset o = root_offset();
  // A given coordinate is shifted to root coordinates; cur is in them already and must not be
  // shifted again. The sum is made in 64 bits because a saturated value plus the offset can exceed
  // 32.
  int64_t left = x ? int64_t(saturate(*x)) + o.x : cur.x;
  int64_t top = y ? int64_t(saturate(*y)) + o.y : cur.y;
  // The minimum of 100 holds for the frame, kept sizes included, so the client area may end up
  // smaller.
  int64_t wd = std::max<int64_t>(width ? saturate(*width) : cur.width, 100);
  int64_t ht = std::max<int64_t>(height ? saturate(*height) : cur.height, 100);
  auto clamp32 = [](int64_t v) { return saturate_cast<int32_t>(v); };
  // With the margins of the example above, a frame wanted at 0,0 of 100x300 becomes a client area
  // at 10,20 of 85x273.
  WindowRect target{clamp32(left - ml), clamp32(top - mt), clamp32(wd + ml + mr),
                    clamp32(ht + mt + mb)};
  if (auto m = ctx.windows->move_resize(*w, target); !m)
    return error("window_failed: " + m.error());
  // Read back because a window manager may alter the request: the caller learns the actual place.
  // The client area stands in if the frame cannot be read.
  auto after = ctx.windows->frame_bounds(*w);
  if (!after) after = ctx.windows->window_rect(*w);
  if (!after) return error("window_failed: " + after.error());
  return rect_answer(*after, o);
}

// Only the presence of a string is checked, not its value: "camera" passes and is handed back as
// it came.
HostResult kind_check(const Json& params) {
  const Json* kind = param(params, "kind");
  if (!kind || !kind->is_string()) {
    return error("bad_params: missing 'kind' (accessibility | screenRecording)");
  }
  return *kind;
}

}  // namespace

std::string browser_family(std::string_view id) {
  static const std::pair<const char*, std::vector<std::string_view>> kFamilies[] = {
      {"chrome",
       {"chrome", "chrome.exe", "google-chrome", "google-chrome-beta", "google-chrome-stable",
        "google-chrome-unstable", "com.google.chrome"}},
      {"edge", {"msedge", "msedge.exe", "microsoft-edge", "com.microsoft.edgemac"}},
      {"firefox", {"firefox", "firefox.exe", "firefox-bin", "firefox-esr", "org.mozilla.firefox"}},
      {"brave", {"brave", "brave.exe", "brave-browser", "com.brave.browser"}},
      {"chromium", {"chromium", "chromium.exe", "chromium-browser", "org.chromium.chromium"}},
      {"opera", {"opera", "opera.exe", "opera_gx.exe", "com.operasoftware.opera"}},
      {"vivaldi", {"vivaldi", "vivaldi.exe", "vivaldi-bin", "com.vivaldi.vivaldi"}},
  };
  // The comparison is exact, so callers lower-case first: "Chrome" would give "other".
  for (const auto& [family, ids] : kFamilies) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return family;
  }
  return "other";
}

std::optional<WindowId> find_browser_window(HostContext& ctx) {
  // The browser that started this process (the native-messaging host's parent chain), if any.
  std::optional<pid_t> target;
  if (auto snap = ctx.processes->snapshot()) {
    // Climbs from this process to its parents until one is named like a browser. With host 10
    // started by chrome 9, the second step sets target to 9. The walk ends at pid 0, at a parent
    // missing from the snapshot, after 64 steps, or when a pid repeats, as with 5 and 6 naming
    // each other as parent.
    pid_t self = ctx.self_pid;
    pid_t cur = self;
    std::set<pid_t> visited;
    for (int i = 0; i < 64 && cur != 0 && visited.insert(cur).second; ++i) {
      auto it = std::find_if(snap->begin(), snap->end(),
                             [cur](const platform::ProcessEntry& e) { return e.pid == cur; });
      if (it == snap->end()) break;
      // This process itself never counts as the launching browser, whatever its executable is
      // called.
      if (cur != self && is_browser_exe_name(it->exe_name)) {
        target = cur;
        break;
      }
      cur = it->ppid;
    }
  }
  std::optional<WindowId> fallback;
  // The first match in this order is the topmost. A fallback does not end the loop, since the
  // launching browser's window may lie further down.
  for (WindowId w : ctx.windows->top_level_windows()) {
    if (!ctx.windows->is_visible(w) || !is_browser_window_class(ctx.windows->class_name(w)))
      continue;
    uint32_t pid = ctx.windows->pid(w);
    if (target && pid == static_cast<uint32_t>(*target)) return w;
    // Tested only until a fallback is found, which spares looking up the executable of every later
    // window.
    if (!fallback && is_browser_exe_path(ctx.processes->exe_path(static_cast<pid_t>(pid)))) {
      fallback = w;
    }
  }
  // A launching browser without a visible window gives nothing, even if another browser has one:
  // the fallback would make callers focus or move the wrong browser.
  if (target) return std::nullopt;
  return fallback;
}

namespace {

// The one list of this module's methods: browser_windows_methods hands it out and both dispatch
// functions search it, so a method added here is reachable through all three. The lambdas bring
// the functions above to one signature.
constexpr HostMethod kMethods[] = {
    {"focus_browser", [](const Json&, HostContext& ctx) { return focus_browser(ctx); }},
    {"get_running_browsers",
     [](const Json&, HostContext& ctx) { return HostResult(running_browsers(ctx)); }},
    {"get_foreground_window",
     [](const Json&, HostContext& ctx) { return foreground_window_answer(ctx); }},
    {"set_browser_window_rect",
     [](const Json& p, HostContext& ctx) { return set_browser_window_rect(ctx, p); }},
    {"get_active_browser_outer_rect",
     [](const Json&, HostContext& ctx) { return active_browser_rect(ctx, true); }},
    {"get_active_browser_window_rect",
     [](const Json&, HostContext& ctx) { return active_browser_rect(ctx, false); }},
    {"request_permission",
     [](const Json& p, HostContext&) {
       auto kind = kind_check(p);
       // The error about the missing kind goes back to the caller unchanged.
       if (!kind) return kind;
       return HostResult(Json{{"granted", true}, {"kind", *kind}});
     }},
    {"get_permission_status",
     [](const Json&, HostContext&) {
       return HostResult(Json{{"accessibility", true}, {"screenRecording", true}});
     }},
    {"open_permission_pane",
     [](const Json& p, HostContext&) {
       auto kind = kind_check(p);
       if (!kind) return kind;
       // False because no settings pane was opened.
       return HostResult(Json(false));
     }},
};

}  // namespace

HostMethods browser_windows_methods() { return kMethods; }

HostResult browser_window_dispatch_with(std::string_view method, const Json& params,
                                        HostContext& ctx) {
  // Names must match in case too: "focus_Browser" is answered with "Unknown method:
  // focus_Browser".
  return answer_from(kMethods, method, params, ctx);
}

HostResult browser_window_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
