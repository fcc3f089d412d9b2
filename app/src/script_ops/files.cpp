/*
 * Turns script file names into paths in the files folder, reads such files, and builds values and
 * messages for script operations. Reading goes through files_path first, so a refused name never
 * gets as far as the file system. Optional results mean "nothing usable" without a reason, while
 * Result carries a text. The two messages that quote a model's reply cut it with truncate_chars,
 * which keeps them short without splitting a character.
 */
#include "script_ops/files.h"

#include <algorithm>
#include <cerrno>

#include "script_ops/host_call.h"
#include "config/macro_folder.h"
#include "host/settings.h"
#include "platform/fd_io.h"
#include "host/utf8.h"

namespace qel {

Result<std::filesystem::path> files_path(std::string_view name) {
  // The system would read the name only up to the NUL and use another file.
  if (name.find('\0') != std::string_view::npos)
    return error("file name refused: it holds a NUL character");
  std::string n(name);
  // Separators are replaced before the comparisons below: "../x" becomes ".._x", a plain name
  // inside the folder, and "a/b\c" becomes "a_b_c".
  for (char& c : n) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (n.empty()) return error("'" + std::string(name) + "' is not a file name");
  // "." and ".." name the folder itself and the data folder above it, as the file system reads
  // them: they exist, and every read, write or removal of them fails as for any folder.
  if (n == ".") return files_dir();
  if (n == "..") return files_dir().parent_path();
  return files_dir() / n;
}

// The families form the outer loop, so preference beats the host's order: with firefox listed
// before chrome, chrome is returned. A failed host call gives the same empty result as no known
// browser.
std::optional<Json> preferred_running_browser(AppState& state) {
  auto r = host_call(state, "get_running_browsers", Json::object());
  if (!r.ok() || !r->is_array()) return std::nullopt;
  for (const char* family :
       {"chrome", "edge", "firefox", "brave", "chromium", "vivaldi", "opera"}) {
    for (const Json& item : *r) {
      if (item.is_object() && item.contains("family") && item["family"] == family) return item;
    }
  }
  return std::nullopt;
}

std::optional<std::string> browser_family(const Json& entry) {
  if (entry.is_object() && entry.contains("family") && entry["family"].is_string()) {
    return entry["family"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<double> banner_duration_ms(std::optional<double> duration_ms, const Json& args) {
  // Only presence counts here: a duration of 0 is kept and `seconds` is not looked at. Without a
  // duration, 2.5 seconds give 2500.
  if (duration_ms) return duration_ms;
  if (args.is_object() && args.contains("seconds") && args["seconds"].is_number()) {
    return args["seconds"].get<double>() * 1000.0;
  }
  return std::nullopt;
}

std::string truncate_chars(std::string_view text, size_t limit) {
  size_t chars = 0, i = 0;
  while (i < text.size()) {
    // Checked only while bytes remain, so a text of exactly `limit` characters comes back whole:
    // with limit 3, "abc" stays and "abcd" becomes "abc…". The ellipsis comes on top of the limit.
    if (chars == limit) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    unsigned char c = text[i];
    // The minimum of 1 also keeps `i` moving; a length of 0 would count the same byte again.
    size_t n = std::max<size_t>(utf8_lead_length(c), 1);  // a stray byte counts as one
    // A last character whose bytes are cut short would otherwise carry `i` past the end.
    i = std::min(text.size(), i + n);
    ++chars;
  }
  return std::string(text);
}

// A refused name and a failed read both arrive as one error text. On failure, bytes already read
// are dropped.
Result<std::string> read_files_file(std::string_view name) {
  auto path = files_path(name);
  if (!path.ok()) return error(path.error());
  std::string bytes;
  if (auto failed = platform::read_regular_file(*path, bytes))
    return error(platform::read_failure_text(*failed));
  return bytes;
}

std::string ai_find_no_coordinates_text(std::string_view target, std::string_view reply) {
  return "qel.ai.find: the model did not return usable coordinates for '" + std::string(target) +
         "' \xE2\x80\x94 it could not tell where that is on the screenshot (reply: \"" +
         truncate_chars(reply, 120) +
         "\"). Describe the target by what it LOOKS like and where it is.";
}

std::string ai_json_retry_failed_text(std::string_view parse_error, std::string_view reply) {
  return "qel.ai.ask({json: true}): the model did not return valid JSON, even after a retry (" +
         std::string(parse_error) + "). Reply started: \"" + truncate_chars(reply, 200) + "\"";
}

std::string ai_ask_image_unreadable_text(std::string_view name, std::string_view why) {
  return "qel.ai.ask: cannot read image '" + std::string(name) +
         "' from the app's files folder: " + std::string(why);
}

std::string find_image_unreadable_text(std::string_view name, std::string_view why) {
  return "qel.findImage: cannot read '" + std::string(name) +
         "' from the app's files folder: " + std::string(why);
}

std::string ocr_file_unreadable_text(std::string_view name, std::string_view why) {
  return "qel.ocr.read: cannot read '" + std::string(name) + "': " + std::string(why);
}

}  // namespace qel
