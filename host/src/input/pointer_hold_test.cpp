// Pointer moves after a click while the window manager holds the pointer: openbox, with its usual
// click-to-focus bindings, freezes the pointer from a press on a managed window until it has
// handled the press, so a busy (here stopped) manager keeps the next move back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "host/inject_input.h"
#include "platform/input.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// The X synthesizer, with an action at a given reading of the pointer.
class Watched : public input::Synthesizer {
 public:
  explicit Watched(std::unique_ptr<input::Synthesizer> real) : real_(std::move(real)) {}
  int reads = 0;
  int act_at = 0;  // 0: never
  std::function<void()> act;

  VoidResult move_to(input::Point p) override { return real_->move_to(p); }
  VoidResult button(input::MouseButton b, bool down) override { return real_->button(b, down); }
  VoidResult key(const input::Key& k, input::KeyAction a) override { return real_->key(k, a); }
  VoidResult scroll(int32_t n, bool horizontal) override { return real_->scroll(n, horizontal); }
  VoidResult type(const std::vector<input::TypedUnit>& units) override {
    return real_->type(units);
  }
  Result<input::Point> pointer() override {
    if (++reads == act_at && act) act();
    return real_->pointer();
  }
  std::optional<bool> pointer_grabbed_elsewhere() override {
    return real_->pointer_grabbed_elsewhere();
  }

 private:
  std::unique_ptr<input::Synthesizer> real_;
};

// Where a window's middle is on the root.
input::Point middle_of(Window w, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), width / 2, height / 2, &x, &y, &child);
  XCloseDisplay(d);
  return {x, y};
}

TEST(PointerHold, AMoveWaitsForTheManagerThatHoldsThePointerAndSaysWhoHeldIt) {
  // The process's own X connection (the synthesizer's) lives to its end, and so does the display.
  test::TestDisplay& display = test::TestDisplay::shared(
      {.width = 1280, .height = 720, .window_manager = true, .wm_defaults = true});
  const pid_t wm = display.window_manager_pid();
  ASSERT_GT(wm, 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{wm};
  // A managed window (the manager grabs its buttons) and one it does not manage.
  test::ProbeWindow managed({.x = 100,
                             .y = 100,
                             .width = 300,
                             .height = 200,
                             .override_redirect = false,
                             .title = "managed",
                             .wm_class = "qel-managed"},
                            0x3070c0);
  test::ProbeWindow unmanaged({.x = 800, .y = 400, .width = 200, .height = 200}, 0xc07030);
  const input::Point on_managed = middle_of(managed.id(), 300, 200);
  const input::Point on_unmanaged = middle_of(unmanaged.id(), 200, 200);

  struct Case {
    const char* what;
    input::Point click;
    int resume_at_read;  // 0: the manager stays stopped through the move
    bool moves;
  } cases[] = {
      // Well past the readings a move used to make before it gave up.
      {"the manager comes back while the move waits", on_managed, 110, true},
      {"the manager stays stopped", on_managed, 0, false},
      {"a window the manager does not hold", on_unmanaged, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto real = input::make_x11_synthesizer();
    ASSERT_TRUE(real.ok()) << real.error();
    Watched synth(std::move(*real));
    ASSERT_TRUE(inject_input({step::MouseMove{c.click.x, c.click.y}}, synth).ok());
    const input::Point target{600 + 10 * n, 600};
    ++n;
    ASSERT_EQ(::kill(wm, SIGSTOP), 0);
    synth.reads = 0;
    synth.act_at = c.resume_at_read;
    synth.act = [wm] { ::kill(wm, SIGCONT); };
    auto r = inject_input({step::ButtonDown{MouseButton::Left}, step::ButtonUp{MouseButton::Left},
                           step::MouseMove{target.x, target.y}},
                          synth);
    if (c.moves) {
      EXPECT_TRUE(r.ok()) << r.error();
      auto at = synth.pointer();
      ASSERT_TRUE(at.ok());
      EXPECT_EQ(*at, target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(
          r.error().rfind("input_failed: mouse move to " + std::to_string(target.x) + "," +
                              std::to_string(target.y) + ": input_blocked: the pointer stayed at " +
                              std::to_string(c.click.x) + "," + std::to_string(c.click.y),
                          0),
          0u)
          << r.error();
      EXPECT_NE(r.error().find("Another client holds the pointer grabbed"), std::string::npos)
          << r.error();
      EXPECT_EQ(r.error().find("discarded"), std::string::npos) << r.error();
    }
    ::kill(wm, SIGCONT);
    // Once the manager has handled the click, the held move arrives.
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto at = synth.pointer();
          return at.ok() && *at == target;
        },
        20s));
  }
}

}  // namespace
}  // namespace qel
