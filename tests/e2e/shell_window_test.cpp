// The built program's main window on the test display: start-up, single instance, "--run", and
// XTest clicks reaching the window's widgets.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "net/ws_stream.h"
#include "tests/e2e/app_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Qelvane for Desktop 2.1.43";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
bool log_has(const std::string& needle) { return app_log_text().find(needle) != std::string::npos; }

// The application as a child process; killed (SIGKILL, by its pid) when the test ends.
class App {
 public:
  explicit App(const std::vector<std::string>& args) {
    mark_machine_measured();
    app_ = ChildProgram::adopt(spawn_app(args));
  }
  pid_t pid() const { return app_.pid(); }
  std::optional<int> exit_status(std::chrono::milliseconds timeout) {
    const std::optional<int> st = app_.wait(timeout);
    if (!st) return std::nullopt;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  ChildProgram app_;
};

class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {}
  ~X() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  std::string name_of(Window w) const {
    Atom net_name = XInternAtom(d_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // Every window titled `title` below the root (clients sit inside window-manager frames).
  std::vector<Window> find(const std::string& title) const {
    std::vector<Window> found;
    std::vector<Window> todo{DefaultRootWindow(d_)};
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    while (!todo.empty()) {
      Window w = todo.back();
      todo.pop_back();
      if (name_of(w) == title) found.push_back(w);
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(d_, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) todo.push_back(kids[i]);
        if (kids) XFree(kids);
      }
    }
    XSync(d_, False);
    XSetErrorHandler(old);
    return found;
  }

  std::optional<Window> wait_window(const std::string& title,
                                    std::chrono::milliseconds timeout = 30s) const {
    std::optional<Window> w;
    wait_until(
        [&] {
          auto all = find(title);
          if (all.empty()) return false;
          XWindowAttributes a;
          if (!XGetWindowAttributes(d_, all[0], &a) || a.map_state != IsViewable) return false;
          w = all[0];
          return true;
        },
        timeout);
    return w;
  }

  bool viewable(Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  Window active() const {
    Atom prop = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), prop, 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data) == Success &&
        data && n == 1) {
      w = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return w;
  }

  struct Shot {
    int x = 0, y = 0, width = 0, height = 0;  // the client's root rectangle
    std::vector<uint32_t> px;                 // 0xRRGGBB, row by row
    uint32_t at(int cx, int cy) const { return px[size_t(cy) * width + cx]; }
  };
  Shot shot(Window w) const {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w, &a);
    Window child;
    Shot s;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &s.x, &s.y, &child);
    s.width = a.width;
    s.height = a.height;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), s.x, s.y, unsigned(s.width),
                            unsigned(s.height), AllPlanes, ZPixmap);
    s.px.resize(size_t(s.width) * s.height);
    for (int yy = 0; yy < s.height; ++yy) {
      for (int xx = 0; xx < s.width; ++xx)
        s.px[size_t(yy) * s.width + xx] = uint32_t(XGetPixel(img, xx, yy)) & 0xFFFFFF;
    }
    XDestroyImage(img);
    return s;
  }

  void click(int rx, int ry) {
    XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(
        30ms);  // spacing of real input: the window reads motion before the press
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  // Each event in its own frame: this ImGui samples key state per frame, so a press and its
  // release read in one frame would be lost.
  void key(KeySym sym, bool ctrl = false) {
    KeyCode c = XKeysymToKeycode(d_, sym);
    KeyCode ctl = XKeysymToKeycode(d_, XK_Control_L);
    auto send = [&](KeyCode k, bool down) {
      XTestFakeKeyEvent(d_, k, down, CurrentTime);
      XSync(d_, False);
      std::this_thread::sleep_for(60ms);
    };
    if (ctrl) send(ctl, true);
    send(c, true);
    send(c, false);
    if (ctrl) send(ctl, false);
  }
  void type(const std::string& ascii) {
    for (char ch : ascii) {
      KeySym sym = ch == ' '   ? XK_space
                   : ch == '.' ? XK_period
                   : ch == '(' ? XK_parenleft
                   : ch == ')' ? XK_parenright
                   : ch == ';' ? XK_semicolon
                   : ch == '"' ? XK_quotedbl
                               : KeySym(ch);
      KeyCode c = XKeysymToKeycode(d_, sym);
      bool shift = ch == '(' || ch == ')' || ch == '"' || (ch >= 'A' && ch <= 'Z');
      KeyCode sh = XKeysymToKeycode(d_, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(d_, sh, True, CurrentTime);
      XTestFakeKeyEvent(d_, c, True, CurrentTime);
      XTestFakeKeyEvent(d_, c, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(d_, sh, False, CurrentTime);
      XSync(d_, False);
      std::this_thread::sleep_for(15ms);
    }
  }

 private:
  Display* d_;
};

// Pixels of `colour` in the rectangle, and their bounding box.
struct Found {
  int count = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};
Found find_colour(const X::Shot& s, uint32_t colour, int x0, int y0, int x1, int y1) {
  Found f;
  for (int y = std::max(0, y0); y < std::min(s.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(s.width, x1); ++x) {
      if (s.at(x, y) != colour) continue;
      ++f.count;
      f.x0 = std::min(f.x0, x), f.y0 = std::min(f.y0, y), f.x1 = std::max(f.x1, x),
      f.y1 = std::max(f.y1, y);
    }
  }
  return f;
}

// The tab bar: the row of #D6E2F1 under the header. Answers its vertical centre.
std::optional<int> tab_bar_y(const X::Shot& s) {
  for (int y = 0; y < s.height / 3; ++y) {
    if (s.at(s.width / 2 - 1, y) == 0xD6E2F1 || s.at(14, y) == 0xD6E2F1) {
      int top = y;
      while (y < s.height && (s.at(14, y) == 0xD6E2F1 || s.at(s.width / 2 - 1, y) == 0xD6E2F1)) ++y;
      return (top + y) / 2;
    }
  }
  return std::nullopt;
}

// Which tab is shown: the white pill in the tab bar.
std::optional<int> current_tab(const X::Shot& s) {
  auto ty = tab_bar_y(s);
  if (!ty) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    int x = 12 + 3 + int((s.width - 30) * (i + 0.5) / 4);
    // Sample beside the label, left of the tab's centre.
    if (s.at(x - 30, *ty) == 0xFFFFFF) return i;
  }
  return std::nullopt;
}

void click_tab(X& x, Window w, int i) {
  auto s = x.shot(w);
  auto ty = tab_bar_y(s);
  ASSERT_TRUE(ty);
  x.click(s.x + 12 + 3 + int((s.width - 30) * (i + 0.5) / 4), s.y + *ty);
}

// A bound, not a speed: a first frame on a busy machine can take many seconds.
bool wait_tab(X& x, Window w, int want) {
  return wait_until([&] { return current_tab(x.shot(w)) == want; }, 60s);
}

// The window's own account of its last frame: items and text that end outside the window that
// shows them, the windows of the frame, and named items (QEL_LAYOUT_REPORT). Set before the
// program starts.
class LayoutReport {
 public:
  LayoutReport() : path_(fs::path(std::getenv("HOME")) / "layout-report.json") {
    setenv("QEL_LAYOUT_REPORT", path_.c_str(), 1);
  }
  ~LayoutReport() { unsetenv("QEL_LAYOUT_REPORT"); }
  std::optional<Json> read() const {
    auto parsed = Json::parse(read_file(path_), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  }
  // The first report that satisfies `ok`, waited for with a bound.
  std::optional<Json> wait(const std::function<bool(const Json&)>& ok,
                           std::chrono::milliseconds timeout = 20s) const {
    std::optional<Json> got;
    wait_until(
        [&] {
          auto r = read();
          if (!r || !ok(*r)) return false;
          got = std::move(r);
          return true;
        },
        timeout);
    return got;
  }

 private:
  fs::path path_;
};

bool has_window(const Json& report, std::string_view part) {
  for (const auto& w : report["windows"]) {
    if (w["name"].get<std::string>().find(part) != std::string::npos) return true;
  }
  return false;
}

// The root position of a named item's centre; nullopt when the frame had no such item.
std::optional<std::pair<int, int>> mark_at(const Json& report, const std::string& name,
                                           const X::Shot& s) {
  auto it = report["marks"].find(name);
  if (it == report["marks"].end()) return std::nullopt;
  double ppp = s.width / report["size"][0].get<double>();
  const Json& r = *it;
  return std::make_pair(s.x + int((r[0].get<double>() + r[2].get<double>()) / 2 * ppp),
                        s.y + int((r[1].get<double>() + r[3].get<double>()) / 2 * ppp));
}

// Keys for a text as a US keyboard types it, each character's press and release (with Shift
// around it when the keymap puts it on the shifted level), sent without any pause.
void type_at_full_speed(Display* d, const std::string& text) {
  KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (char ch : text) {
    KeySym sym = ch == '\n'   ? XK_Return
                 : ch == '\t' ? XK_Tab
                              : KeySym(static_cast<unsigned char>(ch));
    KeyCode code = XKeysymToKeycode(d, sym);
    ASSERT_NE(code, 0) << "no key for " << int(ch);
    bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  }
  XFlush(d);
}

TEST(ShellWindow, StartsAsOneInstanceWithItsWindowLinesAndDemos) {
  TestDisplay::shared({.window_manager = true});
  X x;
  ASSERT_TRUE(x.d());
  App first({});
  auto win = x.wait_window(kTitle);
  ASSERT_TRUE(win) << "no window titled " << kTitle;

  // The start-up lines, in their order, before anything else the window logs.
  ASSERT_TRUE(wait_until([] { return log_has("demo macro(s) written to"); }, 20s))
      << app_log_text();
  std::string log = app_log_text();
  size_t started =
      log.find("[status] [] Qelvane for Desktop app 2.1.43 started (host lib 2.1.43) — data: ");
  size_t perms =
      log.find("[info] [] permissions: {\"accessibility\":true,\"screenRecording\":true}");
  size_t paths =
      log.find("[info] [] settings: " +
               (fs::path(std::getenv("HOME")) / "Desktop/qelvane/settings.json").string());
  size_t check = log.find("self-check: region capture 800x400 px in ");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(perms, std::string::npos) << log;
  ASSERT_NE(paths, std::string::npos) << log;
  ASSERT_NE(check, std::string::npos) << log;
  EXPECT_LT(started, perms);
  EXPECT_LT(perms, paths);
  EXPECT_LT(paths, check);
  fs::path demos = macro_folder() / "Demo and QA Test Scripts" / "Desktop App (high speed)";
  for (const char* f : {"Desktop App GUI SelfTest.d.js", "AccuracyTest_DesktopApp.d.js",
                        "Play Chrome Dino Game.d.js", "Play Flappy Bird.d.js",
                        "Play Flappy Bird from Browser.js", "Play Dino from Browser.js"}) {
    EXPECT_TRUE(fs::is_regular_file(demos / f)) << f;
  }

  // The layout: Files tab shown, the Play button's blue and the idle pill at the bottom.
  ASSERT_TRUE(wait_tab(x, *win, 0)) << "the window shows no tab bar with Files selected";
  auto s = x.shot(*win);
  Found play = find_colour(s, 0x1A6CE0, 0, s.height * 3 / 4, s.width / 2, s.height);
  EXPECT_GT(play.count, 500) << "no Play button in the run bar";

  // A second start hands over to the first: the minimised window comes back, the second leaves.
  XIconifyWindow(x.d(), *win, DefaultScreen(x.d()));
  XSync(x.d(), False);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*win); }, 10s));
  App second({});
  auto rc = second.exit_status(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(wait_until([&] { return x.viewable(*win); }, 10s)) << "the window was not restored";
  EXPECT_TRUE(wait_until([&] { return x.active() == *win; }, 10s))
      << "the window is not the active one";
  EXPECT_EQ(x.find(kTitle).size(), 1u);
  EXPECT_FALSE(first.exit_status(0ms));  // the first one still runs
}

TEST(ShellWindow, RunArgumentPlaysTheMacroAtStart) {
  TestDisplay::shared({.window_manager = true});
  X x;
  fs::path file = fs::path(std::getenv("HOME")) / "cli macro.d.js";
  write_file(file, "qel.log('played from the command line');\n");
  App app({"--run", file.string()});
  auto win = x.wait_window(kTitle);
  ASSERT_TRUE(win);
  ASSERT_TRUE(wait_until([] { return log_has("cli macro.d.js completed"); }, 30s))
      << app_log_text();
  EXPECT_TRUE(log_has("[echo] [cli macro.d.js] played from the command line"));
  // The window opens on the Logs tab, whose rows show the green end line.
  EXPECT_TRUE(wait_tab(x, *win, 2));
  // The status pill turns to the completed fill.
  EXPECT_TRUE(wait_until(
      [&] { return find_colour(x.shot(*win), 0xF6FFED, 0, 0, 10000, 10000).count > 500; }, 10s));
}

// Each thread of the running program by name, with its nice value (field 19 of its stat line).
struct ThreadNice {
  std::string name;
  bool main;  // the process's first thread
  int nice;
};
std::vector<ThreadNice> thread_nices(pid_t pid) {
  std::vector<ThreadNice> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string stat = read_file(task.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    out.push_back({name, task.path().filename() == std::to_string(pid), std::atoi(field.c_str())});
  }
  return out;
}

// The software renderer's raster threads give way to everything else on a busy machine; the macro
// started from the window and the window's own thread keep the normal priority (Mesa lowers its
// shader-cache thread itself; no thread runs above normal).
TEST(ShellWindow, RenderThreadsAreNicedAndTheMacroIsNot) {
  TestDisplay::shared({.window_manager = true});
  X x;
  fs::path file = fs::path(std::getenv("HOME")) / "long macro.d.js";
  write_file(file,
             "qel.log('long macro running');\nvar end = Date.now() + 60000;\nwhile (Date.now() < "
             "end) qel.sleep(20);\n");
  App app({"--run", file.string()});
  ASSERT_TRUE(x.wait_window(kTitle));
  ASSERT_TRUE(
      wait_until([] { return log_has("[echo] [long macro.d.js] long macro running"); }, 30s))
      << app_log_text();
  const auto threads = thread_nices(app.pid());
  int render = 0, macro = 0;
  for (const ThreadNice& t : threads) {
    SCOPED_TRACE(t.name);
    const bool raster = t.name.rfind("llvmpipe", 0) == 0;
    render += raster;
    macro += t.name == "macro";
    if (raster) {
      EXPECT_EQ(t.nice, 10);
    }
    if (t.name == "macro" || t.main) {
      EXPECT_EQ(t.nice, 0);
    }
    EXPECT_GE(t.nice, 0);
  }
  EXPECT_GT(render, 0)
      << "no raster thread of the software renderer (Mesa's llvmpipe draws the window on Xvfb)";
  EXPECT_GT(macro, 0) << "no macro thread while the macro runs";
}

TEST(ShellWindow, ClicksOpenPlayStopEditAndSave) {
  TestDisplay::shared({.window_manager = true});
  X x;
  write_file(macro_folder() / "aaa tick.d.js", "qel.log('tick ran');\nqel.sleep(20000);\n");
  LayoutReport report;
  App app({});
  auto win = x.wait_window(kTitle);
  ASSERT_TRUE(win);
  ASSERT_TRUE(wait_until([] { return log_has("demo macro(s) written to"); }, 20s));
  ASSERT_TRUE(wait_tab(x, *win, 0));

  // The first green row in the list's left part is the top-level macro (rows come before folders).
  auto row = [&]() -> std::optional<std::pair<int, int>> {
    auto s = x.shot(*win);
    Found f = find_colour(s, 0x16A34A, 0, s.height / 6, s.width / 3, s.height * 3 / 4);
    if (f.count == 0) return std::nullopt;
    // The icon's top: the row is 30 points tall around it.
    return std::make_pair(s.x + s.width / 2, s.y + f.y0 + 6);
  };
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(wait_until([&] { return (at = row()).has_value(); }, 10s));

  // A single click opens the macro and, a little later, shows the Macro tab.
  x.click(at->first, at->second);
  EXPECT_TRUE(wait_tab(x, *win, 1));

  // Back to Files: a double click plays it.
  click_tab(x, *win, 0);
  ASSERT_TRUE(wait_tab(x, *win, 0));
  // XTest delivers the two clicks as fast as the server takes them; a frame of the window that
  // comes late can stretch them past 450 ms, which is a single click by the rules. Such a miss
  // shows the Macro tab: go back and try again (at most three times).
  bool played = false;
  for (int attempt = 0; attempt < 3 && !played; ++attempt) {
    x.click(at->first, at->second);
    std::this_thread::sleep_for(60ms);
    x.click(at->first, at->second);
    played = wait_until([] { return log_has("[echo] [aaa tick.d.js] tick ran"); }, 5s);
    if (!played) {
      EXPECT_TRUE(wait_tab(x, *win, 1)) << "neither played nor opened";
      click_tab(x, *win, 0);
      ASSERT_TRUE(wait_tab(x, *win, 0));
    }
  }
  ASSERT_TRUE(played) << app_log_text();
  EXPECT_EQ(current_tab(x.shot(*win)), 0);  // a double click leaves the Files tab shown

  // Stop (red while the run sleeps) ends it.
  std::optional<std::pair<int, int>> stop;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = x.shot(*win);
        Found f = find_colour(s, 0xCF1322, 0, s.height * 3 / 4, s.width / 2, s.height);
        if (f.count < 300) return false;
        stop = std::make_pair(s.x + f.cx(), s.y + f.cy());
        return true;
      },
      10s));
  x.click(stop->first, stop->second);
  ASSERT_TRUE(
      wait_until([] { return log_has("Stop requested") && log_has("stopped by the user"); }, 10s))
      << app_log_text();

  // Edit in the Macro tab and save: the file on disk changes.
  click_tab(x, *win, 1);
  ASSERT_TRUE(wait_tab(x, *win, 1));
  auto s = x.shot(*win);
  x.click(s.x + s.width / 2, s.y + s.height / 2);  // into the editor
  // Keys sent before the window has taken the click go to the widget that had the keys before it
  // (a busy machine can take long over it): the editor's being active is waited for.
  ASSERT_TRUE(report.wait([](const Json& r) { return r["active"] == Json::array({"editor"}); }))
      << report.read().value_or(Json()).dump();
  x.key(XK_Home, true);
  x.type("qel.log(\"saved edit\");");
  x.key(XK_Return);
  // The Save button: white with blue text at the top right of the card.
  std::optional<std::pair<int, int>> save;
  ASSERT_TRUE(wait_until(
      [&] {
        auto sh = x.shot(*win);
        Found f = find_colour(sh, 0x1A6CE0, sh.width * 2 / 3, 0, sh.width, sh.height / 3);
        if (f.count < 10) return false;
        save = std::make_pair(sh.x + f.cx(), sh.y + f.cy());
        return true;
      },
      10s));
  x.click(save->first, save->second);
  ASSERT_TRUE(wait_until([] { return log_has("saved aaa tick.d.js"); }, 10s)) << app_log_text();
  EXPECT_NE(read_file(macro_folder() / "aaa tick.d.js").find("qel.log(\"saved edit\");"),
            std::string::npos);

  // Play runs the edited macro; Stop again.
  auto sh = x.shot(*win);
  Found play = find_colour(sh, 0x1A6CE0, 0, sh.height * 3 / 4, sh.width / 2, sh.height);
  ASSERT_GT(play.count, 300);
  x.click(sh.x + play.cx(), sh.y + play.cy());
  ASSERT_TRUE(wait_until([] { return log_has("[echo] [aaa tick.d.js] saved edit"); }, 20s))
      << app_log_text();
}

// A fast typist, or a macro typing into its own window: once the editor has the keys, every key
// reaches it, in order, when XTest sends them back to back without a pause, Ctrl+A included, and
// the click on Save right behind them (the pointer moving on at once) neither overtakes them nor
// lands anywhere but on Save. On a busy machine the window reads such a burst long after it was
// sent, all of it at once, with the pointer elsewhere by then: the second case holds the window's
// reading back (a server grab) until the whole burst is sent.
// (The click into the editor is waited for: a window manager that focuses on click holds each
// press until it has seen it, and keys sent meanwhile reach the window before that press.)
TEST(ShellWindow, EditorKeepsEveryKeyTypedAtFullSpeed) {
  TestDisplay::shared({.window_manager = true});
  X x;
  LayoutReport report;
  struct Case {
    const char* name;
    bool read_late;  // the window reads the burst only once it was all sent
  } cases[] = {{"aaa typed.d.js", false}, {"aaa typed late.d.js", true}};
  const std::string text =
      "// typed at full speed\n"
      "qel.log('one');\n"
      "\tqel.log(\"two\", 2 + 3 * 4);\n"
      "\n"
      "let list = [1, 2, 3].map((v) => v * 10);   // {} <> ?!\n"
      "ABC xyz_~`@#$%^&|\\;:\n"
      "end";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(macro_folder() / c.name, "qel.log('old text');\n");
    App app({});
    auto win = x.wait_window(kTitle);
    ASSERT_TRUE(win);
    ASSERT_TRUE(wait_tab(x, *win, 0));
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(report.wait([&](const Json& r) {
      return (at = mark_at(r, std::string("row ") + c.name, x.shot(*win))).has_value();
    }));
    x.click(at->first, at->second);
    ASSERT_TRUE(wait_tab(x, *win, 1));
    std::optional<std::pair<int, int>> editor, save;
    ASSERT_TRUE(report.wait([&](const Json& r) {
      auto s = x.shot(*win);
      editor = mark_at(r, "editor", s);
      save = mark_at(r, "macro save", s);
      return editor && save;
    }));
    x.click(editor->first, editor->second);
    ASSERT_TRUE(report.wait([](const Json& r) { return r["active"] == Json::array({"editor"}); }))
        << report.read().value_or(Json()).dump();

    Display* d = x.d();
    if (c.read_late) XGrabServer(d);
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), a = XKeysymToKeycode(d, XK_a);
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, a, True, CurrentTime);
    XTestFakeKeyEvent(d, a, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    type_at_full_speed(d, text);
    XTestFakeMotionEvent(d, -1, save->first, save->second, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XTestFakeMotionEvent(d, -1, editor->first, editor->second, CurrentTime);
    XSync(d, False);
    if (c.read_late) {
      XUngrabServer(d);
      XSync(d, False);
    }
    const std::string saved = std::string("saved ") + c.name;
    ASSERT_TRUE(wait_until([&] { return log_has(saved); }, 30s)) << app_log_text();
    EXPECT_EQ(read_file(macro_folder() / c.name), text);
  }
}

// At the window's minimum size every tab keeps its items and texts inside the cards that show
// them, with the test strip shown and the MCP link trying a port where no bridge listens; the
// context menu has room around its items.
TEST(ShellWindow, EveryTabFitsItsCardAtTheMinimumSize) {
  TestDisplay::shared({.window_manager = true});
  X x;
  LayoutReport report;
  write_file(macro_folder() / "aaa a macro with a rather long name for the list.d.js",
             "qel.log(1);\n");
  // No bridge on the port: the status names the reason at length. The extension link, one above,
  // brings the visual-compatibility chart at the end.
  const uint16_t link_port = free_app_ports().link;
  ASSERT_GT(link_port, 1025);
  write_file(fs::path(std::getenv("HOME")) / "Desktop" / "qelvane" / "settings.json",
             "{\"mcpBridgePort\": " + std::to_string(link_port - 1) + "}");
  write_file(fs::path(std::getenv("HOME")) / ".qelvane_mcp_token", "layout-token\n");
  App app({});
  auto win = x.wait_window(kTitle);
  ASSERT_TRUE(win);
  ASSERT_TRUE(wait_tab(x, *win, 0));
  // Smaller than allowed: the window manager keeps the window's minimum size.
  XResizeWindow(x.d(), *win, 50, 50);
  XSync(x.d(), False);
  auto minimal = [](const Json& r) { return r["size"] == Json::array({380, 500}); };
  ASSERT_TRUE(report.wait(minimal)) << report.read().value_or(Json()).dump();

  auto click_mark = [&](const std::string& name) {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(report.wait([&](const Json& r) {
      return minimal(r) && (at = mark_at(r, name, x.shot(*win)));
    })) << name;
    x.click(at->first, at->second);
  };
  click_mark("tab Settings");
  ASSERT_TRUE(wait_tab(x, *win, 3));
  click_mark("test targets toggle");
  ASSERT_TRUE(report.wait([](const Json& r) { return r["marks"].contains("test targets reset"); }));

  struct Tab {
    const char* name;
    const char* window;  // a window only that tab has
  } tabs[] = {{"Files", "##macrolist"},
              {"Macro", "##editorbox"},
              {"Logs", "##logview"},
              {"Settings", "##settings"}};
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab.name);
    click_mark(std::string("tab ") + tab.name);
    auto r = report.wait([&](const Json& j) {
      return minimal(j) && has_window(j, tab.window) && j["marks"].contains("test targets reset");
    });
    ASSERT_TRUE(r) << report.read().value_or(Json()).dump();
    EXPECT_EQ((*r)["overflows"], Json::array()) << r->dump(1);
  }

  // The context menu of a macro row.
  click_mark("tab Files");
  std::optional<std::pair<int, int>> row;
  ASSERT_TRUE(report.wait([&](const Json& r) {
    return (row = mark_at(r, "row aaa a macro with a rather long name for the list.d.js",
                          x.shot(*win)))
        .has_value();
  }));
  XTestFakeMotionEvent(x.d(), -1, row->first, row->second, CurrentTime);
  XSync(x.d(), False);
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(x.d(), 3, True, CurrentTime);
  XTestFakeButtonEvent(x.d(), 3, False, CurrentTime);
  XSync(x.d(), False);
  auto menu = report.wait([](const Json& r) { return r["marks"].contains("menu play"); });
  ASSERT_TRUE(menu) << report.read().value_or(Json()).dump();
  for (const auto& w : (*menu)["windows"]) {
    if (!w["popup"]) continue;
    SCOPED_TRACE(w["name"].get<std::string>());
    EXPECT_GE(w["padding"][0].get<double>(), 6.0);
    EXPECT_GE(w["padding"][1].get<double>(), 4.0);
  }
  EXPECT_EQ((*menu)["overflows"], Json::array()) << menu->dump(1);
  x.key(XK_Escape);

  // The chart view of a visual-compatibility check, asked for by the extension.
  auto ws = WsStream::connect("127.0.0.1", link_port, "/", "e2e", 5s);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE((*ws)
                  ->write_text(json_text(Json{{"type", "hello"},
                                              {"client", "qelvane-extension"},
                                              {"token", "layout-token"},
                                              {"browser", "Chrome"},
                                              {"version", "9"}}))
                  .ok());
  ASSERT_TRUE(
      (*ws)->write_text(json_text(Json{{"type", "visual_chart"}, {"id", 1}, {"nonce", 3}})).ok());
  auto chart =
      report.wait([&](const Json& r) { return minimal(r) && r["marks"].contains("cancel check"); });
  ASSERT_TRUE(chart) << report.read().value_or(Json()).dump() << app_log_text();
  EXPECT_EQ((*chart)["overflows"], Json::array()) << chart->dump(1);
  (*ws)->close();
}

// A rectangle of a frame report, in points: [x0, y0, x1, y1].
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double cy() const { return (y0 + y1) / 2; }
  double height() const { return y1 - y0; }
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};
Box box_of(const Json& r) {
  return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
}
std::optional<Box> mark_box(const Json& report, const std::string& name) {
  auto it = report["marks"].find(name);
  if (it == report["marks"].end()) return std::nullopt;
  return box_of(*it);
}
std::optional<Box> tooltip_box(const Json& report) {
  for (const auto& w : report["windows"]) {
    if (w["name"].get<std::string>().find("Tooltip") != std::string::npos) return box_of(w["rect"]);
  }
  return std::nullopt;
}

// What the screenshots showed, at several window sizes and at display scales 1 and 1.5: the Play
// tooltip clears Stop and the status line; folder rows of the Files list are as tall as macro
// rows, so both sit 31 points apart; Settings labels sit on the text line of their fields; and no
// tab lets its items or texts out of their cards.
TEST(ShellWindow, TooltipRowsAndLabelsKeepTheirPlaceAtEverySizeAndScale) {
  TestDisplay& display = TestDisplay::shared({.window_manager = true});
  X x;
  LayoutReport report;
  const std::string folder = "Demo and QA Test Scripts/";
  const std::string sub = folder + "Desktop App (high speed)/";
  struct Size {
    int width, height;  // points
  };
  struct Scale {
    int dpi;
    double ppp;
    std::vector<Size> sizes;
  } scales[] = {
      {96, 1.0, {{460, 740}, {380, 500}, {900, 800}}},
      {144, 1.5, {{460, 700}, {380, 500}}},  // the screen is 1080 pixels high
  };
  for (const Scale& scale : scales) {
    SCOPED_TRACE("Xft.dpi " + std::to_string(scale.dpi));
    // The window reads the scale from the display's resources when it starts.
    ASSERT_EQ(display.run(
                  {"sh", "-c", "echo 'Xft.dpi: " + std::to_string(scale.dpi) + "' | xrdb -merge"}),
              0);
    App app({});
    auto win = x.wait_window(kTitle);
    ASSERT_TRUE(win);
    ASSERT_TRUE(wait_tab(x, *win, 0));
    for (const Size& size : scale.sizes) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " points");
      XResizeWindow(x.d(), *win, unsigned(size.width * scale.ppp),
                    unsigned(size.height * scale.ppp));
      XSync(x.d(), False);
      auto sized = [&](const Json& r) {
        return r["size"].is_array() && std::abs(r["size"][0].get<double>() - size.width) < 1 &&
               std::abs(r["size"][1].get<double>() - size.height) < 1;
      };
      auto click_mark = [&](const std::string& name) {
        std::optional<std::pair<int, int>> at;
        ASSERT_TRUE(report.wait([&](const Json& r) {
          return sized(r) && (at = mark_at(r, name, x.shot(*win)));
        })) << name
            << ": " << report.read().value_or(Json()).dump();
        x.click(at->first, at->second);
      };

      // Files: a folder holding only a folder, then that folder's first two macros.
      click_mark("tab Files");
      auto files = report.wait([&](const Json& r) {
        return sized(r) && r["marks"].contains("folder " + sub) &&
               r["marks"].contains("row " + sub + "Click and Type Demo.d.js");
      });
      ASSERT_TRUE(files) << report.read().value_or(Json()).dump();
      Box f1 = *mark_box(*files, "folder " + folder), f2 = *mark_box(*files, "folder " + sub);
      Box r1 = *mark_box(*files, "row " + sub + "AccuracyTest_DesktopApp.d.js");
      Box r2 = *mark_box(*files, "row " + sub + "Click and Type Demo.d.js");
      EXPECT_NEAR(f1.height(), r1.height(), 1.0);
      EXPECT_NEAR(f2.y0 - f1.y0, r2.y0 - r1.y0, 1.0)
          << "folder rows and macro rows keep different steps";
      EXPECT_NEAR(r2.y0 - r1.y0, 31.0, 1.0);
      EXPECT_EQ((*files)["overflows"], Json::array()) << files->dump(1);

      // The Play tooltip, with the pointer resting on Play.
      std::optional<std::pair<int, int>> play;
      ASSERT_TRUE(report.wait([&](const Json& r) {
        return sized(r) && (play = mark_at(r, "run play", x.shot(*win)));
      }));
      XTestFakeMotionEvent(x.d(), -1, play->first, play->second, CurrentTime);
      XSync(x.d(), False);
      auto tip = report.wait([&](const Json& r) { return sized(r) && tooltip_box(r).has_value(); });
      ASSERT_TRUE(tip) << report.read().value_or(Json()).dump();
      Box t = *tooltip_box(*tip);
      EXPECT_FALSE(t.overlaps(*mark_box(*tip, "run stop"))) << tip->dump(1);
      EXPECT_FALSE(t.overlaps(*mark_box(*tip, "status line"))) << tip->dump(1);
      EXPECT_FALSE(t.overlaps(*mark_box(*tip, "run play"))) << tip->dump(1);
      EXPECT_GE(t.x0, 0);
      EXPECT_GE(t.y0, 0);
      EXPECT_LE(t.x1, size.width + 0.5);
      XTestFakeMotionEvent(x.d(), -1, play->first, play->second - int(200 * scale.ppp),
                           CurrentTime);
      XSync(x.d(), False);

      // Settings: each label on its field's text line.
      click_mark("tab Settings");
      auto settings = report.wait([&](const Json& r) {
        return sized(r) && !tooltip_box(r) && r["marks"].contains("label Macro folder") &&
               r["marks"].contains("macro folder field");
      });
      ASSERT_TRUE(settings) << report.read().value_or(Json()).dump();
      const std::pair<const char*, const char*> pairs[] = {
          {"label Bridge port", "bridge port field"},
          {"label Failsafe corner", "failsafe corner field"},
          {"label Macro folder", "macro folder field"}};
      for (const auto& [label, field] : pairs) {
        SCOPED_TRACE(label);
        auto l = mark_box(*settings, label), f = mark_box(*settings, field);
        ASSERT_TRUE(l && f) << settings->dump(1);
        EXPECT_NEAR(l->cy(), f->cy(), 1.0);
      }
      EXPECT_EQ((*settings)["overflows"], Json::array()) << settings->dump(1);
    }
  }
  ASSERT_EQ(display.run({"sh", "-c", "echo 'Xft.dpi: 96' | xrdb -merge"}), 0);
}

// A window manager that ended without cleaning up (crashed, killed) leaves the root naming its
// check window, which is gone: the window library's start then keeps an X error handler it never
// gives back, and the creation of the window used to abort the program. The window opens whatever
// the root names: a window that was destroyed, an id that never was a window; and the check of a
// window manager that runs is left as it is.
TEST(ShellWindow, OpensWhereAWindowManagerEndedWithoutCleaningUp) {
  TestDisplay::shared({.window_manager = true});
  X x;
  Display* d = x.d();
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto named = [&]() -> std::optional<Window> {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::optional<Window> w;
    if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        n == 1)
      w = Window(reinterpret_cast<unsigned long*>(data)[0]);
    if (data) XFree(data);
    return w;
  };
  auto name = [&](Window w) {
    XChangeProperty(d, root, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d, False);
  };
  const std::optional<Window> manager = named();
  ASSERT_TRUE(manager) << "openbox names no check window";
  struct Restore {
    std::function<void()> put_back;
    ~Restore() { put_back(); }
  } restore{[&] { name(*manager); }};

  const Window destroyed = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d, destroyed);
  struct Case {
    const char* what;
    std::optional<Window> left;  // the stale name on the root; none: the running manager's own
  } cases[] = {{"a destroyed check window", destroyed},
               {"an id that never was a window", Window(0x1ffffffe)},
               {"the running window manager's check", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The window of the case before is gone first: it cannot be taken for this one's.
    ASSERT_TRUE(wait_until([&] { return x.find(kTitle).empty(); }, 20s));
    name(c.left.value_or(*manager));
    App app({});
    EXPECT_TRUE(x.wait_window(kTitle, 60s)) << app_log_text();
    EXPECT_FALSE(app.exit_status(0ms)) << "the program ended\n" << app_log_text();
    if (c.left) {
      EXPECT_NE(named(), c.left) << "the stale name is still on the root";
    } else {
      EXPECT_EQ(named(), manager) << "the running manager's check was touched";
    }
  }
}

}  // namespace
}  // namespace qel::test
