// Double and triple clicks under openbox (its installed configuration: click to focus, raise on
// click) on a busy machine. openbox holds each press until it has passed it on, and a press that
// reaches the server while openbox is still busy with the one before it can be lost: every press
// of a triple click must reach the window, quickly enough to make one triple click.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "host/modules.h"
#include "tests/support/probe_window.h"
#include "tests/support/process_tree.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ProbeEvent;
using test::ProbeWindow;

HostResult call(std::string_view method, const Json& params) {
  return zclick_dispatch(method, params);
}

Json click(int type, int x, int y) { return {{"type", type}, {"button", 0}, {"x", x}, {"y", y}}; }

// A busy machine, made the same on any machine: the window manager shares one core with a thread
// that never rests, so it answers late and at varying times, as under load.
class BusyManager {
 public:
  explicit BusyManager(pid_t wm) : wm_(wm) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &mine)) cpu = i;
    }
    CPU_ZERO(&one_);
    CPU_SET(cpu, &one_);
    sched_getaffinity(wm_, sizeof before_, &before_);
    sched_setaffinity(wm_, sizeof one_, &one_);
    hog_ = std::thread([this] {
      pthread_setaffinity_np(pthread_self(), sizeof one_, &one_);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~BusyManager() {
    stop_ = true;
    hog_.join();
    sched_setaffinity(wm_, sizeof before_, &before_);
  }

 private:
  pid_t wm_;
  cpu_set_t one_{}, before_{};
  std::atomic<bool> stop_{false};
  std::thread hog_;
};

size_t count(const std::vector<ProbeEvent>& ev, ProbeEvent::Kind kind) {
  size_t n = 0;
  for (const auto& e : ev) n += e.kind == kind;
  return n;
}

// The PRIMARY selection as text ("" when none).
std::string primary_selection() {
  std::string out;
  if (FILE* p = popen("xclip -o -selection primary 2>/dev/null", "r")) {
    char buf[256];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

test::TestDisplay& display() {
  return test::TestDisplay::shared({.window_manager = true, .wm_defaults = true});
}

TEST(MultiClick, EveryPressOfADoubleAndTripleClickReachesAManagedWindow) {
  test::TestDisplay& d = display();
  ProbeWindow target({.x = 600,
                      .y = 200,
                      .width = 400,
                      .height = 300,
                      .override_redirect = false,
                      .title = "target",
                      .wm_class = "qel-target"});
  ProbeWindow other({.x = 100,
                     .y = 600,
                     .width = 300,
                     .height = 200,
                     .override_redirect = false,
                     .title = "other",
                     .wm_class = "qel-other"});
  BusyManager busy(d.window_manager_pid());
  struct Case {
    int type;
    size_t presses;
  } cases[] = {{7, 3}, {4, 2}};
  for (const auto& c : cases) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE("type " + std::to_string(c.type) + ", round " + std::to_string(round));
      // Every other round the click also moves the focus from another window.
      if (round % 2) {
        ASSERT_TRUE(call("send_mouse_event", click(3, 250, 700)).ok());
      }
      target.clear_events();
      auto r = call("send_mouse_event", click(c.type, 800, 350));
      ASSERT_TRUE(r.ok()) << r.error();
      // The call answers once openbox has passed the presses on; a lost one never comes.
      EXPECT_TRUE(target.wait_for(
          [&](const auto& ev) { return count(ev, ProbeEvent::kButtonRelease) >= c.presses; }, 10s));
      EXPECT_EQ(count(target.events(), ProbeEvent::kButtonPress), c.presses);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(MultiClick, ATripleClickSelectsALineInXterm) {
  test::TestDisplay& d = display();
  const std::string lines[] = {"first line of words", "second line here", "third and last line"};
  std::string script = "printf '";
  for (const auto& l : lines) script += l + "\\n";
  script += "'; : > \"$0\"; exec sleep 600";
  // Made once the shell has written the lines; an xterm whose shell has not within 15 s is
  // started again.
  const std::filesystem::path written = d.home() / "select-xterm-written";
  std::filesystem::remove(written);
  // The fixed font: 6x13 cells, inside a 2-pixel border.
  auto start = [&](int) {
    return test::ChildProgram({"xterm", "-class", "QelSelectXterm", "-fn", "fixed", "-geometry",
                               "50x8+300+300", "-e", "sh", "-c", script, written.string()},
                              test::Ending::kAskFirst);
  };
  test::ChildProgram xterm = test::start_until_up(
      start, [&] { return std::filesystem::exists(written); }, 15s, 4,
      [](test::ChildProgram& stalled) {
        std::cerr << "xterm's shell had not written its lines after 15 s; starting another. Its "
                     "processes:"
                  << test::describe_processes(stalled.pid()) << "\n";
      });
  ASSERT_TRUE(xterm.started());
  ProbeWindow other({.x = 1200,
                     .y = 600,
                     .width = 300,
                     .height = 200,
                     .override_redirect = false,
                     .title = "other",
                     .wm_class = "qel-other"});
  // The terminal's text area, found through the manager's list of clients.
  int left = 0, top = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        Display* x = XOpenDisplay(nullptr);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        bool found = false;
        // openbox frames the terminal: its window sits below a frame of the root.
        std::function<void(Window, int)> walk = [&](Window w, int depth) {
          XClassHint hint{};
          if (XGetClassHint(x, w, &hint)) {
            if (hint.res_class && std::string(hint.res_class) == "QelSelectXterm") {
              Window child = 0;
              XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &left, &top, &child);
              XWindowAttributes a{};
              found = XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
          }
          if (depth >= 2 || found) return;
          Window r = 0, p = 0, *kids = nullptr;
          unsigned k = 0;
          if (!XQueryTree(x, w, &r, &p, &kids, &k)) return;
          for (unsigned i = 0; i < k && !found; ++i) walk(kids[i], depth + 1);
          if (kids) XFree(kids);
        };
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n);
        for (unsigned i = 0; i < n && !found; ++i) walk(children[i], 1);
        if (children) XFree(children);
        XCloseDisplay(x);
        return found;
      },
      60s));
  auto last_press = std::chrono::steady_clock::now();
  // The text is shown once the shell has run: a double click on the first word selects it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        EXPECT_TRUE(call("send_mouse_event", click(4, left + 2 + 6 * 2, top + 2 + 6)).ok());
        last_press = std::chrono::steady_clock::now();
        return primary_selection() == "first";
      },
      60s));
  BusyManager busy(d.window_manager_pid());
  for (int round = 0; round < 12; ++round) {
    const std::string& line = lines[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + line);
    // xterm counts every press within its multi-click time (250 ms) of the one before as the
    // next click of one multiple click: a round begins once that time is over.
    test::wait_until([&] { return std::chrono::steady_clock::now() - last_press > 300ms; }, 1s);
    // The focus on another window first, every other round.
    if (round % 2) {
      ASSERT_TRUE(call("send_mouse_event", click(3, 1300, 700)).ok());
    }
    const int row = round % 3;
    ASSERT_TRUE(call("send_mouse_event", click(7, left + 2 + 6 * 4, top + 2 + 13 * row + 6)).ok());
    last_press = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_TRUE(test::wait_until(
        [&] {
          got = primary_selection();
          while (!got.empty() && got.back() == '\n') got.pop_back();
          return got == line;
        },
        10s))
        << got;
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qel
