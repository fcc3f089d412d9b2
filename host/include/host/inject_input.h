// Key sequences and input injection: the one road by which the host produces keyboard and mouse
// input. send_text, send_mouse_event and the screen rules build InputStep lists and hand them to
// inject_input; the application uses send_key_sequence to release keys after a stopped run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/input.h"
#include "platform/result.h"

namespace qel {

using input::Modifier;
using input::MouseButton;

// One non-modifier key as the key-sequence grammar names it.
struct KeyCode {
  enum Kind {
    Up,
    Right,
    Down,
    Left,
    PageUp,
    PageDown,
    Backspace,
    Delete,
    Enter,
    Tab,
    Esc,
    Home,
    Space,
    End,
    F,
    Digit,
    Letter,
    Comma,
    Period,
    Semicolon,
    Minus,
    Plus,
    Slash,
    NumpadAdd,
    NumpadSubtract,
    Char,
  };
  Kind kind = Enter;
  // F: 1..15; Digit: 0..9; Letter: 'a'..'z'; Char: the character. 0 for the other kinds.
  char32_t payload = 0;
  bool operator==(const KeyCode&) const = default;
};

// Items of a parsed key sequence.
struct TypedText {
  std::string text;  // UTF-8, not empty
  bool operator==(const TypedText&) const = default;
};
struct Chord {
  std::vector<Modifier> modifiers;  // in the order written, each at most once
  std::optional<KeyCode> key;
  bool operator==(const Chord&) const = default;
};
using KeySequenceItem = std::variant<TypedText, Chord>;

// Input steps, in the order of their variant index.
namespace step {
struct MouseMove {
  int32_t x, y;
  bool operator==(const MouseMove&) const = default;
};
struct ButtonDown {
  MouseButton button;
  bool operator==(const ButtonDown&) const = default;
};
struct ButtonUp {
  MouseButton button;
  bool operator==(const ButtonUp&) const = default;
};
struct ModifierDown {
  Modifier modifier;
  bool operator==(const ModifierDown&) const = default;
};
struct ModifierUp {
  Modifier modifier;
  bool operator==(const ModifierUp&) const = default;
};
struct KeyClick {
  KeyCode key;
  bool operator==(const KeyClick&) const = default;
};
struct KeyDown {
  KeyCode key;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  KeyCode key;
  bool operator==(const KeyUp&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct WheelVertical {
  int32_t notches;
  bool operator==(const WheelVertical&) const = default;
};
struct WheelHorizontal {
  int32_t notches;
  bool operator==(const WheelHorizontal&) const = default;
};
struct WheelPixels {
  double dx, dy;
  bool operator==(const WheelPixels&) const = default;
};
struct Wait {
  uint64_t ms;
  bool operator==(const Wait&) const = default;
};
}  // namespace step

using InputStep =
    std::variant<step::MouseMove, step::ButtonDown, step::ButtonUp, step::ModifierDown,
                 step::ModifierUp, step::KeyClick, step::KeyDown, step::KeyUp, step::Text,
                 step::WheelVertical, step::WheelHorizontal, step::WheelPixels, step::Wait>;

// The grammar: text with chords such as "${KEY_CTRL+KEY_L}". Errors begin "bad_key: ".
Result<std::vector<KeySequenceItem>> parse_key_sequence(std::string_view text);
std::vector<InputStep> sequence_steps(const std::vector<KeySequenceItem>& items);
// hold true keeps only the presses, hold false only the releases.
std::vector<InputStep> apply_hold(const std::vector<InputStep>& steps, bool hold);

// Performs the steps in order; after a failure, releases what the earlier steps left held.
// Errors begin "input_failed: ". The first form sends through the synthesizer `make` makes (none is
// made for no steps), the second through the one given.
VoidResult inject_input(const std::vector<InputStep>& steps, const input::SynthesizerFactory& make);
VoidResult inject_input(const std::vector<InputStep>& steps, input::Synthesizer& synth);

// The release steps needed after the first n steps of a list, most recent press first.
std::vector<InputStep> pending_releases(const std::vector<InputStep>& steps, size_t n);
// "Up", "F5", "A", "Numpad +", ...
std::string key_label(const KeyCode& key);

// parse_key_sequence + sequence_steps (+ apply_hold when hold has a value) + inject_input: what
// send_text does, through the synthesizer `make` makes. send_key_sequence(make, "${KEY_SHIFT}",
// false) releases Shift.
VoidResult send_key_sequence(const input::SynthesizerFactory& make, std::string_view text,
                             std::optional<bool> hold = std::nullopt);

// The pixel wheel's carried remainder, in wheel units (120 per notch); for tests.
struct WheelResidual {
  double x = 0, y = 0;
};
WheelResidual wheel_residual();
void set_wheel_residual(WheelResidual r);

}  // namespace qel
