// The XTest synthesizer against the test harness's Xvfb, with the probe window receiving.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

#include "platform/input.h"
#include "platform/x11.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::input {
namespace {

using test::ProbeEvent;
using test::ProbeWindow;

std::vector<TypedUnit> units_of(const std::u32string& s) {
  std::vector<TypedUnit> u;
  for (char32_t c : s) u.push_back(c == U'\n' ? Key::of(NamedKey::Return) : Key::of_char(c));
  return u;
}

size_t presses(const std::vector<ProbeEvent>& ev, unsigned long keysym) {
  size_t n = 0;
  for (const auto& e : ev) n += e.kind == ProbeEvent::kKeyPress && e.keysym == keysym;
  return n;
}

std::string text_of(const std::vector<ProbeEvent>& ev) {
  std::string s;
  for (const auto& e : ev) {
    if (e.kind == ProbeEvent::kKeyPress) s += e.text;
  }
  return s;
}

// Keycodes without any symbol, as another client sees them.
int empty_keycodes() {
  Display* d = XOpenDisplay(nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  int empty = 0;
  for (int kc = 0; kc <= max_kc - min_kc; ++kc) {
    bool none = true;
    for (int i = 0; i < per; ++i) none = none && map[kc * per + i] == NoSymbol;
    empty += none;
  }
  XFree(map);
  XCloseDisplay(d);
  return empty;
}

TEST(X11Synthesizer, TypesKeymapAndForeignCharactersInOrderAndRestoresTheKeymap) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  const int empty_before = empty_keycodes();
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  // The probe has never read a key before: it loads its keymap on the first event of this text.
  // More distinct foreign characters than two per spare keycode, so spares are remapped within
  // the text, and characters typed again after their spare was taken for another.
  const std::u32string text =
      U"Hello, World! ~|{}<>?\"_+ é€中😀ß ж\nЖЁЯ ÀÉÎÕÜ αβγδεζηθικλμνξοπρστυφχψω ąęłńśźż 0123456789 "
      U"é€中😀ß";
  ASSERT_TRUE((*synth)->type(units_of(text)).ok());
  const std::string want = u32_to_utf8(text);
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= want.size(); }));
  EXPECT_EQ(probe.typed_text(), want);
  // The spare keycodes are emptied again once typing has paused.
  EXPECT_TRUE(test::wait_until([&] { return empty_keycodes() == empty_before; }));
}

// The call answers once its events are sent: the spares it mapped are emptied later, and a text
// typed before then reuses them, also from another thread while the first one has returned.
TEST(X11Synthesizer, SparesAreEmptiedAfterTheCallAndReusedUntilThen) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  const int empty_before = empty_keycodes();
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  ASSERT_TRUE((*synth)->type(units_of(U"é")).ok());
  EXPECT_LT(empty_keycodes(), empty_before) << "the call waited for the keymap to be restored";
  std::thread other([] {
    auto s = make_x11_synthesizer();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE((*s)->type(units_of(U"éж")).ok());
  });
  other.join();
  const std::string want = "éé" "ж";
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= want.size(); }));
  EXPECT_EQ(probe.typed_text(), want);
  EXPECT_TRUE(test::wait_until([&] { return empty_keycodes() == empty_before; }));
  // After the restore the same characters are mapped afresh.
  probe.clear_events();
  ASSERT_TRUE((*synth)->type(units_of(U"жé")).ok());
  const std::string again = "жé";
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= again.size(); }));
  EXPECT_EQ(probe.typed_text(), again);
}

// Another client's keyboard grab (an open menu, a screen locker) would take the keys: typing and
// key presses fail instead, releases still go out, and once the grab ends typing works again.
TEST(X11Synthesizer, AnotherClientsKeyboardGrabFailsTypingAndKeyPresses) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(d, False);
  const std::string blocked = std::string(
      "simulating input failed: (not all input events were sent. they may have been ") +
      kBlockedByGrab + ")";
  for (const auto& units : {units_of(U"abc"), units_of(U"é")}) {
    auto grabbed = make_x11_synthesizer();
    ASSERT_TRUE(grabbed.ok()) << grabbed.error();
    auto r = (*grabbed)->type(units);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), blocked);
  }
  {
    auto grabbed = make_x11_synthesizer();
    ASSERT_TRUE(grabbed.ok()) << grabbed.error();
    auto r = (*grabbed)->key(Key::of(NamedKey::Control), KeyAction::Press);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), blocked);
    EXPECT_TRUE((*grabbed)->key(Key::of(NamedKey::Control), KeyAction::Release).ok());
  }
  XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  probe.clear_events();
  auto after = make_x11_synthesizer();
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_TRUE((*after)->type(units_of(U"ok é")).ok());
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= 5; }));
  EXPECT_EQ(probe.typed_text(), "ok é");
}

TEST(X11Synthesizer, CapsLockIsTakenIntoAccount) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  ASSERT_TRUE((*synth)->key(Key::of_char(U'a'), KeyAction::Click).ok());  // no Shift pressed
  Display* d = XOpenDisplay(nullptr);
  KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock);
  XTestFakeKeyEvent(d, caps, True, 0);
  XTestFakeKeyEvent(d, caps, False, 0);
  XSync(d, False);
  ASSERT_TRUE((*synth)->type(units_of(U"aB1é")).ok());
  XTestFakeKeyEvent(d, caps, True, 0);
  XTestFakeKeyEvent(d, caps, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= 6; }));
  EXPECT_EQ(probe.typed_text(), "aaB1é");
}

TEST(X11Synthesizer, AHeldKeyDoesNotRepeatWhileTheServerRepeatsPlainXTestKeys) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  Display* d = XOpenDisplay(nullptr);
  // The server's own behaviour: a key held through bare XTest repeats.
  KeyCode q = XKeysymToKeycode(d, XK_q);
  XTestFakeKeyEvent(d, q, True, 0);
  XSync(d, False);
  bool repeated = probe.wait_for([](const auto& ev) { return presses(ev, XK_q) >= 2; },
                                 std::chrono::seconds(3));
  XTestFakeKeyEvent(d, q, False, 0);
  XSync(d, False);
  ASSERT_TRUE(repeated) << "the X server does not repeat held keys; this test shows nothing";

  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  for (Key k : {Key::of_char(U'w'), Key::of(NamedKey::Down), Key::of_char(U'ж')}) {
    probe.clear_events();
    ASSERT_TRUE((*synth)->key(k, KeyAction::Press).ok());
    // Wait well past the repeat delay for a second press, which must not come.
    EXPECT_FALSE(probe.wait_for(
        [](const auto& ev) {
          size_t n = 0;
          for (const auto& e : ev) n += e.kind == ProbeEvent::kKeyPress;
          return n >= 2;
        },
        std::chrono::milliseconds(1500)));
    ASSERT_TRUE((*synth)->key(k, KeyAction::Release).ok());
    EXPECT_TRUE(probe.wait_for([](const auto& ev) {
      return !ev.empty() && ev.back().kind == ProbeEvent::kKeyRelease;
    }));
  }
  // Released keys repeat again as before.
  KeyCode w = XKeysymToKeycode(d, XK_w);
  XKeyboardState ks{};
  XGetKeyboardControl(d, &ks);
  EXPECT_TRUE((ks.auto_repeats[w / 8] >> (w % 8)) & 1);
  XCloseDisplay(d);
}

TEST(X11Synthesizer, PointerButtonsAndWheel) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 300, .y = 200, .width = 200, .height = 100});
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  ASSERT_TRUE((*synth)->move_to({350, 260}).ok());
  auto p = (*synth)->pointer();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, (Point{350, 260}));
  ASSERT_TRUE((*synth)->button(MouseButton::Right, true).ok());
  ASSERT_TRUE((*synth)->button(MouseButton::Right, false).ok());
  ASSERT_TRUE((*synth)->scroll(2, false).ok());
  ASSERT_TRUE((*synth)->scroll(-1, true).ok());
  auto buttons = [](const std::vector<ProbeEvent>& ev) {
    std::vector<unsigned> b;
    for (const auto& e : ev) {
      if (e.kind == ProbeEvent::kButtonPress) b.push_back(e.button);
    }
    return b;
  };
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return buttons(ev).size() >= 4; }));
  EXPECT_EQ(buttons(probe.events()), (std::vector<unsigned>{3, 5, 5, 6}));
  for (const auto& e : probe.events()) {
    if (e.kind != ProbeEvent::kButtonPress) continue;
    EXPECT_EQ(e.root_x, 350);
    EXPECT_EQ(e.root_y, 260);
  }
}

}  // namespace
}  // namespace qel::input
