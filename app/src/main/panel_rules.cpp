/*
 * Holds the display and routing decisions of the shell as functions that keep no state and draw
 * nothing: text, flags and lists go in, and colours, labels, row indices or a route come out. For
 * the macro list, the search text goes through normalise_filter before filter_macro_list, and
 * macro_tree_level_plan then splits entries one folder level at a time. Rows are returned as
 * indices into the caller's list, so they hold only as long as that list is unchanged.
 */
#include "panel_rules.h"

#include <cstdio>

#include "host/settings.h"

namespace qel::shell {
namespace {

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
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

// A recognised colour name beats the kind, so an "error" line marked "green" is green. An empty or
// unknown name falls through to the kind, which is matched case-sensitively.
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

// Counts UTF-8 code points, not bytes, so a cut does not split a well-formed character: two
// characters of "aéb" are three bytes.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, for example 0xC3 means 2 and 0xE2 means 3. A stray byte
    // counts as one character, so the loop always advances, and the min below stops a truncated
    // sequence at the end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The order of the tests is the priority: a browser run hides a local one, and either hides the
// last result. In last_result, first is true for a failure and second holds its message.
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
    p.text = in.macro_name + " failed: " + first_chars(in.last_result->second, 90);
    p.dot = rgb(0xCF1322), p.text_colour = rgb(0xCF1322), p.fill = rgb(0xFFF1F0);
  }
  return p;
}

bool mcp_connected(std::string_view status) {
  return status.size() >= 9 && status.substr(0, 9) == "connected";
}

// Cuts the text at the first " (" and, when connected, strips each leading "connected as ", even a
// repeated one: "connected as agent (test)" becomes "agent". A plain "connected" stays as it is.
std::string mcp_link_label(std::string_view status) {
  std::string_view label = status.substr(0, status.find(" ("));
  if (mcp_connected(status)) {
    constexpr std::string_view kAs = "connected as ";
    while (label.substr(0, kAs.size()) == kAs) label.remove_prefix(kAs.size());
  }
  return std::string(label);
}

// The filter must already be lower-cased, since only the names are lowered here. It matches
// anywhere in the full name, folders included, and the order of entries is kept.
std::vector<MacroEntry> filter_macro_list(const std::vector<MacroEntry>& entries, bool show_all,
                                          const std::string& filter) {
  std::vector<MacroEntry> out;
  for (const auto& e : entries) {
    if (!show_all && !e.desktop) continue;
    if (!filter.empty() && unicode_lower(e.name).find(filter) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

std::string normalise_filter(std::string_view text) { return unicode_lower(trim_unicode_ws(text)); }

// The prefix is empty at the top level and otherwise ends in a slash. With "a/b", "a/c/d" and "e",
// the top level has row 2 and folder "a" holding entries 0 and 1; passing those with prefix "a/"
// gives row 0 and folder "c" with prefix "a/c/". Folders keep the order of first appearance.
TreeLevel macro_tree_level_plan(const std::vector<MacroEntry>& all, const std::vector<size_t>& entries,
                                const std::string& prefix) {
  TreeLevel level;
  for (size_t idx : entries) {
    // The clamp matters because substr throws when the start lies beyond the end of the name.
    std::string_view rest = std::string_view(all[idx].name).substr(std::min(prefix.size(), all[idx].name.size()));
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
      // This is a starts-with test, and the slash ending the prefix keeps "ab/x" out of folder
      // "a".
      if (all[idx].name.rfind(f.prefix, 0) == 0) f.entries.push_back(idx);
    }
  }
  return level;
}

std::string macro_leaf(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Complements macro_leaf: "a/b/c" splits into "a/b" and "c", and a name without a slash has an
// empty folder part.
std::string macro_folder_part(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

// The limit is inclusive, so 449,999,999 ns is still a double click and 450 ms is not. A negative
// interval counts as zero.
bool is_double_click(std::chrono::steady_clock::duration since_first) {
  if (since_first < std::chrono::steady_clock::duration::zero()) since_first = {};
  return since_first <= std::chrono::nanoseconds(449'999'999);
}

// Defined as the exact opposite, so no interval can count as both a double click and an expired
// single one.
bool single_click_expired(std::chrono::steady_clock::duration since_click) {
  return !is_double_click(since_click);
}

// The window of the newest rows is taken before the kind filter, so with mcp_only fewer rows may
// come back even if older "mcp" lines exist. The size test keeps the unsigned subtraction from
// wrapping.
std::vector<size_t> log_rows_shown(const std::vector<std::string>& kinds, bool mcp_only) {
  std::vector<size_t> rows;
  size_t start = kinds.size() > kLogRowsShown ? kinds.size() - kLogRowsShown : 0;
  for (size_t i = start; i < kinds.size(); ++i) {
    if (!mcp_only || kinds[i] == "mcp") rows.push_back(i);
  }
  return rows;
}

// A script without a name runs as "editor" and is local unless its directive says browser; for a
// named one, is_desktop_macro decides from the name and the directive.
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
