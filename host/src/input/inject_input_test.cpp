// inject_input against a recording synthesizer: what is sent, in which order, and how failures
// read and release what was held.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "host/inject_input.h"

namespace qel {
namespace {

using namespace step;
using input::Key;
using input::KeyAction;
using input::NamedKey;

// Checks what inject_input asks of a synthesizer, using one that writes requests down instead of
// sending them. Each button, key, text, wheel or move request becomes one line of the log, and the
// tests mostly compare the whole log, so an extra, lost or misplaced request shows. The refuse
// function sees the same line and decides whether the request fails, which is how a test picks its
// failing step. Pointer reads are not logged; they answer from fields the test sets. The wheel
// remainder belongs to the process and not to the recorder, so the wheel test sets it itself.
class Recorder : public input::Synthesizer {
 public:
  std::vector<std::string> log;
  // What pointer() reports. A move changes it only if it was not refused and pointer_moves is set.
  input::Point at{0, 0};
  bool pointer_moves = true;  // false: the server discards moves
  bool pointer_readable = true;
  std::optional<bool> grabbed;  // what a look at the pointer's grab answers
  // Given the log line of the request, and true makes it fail; by default nothing is refused.
  std::function<bool(const std::string&)> refuse = [](const std::string&) { return false; };
  std::string refusal = "simulating input failed: (refused by the test)";

  // Logs the request even when it is refused, so an expected log contains the failed attempt
  // followed by the releases.
  VoidResult record(std::string what) {
    bool refused = refuse(what);
    log.push_back(what);
    if (refused) return error(refusal);
    return ok_status();
  }
  VoidResult move_to(input::Point p) override {
    auto r = record("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (r && pointer_moves) at = p;
    return r;
  }
  // Buttons appear as their enum numbers: the expected logs have 0 for left, 1 for right and 2 for
  // middle.
  VoidResult button(input::MouseButton b, bool down) override {
    return record("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
  }
  VoidResult key(const Key& k, KeyAction a) override {
    const char* act = a == KeyAction::Press     ? "press"
                      : a == KeyAction::Release ? "release"
                                                : "click";
    return record(std::string(act) + " " + name(k));
  }
  VoidResult scroll(int32_t n, bool horizontal) override {
    return record((horizontal ? "hscroll " : "vscroll ") + std::to_string(n));
  }
  // All units go on one line, so text sent in several calls would show as several lines and fail
  // the comparison.
  VoidResult type(const std::vector<input::TypedUnit>& units) override {
    std::string s = "type";
    for (const auto& u : units) s += " " + name(u);
    return record(s);
  }
  Result<input::Point> pointer() override {
    // Makes move skip its check: with no reading there is nothing to compare.
    if (!pointer_readable) return error("XQueryPointer: unreadable");
    return at;
  }
  std::optional<bool> pointer_grabbed_elsewhere() override { return grabbed; }
  static std::string name(const Key& k) {
    // Characters are quoted and named keys are not, so a typed character cannot be mistaken for a
    // named key in the log.
    if (!k.named) return "'" + input::u32_to_utf8(std::u32string(1, k.ch)) + "'";
    switch (k.name) {
      case NamedKey::Return: return "Return";
      case NamedKey::Tab: return "Tab";
      case NamedKey::Control: return "Control";
      case NamedKey::Shift: return "Shift";
      case NamedKey::Alt: return "Alt";
      case NamedKey::Meta: return "Meta";
      case NamedKey::Down: return "Down";
      case NamedKey::F14: return "F14";
      case NamedKey::F15: return "F15";
      // A named key without a case here is logged by number; give it a case before using its name
      // in an expected log.
      default: return "named" + std::to_string(static_cast<int>(k.name));
    }
  }
};

using Log = std::vector<std::string>;

// Covers lists that succeed. The waiting and empty-text cases expect an empty log, because those
// steps end without a synthesizer request.
TEST(InjectInput, SendsStepsInOrder) {
  struct Case {
    const char* what;
    std::vector<InputStep> steps;
    Log sent;
  } cases[] = {
      {"empty list", {}, {}},
      {"empty text and carriage returns only", {Text{""}, Text{"\r\r"}}, {}},
      {"CR skipped, LF is Return", {Text{"a\r\nb"}}, {"type 'a' Return 'b'"}},
      {"tab and supplementary character", {Text{"\t😀é"}}, {"type Tab '😀' 'é'"}},
      {"chord",
       {ModifierDown{Modifier::Ctrl}, KeyClick{KeyCode{KeyCode::Letter, 'l'}},
        ModifierUp{Modifier::Ctrl}},
       {"press Control", "click 'l'", "release Control"}},
      {"named and character keys",
       {KeyDown{KeyCode{KeyCode::Down}}, KeyUp{KeyCode{KeyCode::Down}},
        KeyClick{KeyCode{KeyCode::F, 14}}, KeyClick{KeyCode{KeyCode::F, 15}},
        KeyClick{KeyCode{KeyCode::Digit, 7}}, KeyClick{KeyCode{KeyCode::NumpadAdd}},
        KeyClick{KeyCode{KeyCode::Plus}}},
       {"press Down", "release Down", "click F14", "click F15", "click '7'", "click '+'",
        "click '+'"}},
      {"win modifier and buttons",
       {ModifierDown{Modifier::Win}, ButtonDown{MouseButton::Right}, ButtonUp{MouseButton::Right},
        ModifierUp{Modifier::Win}},
       {"press Meta", "button 1 down", "button 1 up", "release Meta"}},
      {"wheel notches", {WheelVertical{3}, WheelHorizontal{-2}}, {"vscroll 3", "hscroll -2"}},
      {"move", {MouseMove{40, -30}}, {"move 40,-30"}},
      {"wait", {Wait{10}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case keeps the log and the pointer position of one case out of the
    // next.
    Recorder rec;
    auto r = inject_input(c.steps, rec);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    EXPECT_EQ(rec.log, c.sent);
  }
}

// Each expected log ends with what the failure itself releases. Steps listed after the failed one
// must not appear unless they happen to equal such a release.
TEST(InjectInput, FailuresDescribeTheStepAndReleaseWhatWasHeld) {
  const std::string refused = "simulating input failed: (refused by the test)";
  struct Case {
    const char* what;
    std::vector<InputStep> steps;
    std::string refuse;  // the log line the recorder refuses
    std::string error;
    Log sent;
  } cases[] = {
      {"null byte sends nothing of the text", {Text{std::string("a\0b", 3)}}, "", "", {}},
      {"refused key under Ctrl",
       {ModifierDown{Modifier::Ctrl}, KeyClick{KeyCode{KeyCode::Letter, 'a'}},
        ModifierUp{Modifier::Ctrl}},
       "click 'a'",
       "input_failed: key Ctrl+A: " + refused,
       {"press Control", "click 'a'", "release Control"}},
      {"held modifiers named in press order, released most recent first",
       {ModifierDown{Modifier::Ctrl}, ModifierDown{Modifier::Shift}, ButtonDown{MouseButton::Left},
        KeyDown{KeyCode{KeyCode::Char, U'é'}}},
       "press 'é'",
       "input_failed: key Ctrl+Shift+é down: " + refused,
       {"press Control", "press Shift", "button 0 down", "press 'é'", "button 0 up",
        "release Shift", "release Control"}},
      {"released keys are not released again",
       {KeyDown{KeyCode{KeyCode::Tab}}, KeyUp{KeyCode{KeyCode::Tab}},
        ButtonDown{MouseButton::Middle}, WheelVertical{2}},
       "vscroll 2",
       "input_failed: vertical wheel 2: " + refused,
       {"press Tab", "release Tab", "button 2 down", "vscroll 2", "button 2 up"}},
      {"button",
       {ButtonUp{MouseButton::Middle}},
       "button 2 up",
       "input_failed: middle mouse button up: " + refused,
       {"button 2 up"}},
      {"modifier",
       {ModifierDown{Modifier::Alt}},
       "press Alt",
       "input_failed: Alt down: " + refused,
       {"press Alt"}},
      {"text",
       {Text{"ab\r"}},
       "type 'a' 'b'",
       "input_failed: typing 3 character(s): " + refused,
       {"type 'a' 'b'"}},
      {"horizontal",
       {WheelHorizontal{-4}},
       "hscroll -4",
       "input_failed: horizontal wheel -4: " + refused,
       {"hscroll -4"}},
      {"move",
       {MouseMove{5, 6}},
       "move 5,6",
       "input_failed: mouse move to 5,6: " + refused,
       {"move 5,6"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    std::string refuse = c.refuse;
    // Matches the full line, so refusing "press 'é'" leaves the releases that follow accepted.
    rec.refuse = [refuse](const std::string& s) { return s == refuse; };
    auto r = inject_input(c.steps, rec);
    ASSERT_FALSE(r.ok());
    if (c.error.empty()) {
      // The count of 3 is a, the null byte and b: describe counts characters before type_text
      // rejects the text.
      EXPECT_EQ(r.error(), "input_failed: typing 3 character(s): the text contained a null byte");
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // In the case with a released Tab, the log must not end with a second "release Tab"; only the
    // middle button is still owed.
    EXPECT_EQ(rec.log, c.sent);
  }
}

// Only the X server's refusal of XTest requests is explained as discarded input; the held
// modifier is released all the same.
TEST(InjectInput, AServerRefusalIsExplainedAsDiscardedInput) {
  Recorder rec;
  // Puts the marker in the middle of a longer message, so it has to be found anywhere in the text,
  // and the words around it must not reach the final error.
  rec.refusal = std::string(
                    "simulating input failed: (not all input events were sent. they may "
                    "have been ") +
                input::kRefusedByServer + ": XTestFakeKeyEvent: BadAccess)";
  rec.refuse = [](const std::string& s) { return s == "click 'a'"; };
  auto r = inject_input({ModifierDown{Modifier::Ctrl}, KeyClick{KeyCode{KeyCode::Letter, 'a'}},
                         ModifierUp{Modifier::Ctrl}},
                        rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "input_failed: key Ctrl+A: The X server discarded the injected input. Another client can "
      "hold synthetic input back: a pointer grab that confines the pointer (a screen locker or "
      "a drag in progress), a window manager that confines the pointer, or an X server whose "
      "XTEST extension refuses clients. Clear that on this machine and run again.");
  // The release of Control comes from the failure handling, since the list's own ModifierUp is
  // never reached.
  EXPECT_EQ(rec.log, (Log{"press Control", "click 'a'", "release Control"}));
}

// The pointer never arrives in the blocked cases, so each waits out the full five-second bound in
// real time, about fifteen seconds for the three.
TEST(InjectInput, PointerReadBack) {
  // What a kept-back move answers follows what holds the pointer: another client's grab is named,
  // a free (or unknown) pointer that did not move means the server discarded the move.
  struct Blocked {
    const char* what;
    std::optional<bool> grabbed;
    const char* reason;
  } blocked[] = {
      {"nothing holds the pointer", false, "The X server discarded the injected input."},
      {"who holds it cannot be told", std::nullopt, "The X server discarded the injected input."},
      {"another client holds the pointer", true,
       "Another client holds the pointer grabbed and kept it there: "},
  };
  for (const auto& c : blocked) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    rec.at = {100, 100};
    rec.pointer_moves = false;
    rec.grabbed = c.grabbed;
    // The target is three pixels from the start, one more than the tolerance, so staying put
    // counts as blocked. The button press behind it must not be sent, or it would land at the
    // wrong place.
    auto r = inject_input({MouseMove{103, 100}, ButtonDown{MouseButton::Left}}, rec);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 that returns 0 means the error starts with this text; the advice after
    // it is not compared.
    EXPECT_EQ(r.error().rfind(
                  std::string("input_failed: mouse move to 103,100: input_blocked: the pointer "
                              "stayed at 100,100 instead of reaching 103,100. ") +
                      c.reason,
                  0),
              0u)
        << r.error();
    EXPECT_EQ(rec.log, Log{"move 103,100"});
  }
  struct Case {
    const char* what;
    input::Point start;
    bool readable;
  } ok_cases[] = {
      {"already there", {10, 10}, true},
      {"within two pixels", {12, 8}, true},
      {"unknown start", {500, 500}, false},
  };
  for (const auto& c : ok_cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    rec.at = c.start;
    rec.pointer_moves = false;
    rec.pointer_readable = c.readable;
    // The pointer does not move in these cases, yet the step succeeds: the start is near enough
    // (12,8 is exactly two off on each axis) or cannot be read.
    EXPECT_TRUE(inject_input({MouseMove{10, 10}}, rec).ok());
  }
}

// Works in units of 120 to a notch at 1.2 units a pixel: 170 px is 204 units, so one notch goes
// out and 84 remain.
TEST(InjectInput, PixelWheelSendsWholeNotchesAndCarriesTheRest) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> deltas;  // (dx, dy) steps, one call each
    Log sent;
    double residual_x, residual_y;
  } cases[] = {
      {"half a pixel carries 0.6 units", {{0, 0.5}}, {}, 0, 0.6},
      {"two halves still no notch", {{0, 0.5}, {0, 0.5}}, {}, 0, 1.2},
      {"100 px down is one notch", {{0, 100}}, {"vscroll 1"}, 0, 0},
      {"100 px right is one notch", {{100, 0}}, {"hscroll 1"}, 0, 0},
      {"both axes, vertical first", {{100, 100}}, {"vscroll 1", "hscroll 1"}, 0, 0},
      {"notches accumulate", {{0, -50}, {0, -50}, {0, -250}}, {"vscroll -1", "vscroll -2"}, 0, -60},
      {"the part below a notch stays", {{0, 170}}, {"vscroll 1"}, 0, 84},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The remainder outlives a case; without this, the case after the one ending at -60 would
    // start 60 units short.
    set_wheel_residual({});
    Recorder rec;
    // One inject_input call for each movement, so the remainder has to survive between calls: two
    // of -50 px make -60 and then -120 units, which is one notch.
    for (auto [dx, dy] : c.deltas) ASSERT_TRUE(inject_input({WheelPixels{dx, dy}}, rec).ok());
    EXPECT_EQ(rec.log, c.sent);
    // 1.2 has no exact binary form, so the remainder is compared within a small tolerance.
    EXPECT_NEAR(wheel_residual().x, c.residual_x, 1e-9);
    EXPECT_NEAR(wheel_residual().y, c.residual_y, 1e-9);
  }
  {
    SCOPED_TRACE("a refused wheel puts the remainder back");
    set_wheel_residual({0, 30});
    Recorder rec;
    // 100 px down plus the 30 units carried makes 150, one vertical notch, which is accepted. 200
    // px right makes 240 units, the two horizontal notches refused here, hence "1 of 2" in the
    // error.
    rec.refuse = [](const std::string& s) { return s == "hscroll 2"; };
    auto r = inject_input({WheelPixels{200, 100}}, rec);
    ASSERT_FALSE(r.ok());
    // input_failed appears twice because wheel_pixels words its own error and inject_input puts
    // the step's description in front.
    EXPECT_EQ(r.error(),
              "input_failed: wheel 200,100 px: input_failed: XTest sent 1 of 2 wheel events: "
              "simulating input failed: (refused by the test)");
    EXPECT_NEAR(wheel_residual().y, 30, 1e-9);
    // Leaves no carried units behind for other tests in the same process.
    set_wheel_residual({});
  }
}

TEST(InjectInput, PendingReleasesAndLabels) {
  const KeyCode a{KeyCode::Letter, 'a'};
  std::vector<InputStep> list{ModifierDown{Modifier::Ctrl}, KeyDown{a},
                              ButtonDown{MouseButton::Left}, KeyUp{a},
                              ModifierDown{Modifier::Shift}};
  EXPECT_EQ(pending_releases(list, 0), std::vector<InputStep>{});
  // The KeyUp stands at index 3, outside the first three steps, so the key still counts as held.
  EXPECT_EQ(
      pending_releases(list, 3),
      (std::vector<InputStep>{ButtonUp{MouseButton::Left}, KeyUp{a}, ModifierUp{Modifier::Ctrl}}));
  // With all five steps replayed, the released key drops out of the middle and the others keep
  // their reverse order.
  EXPECT_EQ(pending_releases(list, 5),
            (std::vector<InputStep>{ModifierUp{Modifier::Shift}, ButtonUp{MouseButton::Left},
                                    ModifierUp{Modifier::Ctrl}}));
  struct Label {
    KeyCode key;
    const char* text;
  } labels[] = {{{KeyCode::Enter}, "Enter"},
                {{KeyCode::Esc}, "Esc"},
                {{KeyCode::F, 7}, "F7"},
                {{KeyCode::Digit, 0}, "0"},
                {a, "A"},
                {{KeyCode::NumpadAdd}, "Numpad +"},
                {{KeyCode::Char, U'ж'}, "ж"},
                {{KeyCode::PageDown}, "PageDown"}};
  // Digit 0 must read "0" because its payload is a value, and the letter shows in upper case
  // though its payload is lower case.
  for (const auto& l : labels) EXPECT_EQ(key_label(l.key), l.text);
}

}  // namespace
}  // namespace qel
