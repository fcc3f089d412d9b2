// The key-sequence grammar: literal text mixed with chords such as "${KEY_CTRL+KEY_L}".
#include <optional>
#include <string>
#include <string_view>

#include "host/inject_input.h"
#include "host/settings.h"

namespace qel {
namespace {

// Turns key-sequence text into input steps. parse_key_sequence cuts the text into literal runs and
// ${...} chords, and parse_chord resolves the members of a chord through the two name tables and
// key_from_name. sequence_steps then expands the items into presses, clicks and releases, which
// apply_hold can reduce to only the pressing or only the releasing half. One bad chord fails the
// whole text, so a caller gets either all items or an error.
constexpr std::string_view kNamesHelp =
    " (names: KEY_A..Z, KEY_0..9, KEY_F1..15, "
    "KEY_ENTER/TAB/ESC/SPACE/HOME/END/UP/DOWN/LEFT/RIGHT/PGUP/PGDN/BKSP/DEL, "
    "KEY_COMMA/PERIOD/SEMICOLON/MINUS/PLUS/EQUALS/SLASH, KEY_NUMPAD_ADD/SUBTRACT "
    "\xE2\x80\x94 or one literal character as the last member, e.g. ${KEY_CTRL+-})";

struct ModifierName {
  std::string_view name;
  Modifier modifier;
};
// Several names share a modifier, and duplicates are judged by modifier:
// ${KEY_ALT+KEY_OPTION+KEY_A} is refused. Names must be in upper case here, as parse_chord
// converts what it looks up.
constexpr ModifierName kModifierNames[] = {
    {"KEY_CTRL", Modifier::Ctrl},   {"KEY_ALT", Modifier::Alt},  {"KEY_OPTION", Modifier::Alt},
    {"KEY_SHIFT", Modifier::Shift}, {"KEY_META", Modifier::Win}, {"KEY_WIN", Modifier::Win},
    {"KEY_CMD", Modifier::Win},
};

struct KeyName {
  std::string_view name;
  KeyCode::Kind kind;
};
constexpr KeyName kKeyNames[] = {
    {"KEY_UP", KeyCode::Up},
    {"KEY_ARROW_UP", KeyCode::Up},
    {"KEY_RIGHT", KeyCode::Right},
    {"KEY_ARROW_RIGHT", KeyCode::Right},
    {"KEY_DOWN", KeyCode::Down},
    {"KEY_ARROW_DOWN", KeyCode::Down},
    {"KEY_LEFT", KeyCode::Left},
    {"KEY_ARROW_LEFT", KeyCode::Left},
    {"KEY_PGUP", KeyCode::PageUp},
    {"KEY_PAGE_UP", KeyCode::PageUp},
    {"KEY_PGDN", KeyCode::PageDown},
    {"KEY_PAGE_DOWN", KeyCode::PageDown},
    {"KEY_BKSP", KeyCode::Backspace},
    {"KEY_BACKSPACE", KeyCode::Backspace},
    {"KEY_DEL", KeyCode::Delete},
    {"KEY_DELETE", KeyCode::Delete},
    {"KEY_ENTER", KeyCode::Enter},
    {"KEY_TAB", KeyCode::Tab},
    {"KEY_ESC", KeyCode::Esc},
    {"KEY_ESCAPE", KeyCode::Esc},
    {"KEY_HOME", KeyCode::Home},
    {"KEY_SPACE", KeyCode::Space},
    {"KEY_END", KeyCode::End},
    {"KEY_COMMA", KeyCode::Comma},
    {"KEY_PERIOD", KeyCode::Period},
    {"KEY_SEMICOLON", KeyCode::Semicolon},
    {"KEY_MINUS", KeyCode::Minus},
    {"KEY_PLUS", KeyCode::Plus},
    {"KEY_EQUAL", KeyCode::Plus},
    {"KEY_EQUALS", KeyCode::Plus},
    {"KEY_SLASH", KeyCode::Slash},
    {"KEY_NUM_ADD", KeyCode::NumpadAdd},
    {"KEY_NUMPAD_ADD", KeyCode::NumpadAdd},
    {"KEY_NUM_SUBTRACT", KeyCode::NumpadSubtract},
    {"KEY_NUMPAD_SUBTRACT", KeyCode::NumpadSubtract},
};

// The C0 controls, DEL and the C1 controls up to 0x9f.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// White space as trim_unicode_ws understands it, for the one-character member check.
bool is_white(char32_t c) {
  // Trimming a single character leaves nothing exactly when that character is white space, so this
  // check and the trimming in parse_chord cannot disagree.
  std::string u = input::u32_to_utf8(std::u32string_view(&c, 1));
  return trim_unicode_ws(u).empty();
}

// Expects the name in upper case. The table is tried first, then the numbered and lettered forms;
// an empty result means the name is unknown.
std::optional<KeyCode> key_from_name(const std::u32string& name) {
  std::string ascii = input::u32_to_utf8(name);
  for (const auto& k : kKeyNames) {
    if (ascii == k.name) return KeyCode{k.kind, 0};
  }
  // At least one character must follow "KEY_", which makes reading name[4] below valid.
  if (ascii.rfind("KEY_", 0) != 0 || name.size() < 5) return std::nullopt;
  // Handles KEY_F as the letter, so the function-key branch below sees only longer names.
  if (name.size() == 5) {
    char32_t c = name[4];
    if (c >= '0' && c <= '9') return KeyCode{KeyCode::Digit, static_cast<char32_t>(c - '0')};
    if (c >= 'A' && c <= 'Z') return KeyCode{KeyCode::Letter, static_cast<char32_t>(c - 'A' + 'a')};
    return std::nullopt;
  }
  if (name[4] == 'F') {
    // "KEY_F" then an optional "+" and decimal digits, 0 to 255; only 1 to 15 name a key.
    size_t i = 5;
    if (i < name.size() && name[i] == '+') ++i;
    if (i >= name.size()) return std::nullopt;
    unsigned value = 0;
    for (; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(name[i] - '0');
      // Tested after each digit, so a long run of digits cannot overflow value. Leading zeros are
      // accepted: KEY_F07 is F7.
      if (value > 255) return std::nullopt;
    }
    if (value >= 1 && value <= 15) return KeyCode{KeyCode::F, static_cast<char32_t>(value)};
    return std::nullopt;
  }
  // KEY_NUM7 gives the same Digit key as KEY_7.
  if (name.size() == 8 && name.compare(4, 3, U"NUM") == 0) {
    char32_t c = name[7];
    if (c >= '0' && c <= '9') return KeyCode{KeyCode::Digit, static_cast<char32_t>(c - '0')};
  }
  return std::nullopt;
}

// Splits at each '+' and takes any number of different modifiers but at most one other key, before
// or after them. An empty member is an unknown key, so a literal '+' cannot be a member and has to
// be written KEY_PLUS.
Result<Chord> parse_chord(const std::u32string& inner_u32) {
  const std::string inner = input::u32_to_utf8(inner_u32);
  Chord chord;
  size_t start = 0;
  for (;;) {
    size_t plus = inner_u32.find(U'+', start);
    std::u32string raw =
        inner_u32.substr(start, plus == std::u32string::npos ? plus : plus - start);
    std::u32string member = input::utf8_to_u32(trim_unicode_ws(input::u32_to_utf8(raw)));
    std::u32string name = member;
    // Only this copy, used for names, is converted, and only ASCII letters change. member keeps
    // its case, so ${key_ctrl+a} is Ctrl with the character 'a'.
    for (auto& c : name) {
      if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    }
    std::string name_utf8 = input::u32_to_utf8(name);
    const ModifierName* mod = nullptr;
    for (const auto& m : kModifierNames) {
      if (name_utf8 == m.name) mod = &m;
    }
    if (mod) {
      for (Modifier have : chord.modifiers) {
        if (have == mod->modifier) {
          return error("bad_key: duplicate modifier in '${" + inner + "}'");
        }
      }
      chord.modifiers.push_back(mod->modifier);
    } else {
      if (chord.key) return error("bad_key: more than one non-modifier key in '${" + inner + "}'");
      // A single visible character stands for itself. No name is that short, so this cannot hide
      // one; white space and control characters go on to the name lookup and fail there.
      if (member.size() == 1 && !is_white(member[0]) && !is_control(member[0])) {
        chord.key = KeyCode{KeyCode::Char, member[0]};
      } else if (auto k = key_from_name(name)) {
        chord.key = *k;
      } else {
        return error("bad_key: unknown key '" + name_utf8 + "' in '${" + inner + "}'" +
                     std::string(kNamesHelp));
      }
    }
    if (plus == std::u32string::npos) break;
    start = plus + 1;
  }
  return chord;
}

}  // namespace

Result<std::vector<KeySequenceItem>> parse_key_sequence(std::string_view text) {
  const std::u32string s = input::utf8_to_u32(text);
  std::vector<KeySequenceItem> items;
  std::u32string run;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      // The first '}' ends the chord, so that character cannot be a member. A '$' without '{'
      // after it is ordinary text.
      size_t j = s.find(U'}', i + 2);
      if (j == std::u32string::npos) return error("bad_key: unterminated '${'");
      if (!run.empty()) {
        // The text before a chord is stored first, so items keep the order of the input.
        items.push_back(TypedText{input::u32_to_utf8(run)});
        run.clear();
      }
      auto chord = parse_chord(s.substr(i + 2, j - i - 2));
      if (!chord) return std::move(chord).take_error();
      items.push_back(std::move(chord.value()));
      i = j + 1;
      continue;
    }
    run.push_back(s[i]);
    ++i;
  }
  if (!run.empty()) items.push_back(TypedText{input::u32_to_utf8(run)});
  return items;
}

// ${KEY_CTRL+KEY_L} becomes Ctrl down, click L, Ctrl up. A chord of modifiers alone presses and
// releases them with nothing between.
std::vector<InputStep> sequence_steps(const std::vector<KeySequenceItem>& items) {
  std::vector<InputStep> steps;
  for (const auto& item : items) {
    if (const auto* t = std::get_if<TypedText>(&item)) {
      steps.push_back(step::Text{t->text});
      continue;
    }
    const auto& c = std::get<Chord>(item);
    for (Modifier m : c.modifiers) steps.push_back(step::ModifierDown{m});
    if (c.key) steps.push_back(step::KeyClick{*c.key});
    // The first modifier pressed is the first released.
    for (Modifier m : c.modifiers) steps.push_back(step::ModifierUp{m});
  }
  return steps;
}

// Splits a sequence over two calls: for ${KEY_CTRL+KEY_L}, true gives Ctrl down and L down, false
// gives L up and Ctrl up. The false call is needed later to let go of what the true call left
// pressed.
std::vector<InputStep> apply_hold(const std::vector<InputStep>& steps, bool hold) {
  std::vector<InputStep> out;
  for (const auto& s : steps) {
    if (const auto* d = std::get_if<step::ModifierDown>(&s)) {
      if (hold) out.push_back(*d);
    } else if (const auto* u = std::get_if<step::ModifierUp>(&s)) {
      if (!hold) out.push_back(*u);
    } else if (const auto* k = std::get_if<step::KeyClick>(&s)) {
      if (hold) {
        out.push_back(step::KeyDown{k->key});
      } else {
        out.push_back(step::KeyUp{k->key});
      }
    } else if (const auto* t = std::get_if<step::Text>(&s)) {
      // Only text of one byte can be held as a key; longer text, which includes any single
      // non-ASCII character, is left out without an error.
      if (t->text.size() != 1) continue;
      char c = t->text[0];
      std::optional<KeyCode> key;
      if (c >= '0' && c <= '9') key = KeyCode{KeyCode::Digit, static_cast<char32_t>(c - '0')};
      if (c >= 'a' && c <= 'z') key = KeyCode{KeyCode::Letter, static_cast<char32_t>(c)};
      // 'A' and 'a' give the same key, and no Shift is added for the capital.
      if (c >= 'A' && c <= 'Z')
        key = KeyCode{KeyCode::Letter, static_cast<char32_t>(c - 'A' + 'a')};
      // A single character that is neither an ASCII letter nor a digit is left out as well.
      if (!key) continue;
      if (hold) {
        out.push_back(step::KeyDown{*key});
      } else {
        out.push_back(step::KeyUp{*key});
      }
    } else {
      // Steps that are not modifiers, clicks or text pass unchanged in both directions.
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace qel
