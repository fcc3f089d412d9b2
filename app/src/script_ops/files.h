// Small pieces shared by the script operations: the files folder of macros, the preferred running
// browser, banner durations, cut texts and the operations' error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "platform/result.h"

namespace qel {

struct AppState;

// The path of a script's file name in the files folder: "/" and "\" become "_", so a name never
// reaches a sub-folder. "." is the files folder itself and ".." the data folder above it (folders,
// which the ops refuse to read, write or remove); "" is refused ("'' is not a file name"), and so
// is a name holding a NUL.
Result<std::filesystem::path> files_path(std::string_view name);

// The first running browser of the preference order chrome, edge, firefox, brave, chromium,
// vivaldi, opera (a copy of the host's entry), or none.
std::optional<Json> preferred_running_browser(AppState& state);
std::optional<std::string> browser_family(const Json& entry);

// `durationMs` when it was found as a number, else `seconds` x 1000 when that is a number.
std::optional<double> banner_duration_ms(std::optional<double> duration_ms, const Json& args);

// At most `limit` Unicode scalar values; a longer text is cut and gets "…".
std::string truncate_chars(std::string_view text, size_t limit);

// Reads a whole file of the files folder as bytes; the error is the system's text.
Result<std::string> read_files_file(std::string_view name);

std::string ai_find_no_coordinates_text(std::string_view target, std::string_view reply);
std::string ai_json_retry_failed_text(std::string_view parse_error, std::string_view reply);
std::string ai_ask_image_unreadable_text(std::string_view name, std::string_view why);
std::string find_image_unreadable_text(std::string_view name, std::string_view why);
std::string ocr_file_unreadable_text(std::string_view name, std::string_view why);

}  // namespace qel
