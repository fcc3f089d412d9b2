/*
 * Turns plain values into the colours, texts, index lists and wrapped lines that the panels show,
 * without drawing anything or keeping state between calls. For the macro list, normalise_filter
 * prepares the typed text, filter_macro_list selects entries with it, and macro_tree_level_plan
 * arranges one folder level, whose folders carry the prefix and entries needed to plan the next
 * one down. Text wrapping receives its measuring function from the caller, so it works without
 * fonts.
 */
#include "panel_rules.h"

#include <cstdio>

#include "host/settings.h"

namespace qel::shell {
namespace {

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string format_secs(double secs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

}  // namespace

// An unknown colour name falls through to the kind: "error" with "teal" is still red, while
// "error" with "green" is green. An unknown kind ends at the dark default.
Rgb log_line_colour(std::string_view kind, std::string_view colour_name) {
  std::string c = ascii_lower(colour_name);
  if (c == "red") return rgb(0xCF1322);
  if (c == "blue") return rgb(0x1A6CE0);
  if (c == "grey" || c == "gray") return rgb(0x6B7280);
  if (c == "green") return rgb(0x16A34A);
  if (c == "orange") return rgb(0xD97706);
  if (c == "purple" || c == "violet") return rgb(0x7C3AED);
  if (kind == "mcp") return rgb(0x7C3AED);
  if (kind == "info") return rgb(0x6B7280);
  if (kind == "error") return rgb(0xCF1322);
  if (kind == "status") return rgb(0x1A6CE0);
  return rgb(0x1F2937);
}

// Steps from lead byte to lead byte: for "né!" and n = 2 it takes 1 byte, then 2, and returns the
// first 3 bytes.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A stray continuation byte counts as one character of one byte, so the loop moves forward
    // even on malformed text.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence cut short at the end of the text must not carry the index past it.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The order of the tests is the priority: a browser run hides a local one, and the last result
// shows only while neither is active.
Pill status_pill(const PillInputs& in) {
  Pill p;
  std::string secs = format_secs(in.elapsed_secs);
  if (in.browser_run_macro) {
    p.state = PillState::kBrowserRun;
    p.text = "Running " + *in.browser_run_macro + " in the browser — " + secs + "s";
    p.dot = rgb(0xD97706), p.text_colour = rgb(0xAD6800), p.fill = rgb(0xFFFBE6);
  } else if (in.run_active) {
    p.state = PillState::kRunning;
    p.text = "Running " + in.macro_name + " — " + secs + "s";
    if (!in.status_text.empty()) p.text += " · " + in.status_text;
    p.dot = rgb(0xD97706), p.text_colour = rgb(0xAD6800), p.fill = rgb(0xFFFBE6);
  } else if (!in.last_result) {
    p.state = PillState::kIdle;
    p.text = "Idle — pick a macro in Files and press Play";
    p.dot = rgb(0x6B7280), p.text_colour = rgb(0x1F2937), p.fill = rgb(0xFFFFFF);
  } else if (!in.last_result->first) {
    p.state = PillState::kCompleted;
    p.text = in.macro_name + " completed";
    p.dot = rgb(0x16A34A), p.text_colour = rgb(0x166534), p.fill = rgb(0xF6FFED);
  } else {
    p.state = PillState::kFailed;
    // The limit counts characters, not bytes, so a long message is never cut inside one.
    p.text = in.macro_name + " failed: " + first_chars(in.last_result->second, 90);
    p.dot = rgb(0xCF1322), p.text_colour = rgb(0xCF1322), p.fill = rgb(0xFFF1F0);
  }
  return p;
}

bool mcp_connected(std::string_view status) {
  return status.size() >= 9 && status.substr(0, 9) == "connected";
}

std::string mcp_link_label(std::string_view status) {
  // Without a " (" the search gives npos and the whole status is kept.
  std::string_view label = status.substr(0, status.find(" ("));
  if (mcp_connected(status)) {
    // Repeated prefixes all go: "connected as connected as desk (2)" becomes "desk". A bare
    // "connected" lacks the " as " and stays.
    constexpr std::string_view kAs = "connected as ";
    while (label.substr(0, kAs.size()) == kAs) label.remove_prefix(kAs.size());
  }
  return std::string(label);
}

std::vector<MacroEntry> filter_macro_list(const std::vector<MacroEntry>& entries, bool show_all,
                                          const std::string& filter) {
  std::vector<MacroEntry> out;
  for (const auto& e : entries) {
    if (!show_all && !e.desktop) continue;
    // Only the name is lower-cased here, so a filter that skipped normalise_filter could miss
    // because of a capital letter.
    if (!filter.empty() && unicode_lower(e.name).find(filter) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

std::string normalise_filter(std::string_view text) { return unicode_lower(trim_unicode_ws(text)); }

// The first pass sorts entries into rows and new folders, the second fills the folders. With
// prefix "a/" and the names "a/x.js", "a/b/y.js" and "a/b/z.js", the rows are {0} and folder "b"
// gets prefix "a/b/" and entries {1, 2}.
TreeLevel macro_tree_level_plan(const std::vector<MacroEntry>& all,
                                const std::vector<size_t>& entries, const std::string& prefix) {
  TreeLevel level;
  for (size_t idx : entries) {
    // The min keeps substr from throwing when a name is shorter than the prefix.
    std::string_view rest =
        std::string_view(all[idx].name).substr(std::min(prefix.size(), all[idx].name.size()));
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      level.rows.push_back(idx);
      continue;
    }
    std::string folder(rest.substr(0, slash));
    bool known = false;
    for (const auto& f : level.folders) known = known || f.name == folder;
    if (!known) level.folders.push_back(TreeFolder{folder, prefix + folder + "/", {}});
  }
  for (auto& f : level.folders) {
    for (size_t idx : entries) {
      // The slash that ends the prefix keeps "ab/x.js" out of folder "a".
      if (all[idx].name.rfind(f.prefix, 0) == 0) f.entries.push_back(idx);
    }
  }
  return level;
}

std::string macro_leaf(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string macro_folder_part(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

bool is_double_click(std::chrono::steady_clock::duration since_first) {
  // A negative duration would pass the comparison anyway; clamping makes it explicit that it means
  // no time.
  if (since_first < std::chrono::steady_clock::duration::zero()) since_first = {};
  return since_first <= std::chrono::nanoseconds(449'999'999);
}

// Being the exact opposite of is_double_click, it leaves no moment at which a click is both or
// neither.
bool single_click_expired(std::chrono::steady_clock::duration since_click) {
  return !is_double_click(since_click);
}

std::vector<size_t> log_rows_shown(const std::vector<std::string>& kinds, bool mcp_only) {
  std::vector<size_t> rows;
  // The slice is taken before the filter: of 1000 entries, rows 400 to 999 are considered, so "MCP
  // only" may show few or none although older ones exist.
  size_t start = kinds.size() > kLogRowsShown ? kinds.size() - kLogRowsShown : 0;
  for (size_t i = start; i < kinds.size(); ++i) {
    if (!mcp_only || kinds[i] == "mcp") rows.push_back(i);
  }
  return rows;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The index must lie inside the text; the result is at least 1 and never reaches past the end.
size_t utf8_length_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 1;
  return std::min(n, s.size() - i);
}

// Splits a word that is wider than a line into pieces that fit; the last piece is returned
// unfinished (it may share its line with what follows).
std::vector<std::string_view> split_long_word(
    std::string_view word, float width, const std::function<float(std::string_view)>& measure) {
  std::vector<std::string_view> pieces;
  // Each turn cuts one line's worth off the front. With room for 9 equal characters,
  // "dir/file.json" fits up to "dir/file.", is cut after the slash, and leaves "file.json", which
  // fits and ends the loop.
  while (!word.empty() && measure(word) > width) {
    size_t fit = 0, after_slash = 0;
    for (size_t i = 0; i < word.size();) {
      size_t next = i + utf8_length_at(word, i);
      // The first character is accepted without measuring, so every piece makes progress even when
      // the width is zero.
      if (fit > 0 && measure(word.substr(0, next)) > width) break;
      fit = next;
      if (word[i] == '/') after_slash = next;
      i = next;
    }
    size_t cut = after_slash > 0 && after_slash < word.size() ? after_slash : fit;
    // Reached when the remainder is a single character wider than the line; it becomes the last
    // piece, as cutting it would leave nothing.
    if (cut >= word.size()) break;
    pieces.push_back(word.substr(0, cut));
    word.remove_prefix(cut);
  }
  pieces.push_back(word);
  return pieces;
}

}  // namespace

// Fills each line greedily, word by word. At width 10 with one unit per byte, "ab cd efghijk"
// reaches 5 after "ab cd"; the next piece, " efghijk", would make 13, so it starts a new line
// without its blank.
std::vector<std::string> wrap_at_blanks(std::string_view text, float width,
                                        const std::function<float(std::string_view)>& measure) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    // Each newline ends a paragraph, and each paragraph gives at least one line: empty text yields
    // one empty line, and a final newline adds another.
    size_t end = text.find('\n', start);
    std::string_view para =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string line;
    float line_w = 0;
    size_t i = 0;
    while (i < para.size()) {
      size_t gap_start = i;
      while (i < para.size() && is_blank(para[i])) ++i;
      size_t word_start = i;
      while (i < para.size() && !is_blank(para[i])) ++i;
      if (word_start == i) break;  // blanks at the end of the paragraph
      // The blanks before a word go with it, except at the start of a wrapped line; a paragraph's
      // own leading blanks (an indent) stay.
      size_t from = line.empty() && gap_start > 0 ? word_start : gap_start;
      std::string_view piece = para.substr(from, i - from);
      float w = measure(piece);
      if (!line.empty() && line_w + w > width) {
        lines.push_back(std::move(line));
        // A moved-from string has no guaranteed content, so it is emptied before reuse.
        line.clear();
        line_w = 0;
        // The blanks before the word are dropped at the break, so the piece must be measured again
        // without them.
        piece = para.substr(word_start, i - word_start);
        w = measure(piece);
      }
      if (line.empty() && w > width) {
        std::vector<std::string_view> parts = split_long_word(piece, width, measure);
        for (size_t k = 0; k + 1 < parts.size(); ++k) lines.emplace_back(parts[k]);
        // The unfinished tail stays open, so the next word can still join it on the same line.
        line = std::string(parts.back());
        line_w = measure(line);
        continue;
      }
      line += piece;
      line_w += w;
    }
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Unnamed text runs locally unless its directive asks for the browser; for named text
// is_desktop_macro weighs the name and the directive together.
RunRoute run_route(std::string_view editor_name, MacroDirective directive) {
  RunRoute r;
  r.run_name = editor_name.empty() ? std::string("editor") : std::string(editor_name);
  if (editor_name.empty()) {
    r.local = directive != MacroDirective::kBrowser;
  } else {
    r.local = is_desktop_macro(editor_name, directive);
  }
  return r;
}

}  // namespace qel::shell
