#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "browser_windows_internal.h"
#include "host/browser_windows.h"
#include "platform/windows.h"
#include "tests/support/posing_browser.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using platform::WindowId;
using platform::WindowRect;

// ---------------------------------------------------------------------------------------------
// Rules over stand-in facilities

struct FakeWindow {
  std::string cls;
  uint32_t pid = 0;
  bool visible = true;
  WindowRect rect;
  WindowRect frame_margin;  // extents: x left, y top, width right, height bottom
};

FakeWindow win(std::string cls, uint32_t pid, WindowRect rect = {}, WindowRect margin = {}) {
  FakeWindow w;
  w.cls = std::move(cls);
  w.pid = pid;
  w.rect = rect;
  w.frame_margin = margin;
  return w;
}

test::ProbeOptions probe_opts(int x, int y, int width, int height, std::string title = "",
                              std::string cls = "") {
  test::ProbeOptions o;
  o.x = x;
  o.y = y;
  o.width = width;
  o.height = height;
  o.override_redirect = false;
  if (!title.empty()) o.title = title;
  if (!cls.empty()) o.wm_class = cls;
  return o;
}

class FakeWindows : public platform::Windows {
 public:
  std::map<WindowId, FakeWindow> wins;
  std::vector<WindowId> order;  // topmost first
  std::optional<WindowId> fg;
  std::vector<WindowRect> moves;
  std::optional<WindowId> foreground() override { return fg; }
  std::vector<WindowId> top_level_windows() override { return order; }
  bool is_visible(WindowId w) override { return wins[w].visible; }
  bool is_minimized(WindowId) override { return false; }
  bool is_maximized(WindowId) override { return false; }
  std::string class_name(WindowId w) override { return wins[w].cls; }
  std::string title(WindowId) override { return "t"; }
  uint32_t pid(WindowId w) override { return wins[w].pid; }
  Result<WindowRect> window_rect(WindowId w) override { return wins[w].rect; }
  Result<WindowRect> frame_bounds(WindowId w) override {
    auto& f = wins[w];
    auto m = f.frame_margin;
    return WindowRect{f.rect.x - m.x, f.rect.y - m.y, f.rect.width + m.x + m.width,
                      f.rect.height + m.y + m.height};
  }
  VoidResult restore(WindowId) override { return ok_status(); }
  void wait_until_settled(WindowId) override {}
  VoidResult activate(WindowId w) override {
    fg = w;
    return ok_status();
  }
  VoidResult move_resize(WindowId w, const WindowRect& r) override {
    moves.push_back(r);
    wins[w].rect = r;
    return ok_status();
  }
};

class FakeProcesses : public platform::Processes {
 public:
  std::vector<platform::ProcessEntry> procs;
  platform::SysResult<pid_t> start_detached(const platform::SpawnRequest&) override { return {}; }
  platform::SysResult<platform::CapturedRun> run_captured(const platform::SpawnRequest&,
                                                          size_t) override {
    return {};
  }
  std::optional<std::vector<platform::ProcessEntry>> snapshot() override { return procs; }
  std::string exe_path(pid_t pid) override {
    for (auto& p : procs) {
      if (p.pid == pid) return p.exe_path;
    }
    return "";
  }
};

// A context of the stand-ins, the search for the launching browser starting at `self`.
HostContext over(platform::Windows& w, platform::Processes& p, pid_t self) {
  HostContext ctx;
  ctx.windows = &w;
  ctx.processes = &p;
  ctx.self_pid = self;
  return ctx;
}

TEST(BrowserRules, ParentChainChoosesTheLaunchingBrowser) {
  FakeWindows w;
  FakeProcesses p;
  // 10 host <- 9 chrome (launcher); 20 firefox runs elsewhere; 30 an editor.
  p.procs = {{9, 1, "chrome", "/opt/google/chrome/chrome"},
             {10, 9, "qelvane", "/usr/bin/qelvane"},
             {20, 1, "firefox", "/usr/lib/firefox/firefox"},
             {30, 1, "code", "/usr/bin/code"}};
  w.wins = {{1, win("firefox", 20)}, {2, win("Google-chrome", 9)}, {3, win("Google-chrome", 30)}};
  w.order = {3, 1, 2};
  HostContext ctx = over(w, p, 10);
  EXPECT_EQ(find_browser_window(ctx), WindowId(2));

  // The launcher without a visible browser window: none, although another browser has one.
  w.wins[2].visible = false;
  EXPECT_EQ(find_browser_window(ctx), std::nullopt);
  EXPECT_EQ(*browser_window_dispatch_with("focus_browser", nullptr, ctx),
            (Json{{"focused", false}}));

  // Started from elsewhere: the first browser window of a browser process, topmost first; a
  // browser class owned by a non-browser (pid 30) does not count.
  HostContext other = over(w, p, 30);
  EXPECT_EQ(find_browser_window(other), WindowId(1));
  // A loop in the chain ends the walk.
  p.procs = {{5, 6, "sh", "/bin/sh"},
             {6, 5, "sh", "/bin/sh"},
             {20, 1, "firefox", "/usr/lib/firefox/firefox"}};
  HostContext loop = over(w, p, 5);
  EXPECT_EQ(find_browser_window(loop), WindowId(1));
}

TEST(BrowserRules, RunningBrowsersFirstOfEachNameWithFamilies) {
  FakeWindows w;
  FakeProcesses p;
  p.procs = {{3, 1, "Chrome", "/opt/chrome/Chrome"},    {4, 1, "chrome", "/opt/chrome/chrome"},
             {5, 1, "waterfox", "/opt/waterfox"},       {6, 1, "msedge", ""},
             {7, 1, "opera_gx.exe", "C:/opera_gx.exe"}, {8, 1, "bash", "/bin/bash"}};
  HostContext ctx = over(w, p, 1);
  EXPECT_EQ(*browser_window_dispatch_with("get_running_browsers", nullptr, ctx), Json::parse(R"([
      {"exe":"chrome","family":"chrome","path":"/opt/chrome/Chrome","pid":3},
      {"exe":"msedge","family":"edge","path":"","pid":6},
      {"exe":"opera_gx.exe","family":"opera","path":"C:/opera_gx.exe","pid":7}])"));
  EXPECT_EQ(browser_family("firefox-esr"), "firefox");
  EXPECT_EQ(browser_family("Chrome"), "other");
}

TEST(BrowserRules, PlacingAddressesTheVisibleFrame) {
  FakeWindows w;
  FakeProcesses p;
  p.procs = {{9, 1, "chrome", "/opt/chrome/chrome"}};
  w.wins = {{2, win("Google-chrome", 9, {110, 220, 800, 600}, {10, 20, 5, 7})}};
  w.order = {2};
  HostContext ctx = over(w, p, 1);
  struct Case {
    Json params;
    Json answer;
  } cases[] = {
      // Width below the minimum becomes 100; only x given keeps the rest.
      {{{"x", 0}, {"y", 0}, {"width", 50}, {"height", 300.4}},
       {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 300}}},
      {{{"x", 40.5}}, {{"x", 41}, {"y", 0}, {"width", 100}, {"height", 300}}},
      {{{"y", -2.5}, {"width", "800"}}, {{"x", 41}, {"y", -3}, {"width", 100}, {"height", 300}}},
      {Json::array({1}), {{"x", 41}, {"y", -3}, {"width", 100}, {"height", 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = browser_window_dispatch_with("set_browser_window_rect", c.params, ctx);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer);
  }
  // The client area sits inside the frame by the margins.
  EXPECT_EQ(w.moves.front(), (WindowRect{10, 20, 100 - 15, 300 - 27}));

  w.wins[2].visible = false;
  auto none = browser_window_dispatch_with("set_browser_window_rect", {{"x", 1}}, ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "no_browser_window: no browser window found (Chrome, Edge, Firefox, Brave)");
}

TEST(BrowserRules, PermissionsAreGranted) {
  FakeWindows w;
  FakeProcesses p;
  HostContext ctx = over(w, p, 1);
  EXPECT_EQ(*browser_window_dispatch_with("request_permission", {{"kind", "camera"}}, ctx),
            (Json{{"granted", true}, {"kind", "camera"}}));
  EXPECT_EQ(*browser_window_dispatch_with("open_permission_pane", {{"kind", "accessibility"}}, ctx),
            false);
  EXPECT_EQ(*browser_window_dispatch_with("get_permission_status", nullptr, ctx),
            (Json{{"accessibility", true}, {"screenRecording", true}}));
  for (const char* m : {"request_permission", "open_permission_pane"}) {
    for (const Json& params : {Json(), Json{{"kind", 1}}, Json::array({"kind"})}) {
      SCOPED_TRACE(std::string(m) + params.dump());
      auto r = browser_window_dispatch_with(m, params, ctx);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "bad_params: missing 'kind' (accessibility | screenRecording)");
    }
  }
  EXPECT_EQ(browser_window_dispatch_with("focus_Browser", nullptr, ctx).error(),
            "Unknown method: focus_Browser");
}

// ---------------------------------------------------------------------------------------------
// Against the X server

// A process whose executable is named like a browser, and a managed window that claims it.
Json call(std::string_view m, const Json& p = nullptr) {
  auto r = browser_window_dispatch(m, p);
  EXPECT_TRUE(r.ok()) << m << ": " << r.error();
  return r.ok() ? *r : Json("failed");
}

WindowRect client_rect(Window w) { return *platform::make_x11_windows()->window_rect(w); }

TEST(BrowserWindowsX11, FoundFocusedAndPlacedWithoutAWindowManager) {
  auto& disp = test::TestDisplay::shared();
  if (disp.options().window_manager) GTEST_SKIP() << "this display runs a window manager";
  test::PosingBrowser browser(disp, probe_opts(300, 200, 640, 480, "Posing \u00e9 browser"));
  test::ProbeWindow other(probe_opts(0, 0, 100, 100, "editor", "Gedit"));
  ASSERT_TRUE(other.focus());
  EXPECT_EQ(call("get_active_browser_window_rect"), nullptr);
  EXPECT_EQ(call("get_active_browser_outer_rect"), nullptr);
  EXPECT_EQ(call("get_foreground_window")["class"], "Gedit");

  // One entry for the name: ours, or another test's stand-in of the same name started earlier
  // (tests run side by side), so only its form is checked, not its pid.
  Json running = call("get_running_browsers");
  auto entry = std::find_if(running.begin(), running.end(),
                            [](const Json& e) { return e.value("exe", "") == "chrome"; });
  ASSERT_NE(entry, running.end()) << running.dump();
  EXPECT_EQ((*entry)["family"], "chrome");
  std::string path = (*entry)["path"];
  EXPECT_EQ(path.substr(path.size() >= 7 ? path.size() - 7 : 0), "/chrome") << path;
  EXPECT_TRUE((*entry)["pid"].is_number_integer());

  EXPECT_EQ(call("focus_browser"), (Json{{"focused", true}}));
  Json fg = call("get_foreground_window");
  EXPECT_EQ(fg, (Json{{"class", "Google-chrome"},
                      {"height", 480},
                      {"hwnd", browser.probe().id()},
                      {"pid", browser.pid()},
                      {"title", "Posing \u00e9 browser"},
                      {"width", 640},
                      {"x", 300},
                      {"y", 200}}));
  Json rect = {{"x", 300}, {"y", 200}, {"width", 640}, {"height", 480}};
  EXPECT_EQ(call("get_active_browser_window_rect"), rect);
  EXPECT_EQ(call("get_active_browser_outer_rect"), rect);  // nothing decorates it

  EXPECT_EQ(
      call("set_browser_window_rect", {{"x", 100}, {"y", 50}, {"width", 50}, {"height", 300}}),
      (Json{{"x", 100}, {"y", 50}, {"width", 100}, {"height", 300}}));
  EXPECT_EQ(client_rect(browser.probe().id()), (WindowRect{100, 50, 100, 300}));
  EXPECT_EQ(call("set_browser_window_rect", {{"x", 10.5}}),
            (Json{{"x", 11}, {"y", 50}, {"width", 100}, {"height", 300}}));
}

TEST(BrowserWindowsX11, FoundFocusedAndPlacedUnderAWindowManager) {
  test::DisplayOptions opts;
  opts.window_manager = true;
  auto& disp = test::TestDisplay::shared(opts);
  if (!disp.options().window_manager) GTEST_SKIP() << "this display runs no window manager";
  test::PosingBrowser browser(disp, probe_opts(300, 200, 640, 480, "Posing \u00e9 browser"));
  test::ProbeWindow other(probe_opts(50, 50, 300, 300, "editor", "Gedit"));
  const auto wins = platform::make_x11_windows();
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == other.id(); }));
  EXPECT_EQ(call("get_active_browser_outer_rect"), nullptr);

  // Minimised first: focusing restores it.
  {
    Display* d = XOpenDisplay(nullptr);
    XIconifyWindow(d, browser.probe().id(), DefaultScreen(d));
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_TRUE(test::wait_until([&] { return wins->is_minimized(browser.probe().id()); }));
  EXPECT_EQ(call("focus_browser"), (Json{{"focused", true}}));
  EXPECT_FALSE(wins->is_minimized(browser.probe().id()));
  Json fg = call("get_foreground_window");
  EXPECT_EQ(fg["class"], "Google-chrome");
  EXPECT_EQ(fg["hwnd"], browser.probe().id());
  EXPECT_EQ(fg["pid"], browser.pid());
  Json running = call("get_running_browsers");
  EXPECT_TRUE(std::any_of(running.begin(), running.end(), [](const Json& e) {
    return e.value("exe", "") == "chrome";
  })) << running.dump();

  Window id = browser.probe().id();
  auto frame = wins->frame_bounds(id);
  auto client = wins->window_rect(id);
  ASSERT_TRUE(frame.ok() && client.ok());
  EXPECT_GT(frame->height, client->height);  // the title bar
  EXPECT_EQ(
      call("get_active_browser_outer_rect"),
      (Json{{"x", frame->x}, {"y", frame->y}, {"width", frame->width}, {"height", frame->height}}));
  EXPECT_EQ(call("get_active_browser_window_rect"), (Json{{"x", client->x},
                                                          {"y", client->y},
                                                          {"width", client->width},
                                                          {"height", client->height}}));

  // The visible frame goes where it is asked; the client area sits inside it by the margins.
  int ml = client->x - frame->x, mt = client->y - frame->y;
  int mr = frame->x + frame->width - client->x - client->width;
  int mb = frame->y + frame->height - client->y - client->height;
  EXPECT_EQ(
      call("set_browser_window_rect", {{"x", 200}, {"y", 100}, {"width", 600}, {"height", 400}}),
      (Json{{"x", 200}, {"y", 100}, {"width", 600}, {"height", 400}}));
  EXPECT_EQ(client_rect(id), (WindowRect{200 + ml, 100 + mt, 600 - ml - mr, 400 - mt - mb}));
  EXPECT_EQ(call("set_browser_window_rect", {{"width", 20}, {"height", 20}}),
            (Json{{"x", 200}, {"y", 100}, {"width", 100}, {"height", 100}}));

  EXPECT_TRUE(other.focus());
  EXPECT_TRUE(test::wait_until([&] { return wins->foreground() == other.id(); }));
  // Not in front: the window is found by search and still placed.
  EXPECT_EQ(call("set_browser_window_rect", {{"x", 400}}),
            (Json{{"x", 400}, {"y", 100}, {"width", 100}, {"height", 100}}));
  EXPECT_EQ(call("get_active_browser_window_rect"), nullptr);
}

// openbox as a desktop runs it animates iconify and restore: for a while after the window is
// shown again its frame glides in from the bottom of the screen, smaller than the window. A
// window minimised before the call, or restored by someone else just before it, must still end up
// where it was asked, and stay there.
TEST(BrowserWindowsX11, PlacedFromMinimisedWhileTheWindowManagerAnimates) {
  test::DisplayOptions opts;
  opts.window_manager = true;
  opts.wm_defaults = true;
  auto& disp = test::TestDisplay::shared(opts);
  if (!disp.options().wm_defaults) GTEST_SKIP() << "this display runs openbox's test configuration";
  test::PosingBrowser browser(disp, probe_opts(300, 200, 640, 480, "Posing browser"));
  const auto wins = platform::make_x11_windows();
  Window id = browser.probe().id();
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == id; }));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};
  // The frame window openbox drew around the client, as the server has it now.
  auto frame_now = [&] {
    Window root = 0, parent = 0, *kids = nullptr, cur = id;
    unsigned n = 0;
    for (;;) {
      if (!XQueryTree(d, cur, &root, &parent, &kids, &n)) return Json("gone");
      if (kids) XFree(kids);
      if (parent == root) break;
      cur = parent;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(d, cur, &a);
    return Json{{"x", a.x},
                {"y", a.y},
                {"width", a.width},
                {"height", a.height},
                {"shown", a.map_state == IsViewable}};
  };
  // Minimised, and the frame gone from the screen once its own animation has ended.
  auto iconify = [&] {
    XIconifyWindow(d, id, DefaultScreen(d));
    XSync(d, False);
    return test::wait_until(
        [&] { return wins->is_minimized(id) && frame_now()["shown"] == false; });
  };
  auto frame_of = [&] {
    auto f = wins->frame_bounds(id);
    return f.ok() ? Json{{"x", f->x}, {"y", f->y}, {"width", f->width}, {"height", f->height}}
                  : Json(f.error());
  };
  struct Case {
    bool restored_before;  // by the test, the call coming while the frame glides
    Json params;
    Json frame;
  } cases[] = {
      {false,
       {{"x", 200}, {"y", 100}, {"width", 600}, {"height", 400}},
       {{"x", 200}, {"y", 100}, {"width", 600}, {"height", 400}}},
      // Only the size: the window keeps the place it had before it was minimised.
      {false,
       {{"width", 500}, {"height", 300}},
       {{"x", 200}, {"y", 100}, {"width", 500}, {"height", 300}}},
      {true,
       {{"width", 700}, {"height", 450}},
       {{"x", 200}, {"y", 100}, {"width", 700}, {"height", 450}}},
      {true,
       {{"x", 900}, {"y", 500}, {"width", 640}, {"height", 400}},
       {{"x", 900}, {"y", 500}, {"width", 640}, {"height", 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump() + (c.restored_before ? " restored before" : ""));
    Json resting = frame_of();
    ASSERT_TRUE(iconify());
    if (c.restored_before) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = id;
      ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &ev);
      XSync(d, False);
      // The frame is on its way: shown, and not yet at the window's size.
      ASSERT_TRUE(test::wait_until([&] {
        Json f = frame_now();
        return !wins->is_minimized(id) && f.is_object() && f["width"] != resting["width"];
      }));
    }
    EXPECT_EQ(call("set_browser_window_rect", c.params), c.frame);
    EXPECT_FALSE(wins->is_minimized(id));
    EXPECT_EQ(frame_of(), c.frame);
    // Nothing moves it afterwards: a late step of the animation would.
    EXPECT_FALSE(
        test::wait_until([&] { return frame_of() != c.frame; }, std::chrono::milliseconds(1000)))
        << frame_of().dump();
  }
}

}  // namespace
}  // namespace qel
