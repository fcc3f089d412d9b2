// The failsafe against the real X server: Esc and the pointer in the top-left corner, injected
// with XTest, abort a running macro and leave no key held.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "script_ops/op_args.h"
#include "engine/run.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

class FailsafeOnX : public ::testing::Test {
 protected:
  FailsafeOnX() {
    test::TestDisplay::shared();
    display_ = XOpenDisplay(nullptr);
    Settings s = default_settings();
    s.failsafeCorner = "top-left";
    s.playDesktopAnimations = false;
    state_ = make_app_state(s, std::nullopt);
  }
  ~FailsafeOnX() override {
    request_stop(*state_, "test over");
    idle();
    if (display_) XCloseDisplay(display_);
  }

  bool idle() {
    return test::wait_until([&] { return !state_->running_flag.load(); }, std::chrono::seconds(30));
  }
  bool loaded() {
    return test::wait_until([&] {
      for (const LogEntry& e : state_->run_log.get()) {
        if (e.text.rfind("qel API loaded", 0) == 0) return true;
      }
      return false;
    });
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, 0);
    XSync(display_, False);
  }
  bool key_down(KeySym sym) {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    const KeyCode k = XKeysymToKeycode(display_, sym);
    return (keys[k / 8] >> (k % 8)) & 1;
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  bool stopped_within(std::chrono::milliseconds t) {
    return test::wait_until([&] { return state_->stop_flag.load(); }, t);
  }
  std::string failsafe_line() {
    for (const LogEntry& e : state_->run_log.get()) {
      if (e.text.rfind("FAILSAFE: ", 0) == 0) return e.text + " [" + e.color + "]";
    }
    return "";
  }

  Display* display_ = nullptr;
  AppStateHandle state_;
};

TEST_F(FailsafeOnX, EscAbortsTheRunAndReleasesHeldKeys) {
  ASSERT_NE(display_, nullptr);
  key(XK_Shift_L, true);  // a key left held, as a macro's keyDown would leave it
  ASSERT_TRUE(key_down(XK_Shift_L));
  ASSERT_TRUE(start_macro_run_plain(state_, "esc.d.js", "qel.sleep(30000)"));
  ASSERT_TRUE(loaded());
  // Press and release until the watcher has seen a press (it polls every 50 ms, and a key it
  // first saw held must be seen up before a press counts).
  for (int i = 0; i < 20 && !state_->stop_flag.load(); ++i) {
    key(XK_Escape, true);
    stopped_within(std::chrono::milliseconds(200));
    key(XK_Escape, false);
    stopped_within(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(failsafe_line(), "FAILSAFE: Esc pressed — run aborted, held keys released [red]");
  EXPECT_EQ(stop_reason(*state_), "Esc pressed");
  EXPECT_EQ(state_->last_result.get()->error, "stopped by the user (Esc pressed)");
  EXPECT_TRUE(test::wait_until([&] { return !key_down(XK_Shift_L); }));
}

// A tap of Esc, down and up again at once (as `xdotool key Escape` sends it), is shorter than any
// poll of the key state: it must stop the run all the same, whatever the macro is doing.
TEST_F(FailsafeOnX, AQuickEscTapStopsTheRun) {
  ASSERT_NE(display_, nullptr);
  const KeyCode esc = XKeysymToKeycode(display_, XK_Escape);
  struct Case {
    const char* what;
    const char* source;
  } cases[] = {
      {"a macro that sleeps", "qel.sleep(30000)"},
      {"a macro in a tight loop", "while (true) {}"},
      {"a macro that waits on the screen",
       "qel.desktop.waitChange({x: 0, y: 0, width: 20, height: 20}, {timeout: 30})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_->run_log.set({});
    ASSERT_TRUE(start_macro_run_plain(state_, "tap.d.js", c.source));
    ASSERT_TRUE(loaded());
    // The watcher starts beside the run: tap until it has seen one (each tap alone never shows
    // in the key state).
    for (int i = 0; i < 50 && !state_->stop_flag.load(); ++i) {
      XTestFakeKeyEvent(display_, esc, True, 0);
      XTestFakeKeyEvent(display_, esc, False, 0);
      XSync(display_, False);
      stopped_within(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(failsafe_line(), "FAILSAFE: Esc pressed — run aborted, held keys released [red]");
    EXPECT_EQ(state_->last_result.get()->error, "stopped by the user (Esc pressed)");
  }
}

TEST_F(FailsafeOnX, PointerEnteringTheTopLeftCornerAbortsTheRun) {
  ASSERT_NE(display_, nullptr);
  if (state_->display_list.get(state_->host).empty()) GTEST_SKIP() << "the host lists no display";
  move(500, 500);
  ASSERT_TRUE(start_macro_run_plain(state_, "corner.d.js", "while (true) { qel.sleep(20); }"));
  ASSERT_TRUE(loaded());
  for (int i = 0; i < 20 && !state_->stop_flag.load(); ++i) {
    move(5, 7);
    stopped_within(std::chrono::milliseconds(200));
    move(500, 500);
    stopped_within(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(
      failsafe_line(),
      "FAILSAFE: mouse moved into the top-left corner — run aborted, held keys released [red]");
  EXPECT_EQ(state_->last_result.get()->error,
            "stopped by the user (mouse moved into the top-left corner)");
}

}  // namespace
}  // namespace qel
