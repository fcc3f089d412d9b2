// inject_input: performs InputStep lists through the synthesizer, with the delivery checks (typed
// text sent as one batch, pointer moves read back) and the release of what a failed list held.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/inject_input.h"
#include "platform/saturate.h"

namespace qel {
namespace {

// Carries out a list of input steps in order and stops at the first one that fails. inject_input
// gives each step to perform, which picks by step type between a direct synthesizer call, move,
// type_text, wheel_pixels or a sleep. After a failure, pending_releases replays the earlier steps
// to find what is still down, describe words the failed step, and the owed releases are sent
// before the error is returned. The part of a wheel notch not yet sent outlives a call and is
// shared by the whole process. send_key_sequence feeds parsed text into the same path.
constexpr const char* kDiscardedInput =
    "The X server discarded the injected input. Another client can hold synthetic input back: a "
    "pointer grab that confines the pointer (a screen locker or a drag in progress), a window "
    "manager that confines the pointer, or an X server whose XTEST extension refuses clients. "
    "Clear that on this machine and run again.";

// Guards every access to g_wheel. It is let go before any scroll request is sent, so a slow server
// does not block readers of the remainder.
std::mutex g_wheel_mu;
WheelResidual g_wheel;  // wheel units (120 per notch) not yet sent

const char* modifier_name(Modifier m) {
  switch (m) {
    case Modifier::Ctrl: return "Ctrl";
    case Modifier::Alt: return "Alt";
    case Modifier::Shift: return "Shift";
    case Modifier::Win: return "Win";
  }
  return "?";
}

const char* button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
  }
  return "?";
}

input::NamedKey modifier_key(Modifier m) {
  switch (m) {
    case Modifier::Ctrl: return input::NamedKey::Control;
    case Modifier::Alt: return input::NamedKey::Alt;
    case Modifier::Shift: return input::NamedKey::Shift;
    case Modifier::Win: return input::NamedKey::Meta;
  }
  return input::NamedKey::Control;
}

// Only the editing, navigation and function keys become named keys; the rest are sent as
// characters. NumpadAdd and Plus therefore both send '+', and only key_label tells them apart.
input::Key synthesized_key(const KeyCode& k) {
  using input::Key;
  using input::NamedKey;
  switch (k.kind) {
    case KeyCode::Up: return Key::of(NamedKey::Up);
    case KeyCode::Right: return Key::of(NamedKey::Right);
    case KeyCode::Down: return Key::of(NamedKey::Down);
    case KeyCode::Left: return Key::of(NamedKey::Left);
    case KeyCode::PageUp: return Key::of(NamedKey::PageUp);
    case KeyCode::PageDown: return Key::of(NamedKey::PageDown);
    case KeyCode::Backspace: return Key::of(NamedKey::Backspace);
    case KeyCode::Delete: return Key::of(NamedKey::Delete);
    case KeyCode::Enter: return Key::of(NamedKey::Return);
    case KeyCode::Tab: return Key::of(NamedKey::Tab);
    case KeyCode::Esc: return Key::of(NamedKey::Escape);
    case KeyCode::Home: return Key::of(NamedKey::Home);
    case KeyCode::Space: return Key::of(NamedKey::Space);
    case KeyCode::End: return Key::of(NamedKey::End);
    case KeyCode::F: {
      // Numbers 1 to 14 pass through and anything else becomes 15, so the sum below cannot leave
      // the range F1 to F15.
      int n = (k.payload >= 1 && k.payload <= 14) ? static_cast<int>(k.payload) : 15;
      // Relies on F1 to F15 being consecutive in NamedKey: 7 gives F1 + 6, which is F7.
      return Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + n - 1));
    }
    // The payload of a Digit is its value, not its character: 7 becomes '7'. Letter and Char
    // payloads already are characters.
    case KeyCode::Digit: return Key::of_char(U'0' + k.payload);
    case KeyCode::Letter: return Key::of_char(k.payload);
    case KeyCode::Comma: return Key::of_char(U',');
    case KeyCode::Period: return Key::of_char(U'.');
    case KeyCode::Semicolon: return Key::of_char(U';');
    case KeyCode::Minus: return Key::of_char(U'-');
    case KeyCode::Plus: return Key::of_char(U'+');
    case KeyCode::Slash: return Key::of_char(U'/');
    case KeyCode::NumpadAdd: return Key::of_char(U'+');
    case KeyCode::NumpadSubtract: return Key::of_char(U'-');
    case KeyCode::Char: return Key::of_char(k.payload);
  }
  return Key::of_char(k.payload);
}

// Shortest decimal form; 120.0 reads 120.
std::string shortest(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // 64 bytes hold the longest of these. It writes no terminator, so the string is built from the
  // end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool near(input::Point a, int32_t x, int32_t y) {
  // Up to two pixels off on each axis counts as arrived: for 10,10 the point 12,8 is near and
  // 13,10 is not. The 64-bit difference cannot overflow for coordinates at opposite ends of the
  // 32-bit range.
  return std::abs(static_cast<int64_t>(a.x) - x) <= 2 &&
         std::abs(static_cast<int64_t>(a.y) - y) <= 2;
}

// held must be in the order pressed, as it becomes the prefix of key steps: Ctrl then Shift gives
// "key Ctrl+Shift+é down". The other steps are described without it.
std::string describe(const InputStep& s, const std::vector<Modifier>& held) {
  auto label = [&](const KeyCode& k) {
    std::string out;
    for (Modifier m : held) {
      out += modifier_name(m);
      out += "+";
    }
    return out + key_label(k);
  };
  struct V {
    const std::vector<Modifier>& held;
    decltype(label)& lab;
    std::string operator()(const step::MouseMove& m) {
      return "mouse move to " + std::to_string(m.x) + "," + std::to_string(m.y);
    }
    std::string operator()(const step::ButtonDown& b) {
      return std::string(button_name(b.button)) + " mouse button down";
    }
    std::string operator()(const step::ButtonUp& b) {
      return std::string(button_name(b.button)) + " mouse button up";
    }
    std::string operator()(const step::ModifierDown& m) {
      return std::string(modifier_name(m.modifier)) + " down";
    }
    std::string operator()(const step::ModifierUp& m) {
      return std::string(modifier_name(m.modifier)) + " up";
    }
    std::string operator()(const step::KeyClick& k) { return "key " + lab(k.key); }
    std::string operator()(const step::KeyDown& k) { return "key " + lab(k.key) + " down"; }
    std::string operator()(const step::KeyUp& k) { return "key " + lab(k.key) + " up"; }
    // Gives the number of characters and leaves the text itself out of the message. The count is
    // taken before type_text drops carriage returns, so "ab\r" reads 3.
    std::string operator()(const step::Text& t) {
      return "typing " + std::to_string(input::utf8_to_u32(t.text).size()) + " character(s)";
    }
    std::string operator()(const step::WheelVertical& w) {
      return "vertical wheel " + std::to_string(w.notches);
    }
    std::string operator()(const step::WheelHorizontal& w) {
      return "horizontal wheel " + std::to_string(w.notches);
    }
    std::string operator()(const step::WheelPixels& w) {
      return "wheel " + shortest(w.dx) + "," + shortest(w.dy) + " px";
    }
    std::string operator()(const step::Wait& w) { return "wait " + std::to_string(w.ms) + " ms"; }
  };
  return std::visit(V{held, label}, s);
}

// How long a move waits for the pointer to show at its target. The server moves an unheld
// pointer as it reads the request, but a pointer frozen by another client's grab moves only when
// that client lets it go: a window manager that focuses on click holds the pointer from a press
// until it has handled it, which a loaded machine can stretch to seconds. Only a move that is kept
// back waits this long.
constexpr auto kPointerEvidenceBound = std::chrono::seconds(5);

// Reports a blocked move only when the pointer could be read before and after, ended exactly where
// it started, and did not start near the target. In every other case an accepted request counts as
// success.
VoidResult move(input::Synthesizer& synth, const step::MouseMove& m) {
  // Read before the request goes out: afterwards there would be no telling a pointer that never
  // left from one that was moved elsewhere.
  auto start = synth.pointer();
  if (auto r = synth.move_to({m.x, m.y}); !r) return r;
  // A point beyond the screen leaves the pointer on the nearest edge, where it is looked for.
  const input::Point target = synth.reachable({m.x, m.y});
  // The steady clock keeps the bound at its length when the system time is changed during the
  // wait.
  const auto until = std::chrono::steady_clock::now() + kPointerEvidenceBound;
  // The pauses run 1, 2, 4, 8 and then 16 ms, so a normal move is seen almost at once and a held
  // one does not keep the processor busy.
  auto pause = std::chrono::milliseconds(1);
  Result<input::Point> last = synth.pointer();
  for (;;) {
    // A pointer that cannot be read leaves nothing to wait for.
    if (!last || near(*last, target.x, target.y)) return ok_status();
    // Tested after the latest reading has been compared, so a pointer that arrives during the last
    // pause still counts.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
    last = synth.pointer();
  }
  // A pointer that went elsewhere was moved by someone else after this move: it was not held.
  if (!start || !(*last == *start) || near(*start, target.x, target.y)) return ok_status();
  std::string text = "input_blocked: the pointer stayed at " + std::to_string(start->x) + "," +
                     std::to_string(start->y) + " instead of reaching " + std::to_string(target.x) +
                     "," + std::to_string(target.y) + ". ";
  // The answer is optional: an unknown one does not equal true and falls through to the general
  // explanation below.
  if (synth.pointer_grabbed_elsewhere() == true) {
    return error(
        text +
        "Another client holds the pointer grabbed and kept it there: a window manager that has not "
        "yet "
        "handled the last click (busy or stopped), an open menu, a drag in progress or a screen "
        "locker. Let that program answer or close it and run again.");
  }
  return error(text + kDiscardedInput);
}

// Collects the whole text before sending, so a null byte anywhere means that none of it is typed,
// and the synthesizer gets a single type call.
VoidResult type_text(input::Synthesizer& synth, const std::string& text) {
  std::vector<input::TypedUnit> units;
  for (char32_t c : input::utf8_to_u32(text)) {
    // Dropping the carriage return makes a CR LF pair one Return: "a\r\nb" types a, Return, b. A
    // carriage return on its own types nothing.
    if (c == U'\r') continue;
    if (c == 0) return error("the text contained a null byte");
    if (c == U'\t') {
      units.push_back(input::Key::of(input::NamedKey::Tab));
    } else if (c == U'\n') {
      units.push_back(input::Key::of(input::NamedKey::Return));
    } else {
      units.push_back(input::Key::of_char(c));
    }
  }
  // Text that is empty or holds only carriage returns succeeds without a request.
  if (units.empty()) return ok_status();
  return synth.type(units);
}

// X has whole wheel notches only: the pixel distance is turned into wheel units (1.2 per pixel),
// whole notches of 120 units are sent and the rest is carried to the next step.
VoidResult wheel_pixels(input::Synthesizer& synth, const step::WheelPixels& w) {
  // Kept so that a failed scroll can put the remainder back as it was before this step.
  WheelResidual previous;
  int32_t nx = 0, ny = 0;
  {
    std::lock_guard lk(g_wheel_mu);
    previous = g_wheel;
    // With nothing carried, 170 px gives 204 units: one notch is sent and 84 units stay. Another
    // 30 px adds 36 and completes the next notch at 120.
    double ux = w.dx * 1.2 + g_wheel.x;
    double uy = w.dy * 1.2 + g_wheel.y;
    int32_t ix = saturate_cast<int32_t>(ux), iy = saturate_cast<int32_t>(uy);
    // Integer division rounds toward zero, so the remainder keeps the sign of the movement: -300
    // units give -2 notches and leave -60.
    nx = ix / 120;
    ny = iy / 120;
    // An infinite or NaN sum is replaced by 0; if stored, it would turn up in the sum of every
    // later step.
    g_wheel.x = std::isfinite(ux) ? ux - nx * 120.0 : 0;
    g_wheel.y = std::isfinite(uy) ? uy - ny * 120.0 : 0;
  }
  // The remainder is already stored, so a movement below one notch succeeds with nothing sent.
  if (nx == 0 && ny == 0) return ok_status();
  // Counts one event per axis, however many notches it carries, for the "1 of 2" in the error.
  int total = (nx != 0) + (ny != 0), sent = 0;
  VoidResult r = ok_status();
  if (ny != 0) {
    r = synth.scroll(ny, false);
    if (r) ++sent;
  }
  // Horizontal scrolling is tried only if the vertical part went through, so r always holds the
  // first failure.
  if (r && nx != 0) {
    r = synth.scroll(nx, true);
    if (r) ++sent;
  }
  if (r) return r;
  {
    std::lock_guard lk(g_wheel_mu);
    // Undoes this step's change to both axes, including an axis whose notches were already sent.
    g_wheel = previous;
  }
  return error("input_failed: XTest sent " + std::to_string(sent) + " of " + std::to_string(total) +
               " wheel events: " + r.error());
}

// std::visit needs an overload for each step type, so a type added to InputStep must be handled
// both here and in describe before the code compiles.
VoidResult perform(input::Synthesizer& synth, const InputStep& s) {
  struct V {
    input::Synthesizer& synth;
    VoidResult operator()(const step::MouseMove& m) { return move(synth, m); }
    VoidResult operator()(const step::ButtonDown& b) { return synth.button(b.button, true); }
    VoidResult operator()(const step::ButtonUp& b) { return synth.button(b.button, false); }
    VoidResult operator()(const step::ModifierDown& m) {
      return synth.key(input::Key::of(modifier_key(m.modifier)), input::KeyAction::Press);
    }
    VoidResult operator()(const step::ModifierUp& m) {
      return synth.key(input::Key::of(modifier_key(m.modifier)), input::KeyAction::Release);
    }
    VoidResult operator()(const step::KeyClick& k) {
      return synth.key(synthesized_key(k.key), input::KeyAction::Click);
    }
    VoidResult operator()(const step::KeyDown& k) {
      return synth.key(synthesized_key(k.key), input::KeyAction::Press);
    }
    VoidResult operator()(const step::KeyUp& k) {
      return synth.key(synthesized_key(k.key), input::KeyAction::Release);
    }
    VoidResult operator()(const step::Text& t) { return type_text(synth, t.text); }
    VoidResult operator()(const step::WheelVertical& w) { return synth.scroll(w.notches, false); }
    VoidResult operator()(const step::WheelHorizontal& w) { return synth.scroll(w.notches, true); }
    VoidResult operator()(const step::WheelPixels& w) { return wheel_pixels(synth, w); }
    // Sleeps on the calling thread, so the whole list pauses.
    VoidResult operator()(const step::Wait& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(w.ms));
      return ok_status();
    }
  };
  return std::visit(V{synth}, s);
}

}  // namespace

// The payload is read according to the kind: F with 7 gives "F7", Digit with 0 gives "0", Char
// gives the character itself.
std::string key_label(const KeyCode& k) {
  switch (k.kind) {
    case KeyCode::Up: return "Up";
    case KeyCode::Right: return "Right";
    case KeyCode::Down: return "Down";
    case KeyCode::Left: return "Left";
    case KeyCode::PageUp: return "PageUp";
    case KeyCode::PageDown: return "PageDown";
    case KeyCode::Backspace: return "Backspace";
    case KeyCode::Delete: return "Delete";
    case KeyCode::Enter: return "Enter";
    case KeyCode::Tab: return "Tab";
    case KeyCode::Esc: return "Esc";
    case KeyCode::Home: return "Home";
    case KeyCode::Space: return "Space";
    case KeyCode::End: return "End";
    case KeyCode::F: return "F" + std::to_string(k.payload);
    case KeyCode::Digit: return std::to_string(k.payload);
    // Expects a lower-case ASCII letter and shows it in upper case, so 'a' under Ctrl reads
    // Ctrl+A.
    case KeyCode::Letter: return std::string(1, static_cast<char>(k.payload - 'a' + 'A'));
    case KeyCode::Comma: return ",";
    case KeyCode::Period: return ".";
    case KeyCode::Semicolon: return ";";
    case KeyCode::Minus: return "-";
    case KeyCode::Plus: return "+";
    case KeyCode::Slash: return "/";
    case KeyCode::NumpadAdd: return "Numpad +";
    case KeyCode::NumpadSubtract: return "Numpad -";
    case KeyCode::Char: return input::u32_to_utf8(std::u32string(1, k.payload));
  }
  return "?";
}

// Replays the first n steps: a down step adds its matching release, an up step cancels one. Ctrl
// down, A down, left button down gives left up, A up, Ctrl up. Key clicks, text, wheel, moves and
// waits leave nothing held.
std::vector<InputStep> pending_releases(const std::vector<InputStep>& steps, size_t n) {
  std::vector<InputStep> held;
  auto remove_last = [&](const InputStep& release) {
    // Searches from the end so that, of two presses of the same key, one release cancels only the
    // later. A release with no earlier press finds nothing and is ignored.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (*it == release) {
        // erase needs a forward iterator, and base() of a reverse iterator points one past its
        // element; stepping on once first makes it point at the match.
        held.erase(std::next(it).base());
        return;
      }
    }
  };
  for (size_t i = 0; i < n && i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (const auto* b = std::get_if<step::ButtonDown>(&s)) {
      held.push_back(step::ButtonUp{b->button});
    } else if (const auto* m = std::get_if<step::ModifierDown>(&s)) {
      held.push_back(step::ModifierUp{m->modifier});
    } else if (const auto* k = std::get_if<step::KeyDown>(&s)) {
      held.push_back(step::KeyUp{k->key});
    } else if (std::holds_alternative<step::ButtonUp>(s) ||
               std::holds_alternative<step::ModifierUp>(s) ||
               std::holds_alternative<step::KeyUp>(s)) {
      remove_last(s);
    }
  }
  return {held.rbegin(), held.rend()};
}

VoidResult inject_input(const std::vector<InputStep>& steps, input::Synthesizer& synth) {
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = perform(synth, steps[i]);
    if (r) continue;
    // Passing i leaves the failed step out, so a press that failed is not released.
    auto releases = pending_releases(steps, i);
    // Held modifiers in the order pressed: releases are most recent first.
    std::vector<Modifier> held;
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
      if (const auto* m = std::get_if<step::ModifierUp>(&*it)) held.push_back(m->modifier);
    }
    std::string message = r.error();
    // Recognises the refusal by its wording, so the synthesizer's messages must keep containing
    // kRefusedByServer. The whole message is replaced, not extended.
    if (message.find(input::kRefusedByServer) != std::string::npos) message = kDiscardedInput;
    std::string text = "input_failed: " + describe(steps[i], held) + ": " + message;
    // Results are ignored so that one failed release does not stop the others, and the caller
    // still gets the error that started it.
    for (const auto& rel : releases) (void)perform(synth, rel);
    return error(std::move(text));
  }
  return ok_status();
}

VoidResult inject_input(const std::vector<InputStep>& steps,
                        const input::SynthesizerFactory& make) {
  // An empty list succeeds without a synthesizer being made, even where making one would fail.
  if (steps.empty()) return ok_status();
  auto synth = make();
  if (!synth) {
    // Nothing has been sent yet, so the failure is reported against the first step with no
    // modifiers held.
    return error("input_failed: " + describe(steps.front(), {}) + ": " + synth.error());
  }
  return inject_input(steps, **synth);
}

// Without hold, keys are pressed and released; true sends only the presses and false only the
// releases. Parsing finishes before a synthesizer is made, so a bad chord sends nothing, and its
// error is returned unchanged.
VoidResult send_key_sequence(const input::SynthesizerFactory& make, std::string_view text,
                             std::optional<bool> hold) {
  auto items = parse_key_sequence(text);
  if (!items) return std::move(items).take_error();
  auto steps = sequence_steps(*items);
  if (hold) steps = apply_hold(steps, *hold);
  return inject_input(steps, make);
}

WheelResidual wheel_residual() {
  std::lock_guard lk(g_wheel_mu);
  return g_wheel;
}

void set_wheel_residual(WheelResidual r) {
  std::lock_guard lk(g_wheel_mu);
  g_wheel = r;
}

}  // namespace qel
