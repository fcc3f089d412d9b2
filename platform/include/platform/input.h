// Keyboard and mouse synthesis: the platform half of the input pipeline.
//
// The host's inject_input decides what to send; a Synthesizer sends it. The X11 implementation
// uses XTest. Coordinates are physical pixels of the virtual screen (the primary monitor's top-left
// corner is 0,0; monitors left of or above it have negative coordinates).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qel::input {

enum class MouseButton { Left = 0, Right = 1, Middle = 2 };
enum class Modifier { Ctrl = 0, Alt = 1, Shift = 2, Win = 3 };

// Keys pressed by name rather than by the character they type.
enum class NamedKey {
  Up,
  Right,
  Down,
  Left,
  PageUp,
  PageDown,
  Backspace,
  Delete,
  Return,
  Tab,
  Escape,
  Home,
  Space,
  End,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  Control,
  Alt,
  Shift,
  Meta,
};

enum class KeyAction { Press, Release, Click };

// One key: a named key, or the key that types a Unicode character (named == false).
struct Key {
  bool named = true;
  NamedKey name = NamedKey::Return;
  char32_t ch = 0;
  static Key of(NamedKey k) { return Key{true, k, 0}; }
  static Key of_char(char32_t c) { return Key{false, NamedKey::Return, c}; }
  bool operator==(const Key&) const = default;
};

// One unit of a typed text: a character, or Return / Tab sent as those keys.
using TypedUnit = Key;

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// What every operation fails with when the X server refuses its XTest requests: "simulating input
// failed: (not all input events were sent. they may have been <this>: <request>: <X error>)".
inline constexpr const char* kRefusedByServer = "refused by the X server";

// Failure texts are the messages the host wraps: "simulating input failed: (...)",
// "you tried to simulate invalid input: (...)", "there were no empty keycodes that could be used",
// "error when mapping keycode to keysym: (...)", "error when unmapping keysym: (...)",
// "could not get the dimensions of the screen".
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;

  // Moves the pointer to p, or to the screen's point nearest to it: the pointer never leaves the
  // screen, and a point beyond it leaves the pointer on the nearest edge.
  virtual VoidResult move_to(Point p) = 0;
  // Where move_to(p) leaves the pointer: p itself on the screen, else the nearest point on it.
  virtual Point reachable(Point p) { return p; }
  virtual VoidResult button(MouseButton b, bool down) = 0;
  // A character key presses the key that produces it with the current layout; the modifiers the
  // character may need are not pressed (a chord's own modifiers are separate steps).
  virtual VoidResult key(const Key& k, KeyAction a) = 0;
  // Whole notches; vertical positive scrolls down (toward the user), horizontal positive right.
  virtual VoidResult scroll(int32_t notches, bool horizontal) = 0;
  // Types the units as one batch, pressing whatever the layout needs for each character (Shift,
  // AltGr, Caps Lock taken into account); characters the layout lacks are typed all the same.
  // Answers once the events are sent; the keymap is restored later, on a thread of its own.
  // While another client holds the keyboard grab (an open menu), key events go to that client.
  virtual VoidResult type(const std::vector<TypedUnit>& units) = 0;
  // The pointer as the server reports it.
  virtual Result<Point> pointer() = 0;
  // Whether another client holds the pointer grabbed. Such a grab can keep moves back: a window
  // manager that focuses on click freezes the pointer from a press until it has handled it, and a
  // grab may confine the pointer. nullopt when it cannot be told.
  virtual std::optional<bool> pointer_grabbed_elsewhere() { return std::nullopt; }
};

// A synthesizer on the process's X connection. Keys and buttons it holds stay held when it is
// destroyed; a key held by Press does not autorepeat until it is released.
Result<std::unique_ptr<Synthesizer>> make_x11_synthesizer();

// What makes the synthesizer one input call sends its steps through: make_x11_synthesizer on the
// desktop, a stand-in in tests.
using SynthesizerFactory = std::function<Result<std::unique_ptr<Synthesizer>>()>;

// UTF-8 to code points; invalid sequences become U+FFFD.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

}  // namespace qel::input
