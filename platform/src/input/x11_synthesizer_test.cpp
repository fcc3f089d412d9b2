// The XTest synthesizer against the test harness's Xvfb, with the probe window receiving.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
  // More distinct foreign characters than four per spare keycode, so spares are remapped within
  // the text, and characters typed again after their spare was taken for another.
  const std::u32string text =
      U"Hello, World! ~|{}<>?\"_+ é€中😀ß ж\nЖЁЯ ÀÉÎÕÜ αβγδεζηθικλμνξοπρστυφχψω ąęłńśźż 0123456789 "
      U"的一是不了人我在有他这为之大来以个上们到说国和地也子时道出而要于就下得可那你对生会自 "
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
  const std::string want =
      "éé"
      "ж";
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

// A window of its own connection that records the keysyms of its key presses (the modifiers
// pressed around them left out) and its focus changes; with grab it holds the keyboard grab, as an
// open menu does.
class KeyWindow {
 public:
  explicit KeyWindow(int x) : d_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | FocusChangeMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, 300, 120, 80, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWEventMask, &a);
    XMapWindow(d_, w_);
    XSync(d_, False);
    test::wait_until([&] { return read(MapNotify); });
  }
  ~KeyWindow() { XCloseDisplay(d_); }
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  bool grab() {
    bool ok =
        XGrabKeyboard(d_, w_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(d_, False);
    return ok;
  }
  void ungrab() {
    XUngrabKeyboard(d_, CurrentTime);
    XSync(d_, False);
  }
  bool focus() {
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    return test::wait_until([&] { return read(FocusIn); });
  }
  // Waits until `n` key presses have arrived in all.
  bool wait_keys(size_t n) {
    return test::wait_until([&] {
      read(0);
      return keys.size() >= n;
    });
  }

  std::vector<KeySym> keys;
  std::vector<int> focus_changes;  // FocusIn / FocusOut, in order

 private:
  // Reads what has arrived; answers whether an event of type `want` was among it.
  bool read(int want) {
    bool seen = false;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      seen = seen || ev.type == want;
      if (ev.type == KeyPress) {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        if (!IsModifierKey(sym)) keys.push_back(sym);
      } else if (ev.type == FocusIn || ev.type == FocusOut) {
        focus_changes.push_back(ev.type);
      }
    }
    return seen;
  }

  Display* d_;
  Window w_ = 0;
};

// Key events while another client holds the keyboard grab go to that client, as the real
// keyboard's do: that is how a macro drives an open menu. Typed text, spare-key characters and
// named keys alike; once the grab ends they go to the focused window again.
TEST(X11Synthesizer, KeysGoToTheClientThatGrabsTheKeyboard) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 200, .height = 100});
  ASSERT_TRUE(probe.focus());
  KeyWindow grabber(400);
  ASSERT_TRUE(grabber.grab());
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  ASSERT_TRUE((*synth)->type(units_of(U"ab é")).ok());
  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Down), KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Escape), KeyAction::Click).ok());
  ASSERT_TRUE(grabber.wait_keys(6));
  EXPECT_EQ(grabber.keys,
            (std::vector<KeySym>{XK_a, XK_b, XK_space, XK_eacute, XK_Down, XK_Escape}));
  grabber.ungrab();
  ASSERT_TRUE((*synth)->type(units_of(U"ok é")).ok());
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= 5; }));
  EXPECT_EQ(probe.typed_text(), "ok é");
  EXPECT_EQ(grabber.keys.size(), 6u) << "keys went to the former grabber";
}

// Typing takes no grab of its own: the focused window sees its keys and no focus change at all.
TEST(X11Synthesizer, TypingLeavesTheFocusedWindowsFocusAlone) {
  test::TestDisplay::shared();
  KeyWindow target(100);
  ASSERT_TRUE(target.focus());
  target.focus_changes.clear();
  auto synth = make_x11_synthesizer();
  ASSERT_TRUE(synth.ok()) << synth.error();
  ASSERT_TRUE((*synth)->type(units_of(U"x")).ok());
  ASSERT_TRUE((*synth)->key(Key::of(NamedKey::Down), KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->type(units_of(U"é")).ok());
  // Focus events would come before the key events they belong to.
  ASSERT_TRUE(target.wait_keys(3));
  EXPECT_EQ(target.keys, (std::vector<KeySym>{XK_x, XK_Down, XK_eacute}));
  EXPECT_TRUE(target.focus_changes.empty()) << target.focus_changes.size() << " focus change(s)";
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
  // More lower-case letters outside the keymap than two levels of the spares hold: the third
  // and fourth levels keep their case under Caps Lock too.
  const std::u32string many = U"αβγδεζηθικλμνξοπρστυφχψω абвгдежзийклмнопрстуфхцчшщъыьэюя ÀÉ";
  ASSERT_TRUE((*synth)->type(units_of(many)).ok());
  XTestFakeKeyEvent(d, caps, True, 0);
  XTestFakeKeyEvent(d, caps, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  const std::string want = "aaB1é" + u32_to_utf8(many);
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= want.size(); }));
  EXPECT_EQ(probe.typed_text(), want);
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
    EXPECT_TRUE(probe.wait_for(
        [](const auto& ev) { return !ev.empty() && ev.back().kind == ProbeEvent::kKeyRelease; }));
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
