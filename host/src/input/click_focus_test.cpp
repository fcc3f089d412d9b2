// Keys after a click on a display without a window manager: the click gives the window clicked
// the keyboard, as a manager would, so that what is typed next goes there and not to the window
// that held the focus before (the program's own, when a macro was started from it).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "host/modules.h"
#include "tests/support/child_program.h"
#include "tests/support/probe_window.h"
#include "tests/support/process_tree.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ProbeWindow;

HostResult call(std::string_view method, const Json& params) {
  return zclick_dispatch(method, params);
}

// A top-level window of the display with this WM_CLASS class (no manager lists clients here).
Window find_top_level(const std::string& cls) {
  Display* d = XOpenDisplay(nullptr);
  Window found = 0, root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_class && cls == hint.res_class) found = children[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return found;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// xterm running cat into a file, at a given place; what it says on its standard error goes to a
// file beside it. One whose shell has not started reading within 15 s is started again.
struct Xterm {
  std::filesystem::path out, errors;
  test::ChildProgram child;
  Xterm(const std::filesystem::path& folder, int x, int y)
      : out(folder / "xterm-typed"), errors(folder / "xterm-errors") {
    auto start = [&](int) {
      return test::ChildProgram({"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string(), "env",
                                 "LC_ALL=C.UTF-8", "xterm", "-class", "QelFocusXterm", "-geometry",
                                 "40x6+" + std::to_string(x) + "+" + std::to_string(y), "-e", "sh",
                                 "-c", "stty raw -echo && exec cat > \"$0\"", out.string()},
                                test::Ending::kAskFirst);
    };
    child = test::start_until_up(
        start, [&] { return std::filesystem::exists(out); }, 15s, 4,
        [&](test::ChildProgram& stalled) {
          std::cerr << "xterm's shell had not started reading after 15 s; starting another. Its "
                       "processes:"
                    << test::describe_processes(stalled.pid()) << "\n";
        });
  }
  // Whether it runs, or how it ended, and what it said.
  std::string state() {
    const std::string how =
        !child.ended() ? "running" : test::how_it_ended(child.status().value_or(-1));
    return how + "; its errors: '" + file_text(errors) +
           "'; its processes:" + test::describe_processes(child.pid());
  }
};

TEST(ClickFocus, WithoutAWindowManagerAClickGivesTheWindowClickedTheKeys) {
  test::TestDisplay& display = test::TestDisplay::shared();
  ASSERT_EQ(display.window_manager_pid(), -1);
  // The window that holds the focus before each click, as the program's own would.
  ProbeWindow own(
      {.x = 20, .y = 20, .width = 300, .height = 200, .override_redirect = false, .title = "own"});
  ProbeWindow plain({.x = 400,
                     .y = 20,
                     .width = 300,
                     .height = 200,
                     .override_redirect = false,
                     .title = "plain"});
  ProbeWindow menu(
      {.x = 800, .y = 20, .width = 200, .height = 200});  // places itself: a menu, a tooltip
  Xterm xterm(display.home(), 400, 400);
  ASSERT_TRUE(xterm.child.started());
  Window xterm_window = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        xterm_window = find_top_level("QelFocusXterm");
        return xterm_window != 0 && std::filesystem::exists(xterm.out);
      },
      60s))
      << "xterm's window " << (xterm_window ? "shown" : "not shown") << ", its shell "
      << (std::filesystem::exists(xterm.out) ? "reads" : "does not read") << " the keys; xterm "
      << xterm.state();

  struct Case {
    const char* what;
    int x, y;
    std::function<std::string()> typed;  // what the window clicked received
    bool takes_focus;
  } cases[] = {
      {"a plain X window", 550, 120, [&] { return plain.typed_text(); }, true},
      {"xterm", 500, 440, [&] { return file_text(xterm.out); }, true},
      {"a window that places itself", 900, 120, [&] { return menu.typed_text(); }, false},
      {"the desktop", 1500, 900, [] { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(own.focus());
    own.clear_events();
    const std::string before = c.typed();
    ASSERT_TRUE(
        call("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", c.x}, {"y", c.y}}).ok());
    auto typed = call("send_text", {{"text", "ab1"}});
    ASSERT_TRUE(typed.ok()) << typed.error();
    if (c.takes_focus) {
      EXPECT_TRUE(test::wait_until([&] { return c.typed() == before + "ab1"; }, 20s)) << c.typed();
      EXPECT_EQ(own.typed_text(), "");
    } else {
      // A manager leaves the focus where it was: the keys reach the window that held it.
      EXPECT_TRUE(test::wait_until([&] { return own.typed_text() == "ab1"; }, 20s))
          << own.typed_text();
      EXPECT_EQ(c.typed(), before);
    }
  }
}

}  // namespace
}  // namespace qel
