// The rules of the main window's panels that need no display: colours, status texts, the MCP
// label, the macro tree's order, the click timing, the log slice and the run route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/macro_folder.h"

namespace qel::shell {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb rgb(uint32_t hex) {
  return Rgb{uint8_t((hex >> 16) & 0xff), uint8_t((hex >> 8) & 0xff), uint8_t(hex & 0xff)};
}

// The colour of a run-log line: the colour name (any letter case) wins, else the kind (exact).
Rgb log_line_colour(std::string_view kind, std::string_view colour_name);

// --- status pill ---

enum class PillState { kBrowserRun, kRunning, kIdle, kCompleted, kFailed };

struct PillInputs {
  std::optional<std::string> browser_run_macro;  // set while the extension plays a run
  bool run_active = false;
  std::string macro_name;
  double elapsed_secs = 0;
  std::string status_text;
  std::optional<std::pair<bool, std::string>> last_result;  // (failed, message)
};

struct Pill {
  PillState state = PillState::kIdle;
  std::string text;
  Rgb dot, text_colour, fill;
};

Pill status_pill(const PillInputs& in);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

// --- MCP link ---

// `mcp_status` begins with "connected" (so it is at least 9 bytes long).
bool mcp_connected(std::string_view status);
// The status up to its first " (", without every leading "connected as " while connected.
std::string mcp_link_label(std::string_view status);

// --- macro list ---

// Entries that the Files tab lists: desktop ones unless `show_all`, whose lower-cased name holds
// `filter` (already trimmed and lower-cased) unless it is empty.
std::vector<MacroEntry> filter_macro_list(const std::vector<MacroEntry>& entries, bool show_all,
                                          const std::string& filter);

// Trims Unicode white space and lower-cases the Files tab's filter text.
std::string normalise_filter(std::string_view text);

// One folder level of the tree: the rows of this level (indices into the given entries, in
// order) and its sub-folders in the order of first appearance, each with its entries.
struct TreeFolder {
  std::string name;    // the folder's own name
  std::string prefix;  // the level's prefix + name + "/"
  std::vector<size_t> entries;
};
struct TreeLevel {
  std::vector<size_t> rows;
  std::vector<TreeFolder> folders;
};
// `entries` holds the indices (into `all`) of this level's entries; every one starts with `prefix`.
TreeLevel macro_tree_level_plan(const std::vector<MacroEntry>& all,
                                const std::vector<size_t>& entries, const std::string& prefix);

// The leaf ("x.d.js" of "a/b/x.d.js") and the folder part ("a/b", empty when none).
std::string macro_leaf(std::string_view name);
std::string macro_folder_part(std::string_view name);

// --- click timing ---

// A second click on the same row counts as a double click while at most 449,999,999 ns have
// passed since the first; a clock that reads earlier than the first click counts as no time.
bool is_double_click(std::chrono::steady_clock::duration since_first);
// The frame completes a single click once more than that has passed.
bool single_click_expired(std::chrono::steady_clock::duration since_click);

// --- Logs tab ---

inline constexpr size_t kLogRowsShown = 600;
// Indices of the rows the Logs tab shows: of the last 600 entries, with `mcp_only` those of kind
// exactly "mcp".
std::vector<size_t> log_rows_shown(const std::vector<std::string>& kinds, bool mcp_only);

// --- run control ---

struct RunRoute {
  bool local = true;
  std::string run_name;  // the editor's name, or "editor" when it is empty
};
RunRoute run_route(std::string_view editor_name, MacroDirective directive);

// --- text wrapping ---

// The lines of `text` no wider than `width`, with widths as `measure` gives them (a line's width
// is the sum of its pieces'). Lines break at blanks only: the toolkit's own wrapping also breaks
// after dots, quotes and "!", which splits "settings.json" or '!CAPTURE_FPS' in two. The text's
// own line breaks are kept, the blanks at a break are dropped. A word wider than a whole line is
// split after its last "/" that fits, else after its last character that fits (never inside a
// UTF-8 sequence); each such line holds at least one character.
std::vector<std::string> wrap_at_blanks(std::string_view text, float width,
                                        const std::function<float(std::string_view)>& measure);

}  // namespace qel::shell
