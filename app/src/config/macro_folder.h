// The user's macro folder (shared with the browser extension), the application's data folders, and
// the modification stamps of the settings files.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qel {

// The application data folder (log.txt, selftest.json, config.json); creates its "files"
// sub-folder on the way, ignoring failures.
std::filesystem::path data_dir();
// data_dir()/files, the folder of the files that scripts read and write; created when missing.
std::filesystem::path files_dir();
inline std::filesystem::path files_folder() { return files_dir(); }

// The macroDir override when set, else home_dir()/macros; created when missing (failures ignored).
std::filesystem::path macros_dir();
// Trimmed; an empty text clears the override. Process-wide.
void set_macros_dir_override(std::string_view dir);
// Why `dir` cannot serve as the macro folder (the system's text: a loop of links, a name too long,
// not a folder, no access), or nullopt when it can.
std::optional<std::string> macro_folder_problem(const std::filesystem::path& dir);
// macros_dir()/"Demo and QA Test Scripts"/"Desktop App (high speed)"; not created.
std::filesystem::path demo_macros_dir();

// `root` joined with the pieces of a folder-relative macro name ("/" or "\" between folders):
// empty, ".", ".." and ":"-holding pieces are dropped, so that the path is spelled inside `root`
// (a piece such as "C:" is a drive prefix where the macros were written, never a folder name) and
// every caller finds the same file for the same name. Links are judged by the caller.
std::filesystem::path join_macro_name(const std::filesystem::path& root, std::string_view name);

// The file of a folder-relative macro name ("/" or "\" between folders) inside the macro folder.
// Empty, ".", ".." and ":"-holding pieces are dropped. Refused: a name holding a NUL, and a path
// whose real location lies outside the real macro folder.
// Refused: a name holding a NUL, and a path whose real location (symbolic links followed, also one
// whose target does not exist) lies outside the real macro folder, or a name holding a control
// character such as a line break.
Result<std::filesystem::path> resolve_macro_path(std::string_view name);
// The refusal of a name holding a NUL or another control character, before anything trims it.
std::optional<std::string> macro_name_refusal(std::string_view name);
// Where a write of the macro at `path` lands: `path` itself, or for a symbolic link the file it
// names (followed to the end, also when that file does not exist yet), so that a macro kept under
// two names stays one macro. A link whose end lies outside the real macro folder, or a loop of
// links, is refused with the texts of resolve_macro_path.
Result<std::filesystem::path> macro_write_target(const std::filesystem::path& path);
// Every write of a macro file: through a hidden temporary beside the file (beside the file a link
// names, see macro_write_target), flushed and renamed over it, so a program ended in the middle
// leaves the old macro or the new one, never a part.
VoidResult write_macro_file(const std::filesystem::path& path, std::string_view text);
// Removes the temporaries of macro writes (".<name>.js.<pid>.XXXXXX") in the macro folder and its
// sub-folders that a program ended while writing left behind. Answers how many went.
size_t remove_stale_macro_temporaries();
// True when `inner` is `outer` or lies below it; both already canonical.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Every "*.js" below the macro folder (six folder levels, dot-names skipped, links to folders not
// followed, files whose real location lies outside the folder left out), "/"-separated, stably
// sorted with by_name_nocase.
std::vector<std::string> list_macro_names();
void list_macros_recursive(const std::filesystem::path& root, const std::filesystem::path& folder,
                           int depth, std::vector<std::string>& out);
// Full Unicode lower-casing, then byte order; a prefix sorts first.
bool by_name_nocase(std::string_view a, std::string_view b);
// Full Unicode lower-casing of UTF-8 text (invalid sequences replaced).
std::string unicode_lower(std::string_view text);

enum class MacroDirective { kNone, kDesktop, kBrowser };

// The directive at the top of a macro source (at most 20 lines).
MacroDirective macro_directive(std::string_view source);
inline MacroDirective is_desktop_macro(std::string_view source) { return macro_directive(source); }
// The directive decides; without one, a name ending in ".d.js" in any letter case.
bool is_desktop_macro(std::string_view name, MacroDirective directive);
bool is_desktop_macro(std::string_view name, std::string_view source);

// One entry of the Files tab's macro list.
struct MacroEntry {
  std::string name;  // folder-relative, "/" between folders
  bool desktop = false;
  bool operator==(const MacroEntry&) const = default;
};

// Fills the main window's macro list in the order of list_macro_names, the desktop flag from the
// name or the first 4096 bytes of the file (cached per file by modification time), and sets its
// scan instant to now. Nothing is reported.
void scan_macro_list(std::vector<MacroEntry>& macro_list,
                     std::chrono::steady_clock::time_point& last_scan_at);

// settings.json, keys.json, config.json in this order; none when the metadata cannot be read.
using SettingsFileStamps = std::array<std::optional<std::filesystem::file_time_type>, 3>;
SettingsFileStamps settings_file_stamps();

}  // namespace qel
