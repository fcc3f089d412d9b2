/*
 * Checks how key sequence text becomes input steps, with tables of cases compared by exact
 * equality. Text goes through parse_key_sequence, and sequence_steps turns the parsed items into
 * steps. The hold cases pass those steps on to apply_hold, which keeps one half of each key press.
 * Nothing is injected, so these tests need no display or synthesizer.
 */
#include <gtest/gtest.h>

#include "host/inject_input.h"

namespace qel {
namespace {

using namespace step;

// The second value carries the letter, character, digit or function key number, and stays 0 for
// keys whose kind says everything, such as Tab.
KeyCode K(KeyCode::Kind k, char32_t p = 0) { return KeyCode{k, p}; }
KeyCode Letter(char c) { return K(KeyCode::Letter, static_cast<char32_t>(c)); }
KeyCode Char(char32_t c) { return K(KeyCode::Char, c); }

// The expectation is not fatal, so a failed parse is reported with its error and the caller goes
// on with an empty list. A case that expects no steps still fails then, through this expectation.
// error() is read only when the parse failed.
std::vector<InputStep> steps_of(const std::string& text) {
  auto items = parse_key_sequence(text);
  EXPECT_TRUE(items.ok()) << text << ": " << (items.ok() ? "" : items.error());
  return items.ok() ? sequence_steps(*items) : std::vector<InputStep>{};
}

// Appended to the unknown-key errors only. The comparison is exact, so a change to the names
// listed by the parser must be repeated here, including the dash spelled as its three UTF-8 bytes.
const std::string kHelp =
    " (names: KEY_A..Z, KEY_0..9, KEY_F1..15, "
    "KEY_ENTER/TAB/ESC/SPACE/HOME/END/UP/DOWN/LEFT/RIGHT/PGUP/PGDN/BKSP/DEL, "
    "KEY_COMMA/PERIOD/SEMICOLON/MINUS/PLUS/EQUALS/SLASH, KEY_NUMPAD_ADD/SUBTRACT "
    "\xE2\x80\x94 or one literal character as the last member, e.g. ${KEY_CTRL+-})";

// Modifiers go down before the key even when written after it, as in ${KEY_A+KEY_OPTION}, and come
// up in the order they went down, not in reverse. Named KEY_A gives Letter 'a', while a bare A in
// a chord stays Char 'A' with its case kept. Names ignore case, and spaces around members are
// dropped.
TEST(KeySequence, ParsesTextAndChordsIntoSteps) {
  // A chord ends at its first closing brace: ${KEY_A}} is a key followed by the text "}". A dollar
  // sign that opens no chord stays text, so $${{} gives "$" and then the character '{'.
  struct Case {
    std::string text;
    std::vector<InputStep> steps;
  } cases[] = {
      {"", {}},
      {"price: $5 {ok}", {Text{"price: $5 {ok}"}}},
      {"a${KEY_TAB}${KEY_TAB}b",
       {Text{"a"}, KeyClick{K(KeyCode::Tab)}, KeyClick{K(KeyCode::Tab)}, Text{"b"}}},
      {"${KEY_A}}", {KeyClick{Letter('a')}, Text{"}"}}},
      {"$", {Text{"$"}}},
      {"$${{}", {Text{"$"}, KeyClick{Char('{')}}},
      {"${ key_ctrl + a }",
       {ModifierDown{Modifier::Ctrl}, KeyClick{Char('a')}, ModifierUp{Modifier::Ctrl}}},
      {"${KEY_CTRL+A}",
       {ModifierDown{Modifier::Ctrl}, KeyClick{Char('A')}, ModifierUp{Modifier::Ctrl}}},
      {"${KEY_CTRL+KEY_A}",
       {ModifierDown{Modifier::Ctrl}, KeyClick{Letter('a')}, ModifierUp{Modifier::Ctrl}}},
      {"${KEY_CTRL+-}",
       {ModifierDown{Modifier::Ctrl}, KeyClick{Char('-')}, ModifierUp{Modifier::Ctrl}}},
      {"${KEY_CTRL+KEY_SHIFT+KEY_S}",
       {ModifierDown{Modifier::Ctrl}, ModifierDown{Modifier::Shift}, KeyClick{Letter('s')},
        ModifierUp{Modifier::Ctrl}, ModifierUp{Modifier::Shift}}},
      {"${KEY_A+KEY_OPTION}",
       {ModifierDown{Modifier::Alt}, KeyClick{Letter('a')}, ModifierUp{Modifier::Alt}}},
      {"${KEY_SHIFT}", {ModifierDown{Modifier::Shift}, ModifierUp{Modifier::Shift}}},
      {"${KEY_CMD+é}",
       {ModifierDown{Modifier::Win}, KeyClick{Char(U'é')}, ModifierUp{Modifier::Win}}},
      {"${key_f12}", {KeyClick{K(KeyCode::F, 12)}}},
      {"${KEY_F05}", {KeyClick{K(KeyCode::F, 5)}}},
      {"${KEY_F}", {KeyClick{Letter('f')}}},
      {"${KEY_NUM5}${KEY_5}", {KeyClick{K(KeyCode::Digit, 5)}, KeyClick{K(KeyCode::Digit, 5)}}},
      {"${KEY_EQUALS}${KEY_PLUS}${KEY_EQUAL}",
       {KeyClick{K(KeyCode::Plus)}, KeyClick{K(KeyCode::Plus)}, KeyClick{K(KeyCode::Plus)}}},
      {"${KEY_ARROW_UP}${KEY_PGDN}${KEY_BACKSPACE}${KEY_ESCAPE}${KEY_NUMPAD_SUBTRACT}",
       {KeyClick{K(KeyCode::Up)}, KeyClick{K(KeyCode::PageDown)}, KeyClick{K(KeyCode::Backspace)},
        KeyClick{K(KeyCode::Esc)}, KeyClick{K(KeyCode::NumpadSubtract)}}},
      {"x€${KEY_ENTER}中", {Text{"x€"}, KeyClick{K(KeyCode::Enter)}, Text{"中"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(steps_of(c.text), c.steps);
  }
}

// The message quotes the chord exactly as typed but the unknown name in capitals: ${ key_nope }
// reports KEY_NOPE. A second non-modifier is reported before its name is looked up, so
// KEY_A+KEY_NOPE complains of two keys. Plus separates members, which leaves an empty name in
// ${KEY_CTRL++}.
TEST(KeySequence, ErrorsNameTheChordAsWritten) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"${KEY_A", "bad_key: unterminated '${'"},
      {"ok ${KEY_TAB} then ${", "bad_key: unterminated '${'"},
      {"${KEY_CTRL++}", "bad_key: unknown key '' in '${KEY_CTRL++}'" + kHelp},
      {"${}", "bad_key: unknown key '' in '${}'" + kHelp},
      {"${ }", "bad_key: unknown key '' in '${ }'" + kHelp},
      {"${KEY_META+KEY_WIN}", "bad_key: duplicate modifier in '${KEY_META+KEY_WIN}'"},
      {"${KEY_A+KEY_B}", "bad_key: more than one non-modifier key in '${KEY_A+KEY_B}'"},
      {"${KEY_A+KEY_NOPE}", "bad_key: more than one non-modifier key in '${KEY_A+KEY_NOPE}'"},
      {"${KEY_F16}", "bad_key: unknown key 'KEY_F16' in '${KEY_F16}'" + kHelp},
      {"${KEY_F0}", "bad_key: unknown key 'KEY_F0' in '${KEY_F0}'" + kHelp},
      {"${KEY_F256}", "bad_key: unknown key 'KEY_F256' in '${KEY_F256}'" + kHelp},
      {"${KEY_NUM}", "bad_key: unknown key 'KEY_NUM' in '${KEY_NUM}'" + kHelp},
      {"${KEY_NUM10}", "bad_key: unknown key 'KEY_NUM10' in '${KEY_NUM10}'" + kHelp},
      {"${ key_nope }", "bad_key: unknown key 'KEY_NOPE' in '${ key_nope }'" + kHelp},
      {"${KEY_}", "bad_key: unknown key 'KEY_' in '${KEY_}'" + kHelp},
      {"${\t}", "bad_key: unknown key '' in '${\t}'" + kHelp},
      {"${\x01}", "bad_key: unknown key '\x01' in '${\x01}'" + kHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_key_sequence(c.text);
    // Fatal, because error() on the next line has a meaning only for a failed parse; the remaining
    // cases are then not run.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// With hold true a click becomes KeyDown and modifier releases are dropped; with false the presses
// are dropped instead. Text of one ASCII letter or digit becomes a key, and 'A' gives the same
// Letter 'a' with no Shift added. Longer text, '%' and 'é' leave no steps.
TEST(KeySequence, HoldKeepsOnlyPressesOrReleases) {
  struct Case {
    std::string text;
    bool hold;
    std::vector<InputStep> steps;
  } cases[] = {
      {"${KEY_CTRL+KEY_A}", true, {ModifierDown{Modifier::Ctrl}, KeyDown{Letter('a')}}},
      {"${KEY_CTRL+KEY_A}", false, {KeyUp{Letter('a')}, ModifierUp{Modifier::Ctrl}}},
      {"${KEY_SHIFT}", false, {ModifierUp{Modifier::Shift}}},
      {"${KEY_DOWN}", false, {KeyUp{K(KeyCode::Down)}}},
      {"abc", true, {}},
      {"a", true, {KeyDown{Letter('a')}}},
      {"A", true, {KeyDown{Letter('a')}}},
      {"7", false, {KeyUp{K(KeyCode::Digit, 7)}}},
      {"%", true, {}},
      {"é", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.hold ? " hold" : " release"));
    EXPECT_EQ(apply_hold(steps_of(c.text), c.hold), c.steps);
  }
}

}  // namespace
}  // namespace qel
