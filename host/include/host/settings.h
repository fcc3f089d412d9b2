// Where the system's files live, and how JSON files are read, merged and written.
// Nothing here caches: every call looks at the environment and the disk afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "platform/folders.h"
#include "platform/result.h"

namespace qel {

namespace fs = std::filesystem;

// The free tier of the built-in AI provider; an empty key means the same.
inline constexpr std::string_view kFreeTierKey = "qelvane-free-tier";

// Folders. None of them creates anything on disk. The variants taking KnownFolders exist so that
// the fallbacks can be tested without changing the environment.
fs::path app_data_dir(const platform::KnownFolders& k);
fs::path app_data_dir();  // "<roaming app data>/Qelvane RPA", else "./Qelvane RPA"
fs::path local_app_data_dir(const platform::KnownFolders& k);
fs::path local_app_data_dir();  // "<local app data>/Qelvane RPA", else "<temp>/Qelvane RPA"
fs::path default_home_dir(const platform::KnownFolders& k);
fs::path default_home_dir();  // "<desktop>/qelvane", else "<profile>/qelvane", else "./qelvane"
fs::path home_dir();          // config.json's homeDir (trimmed), else default_home_dir()
fs::path config_json_path();
fs::path settings_json_path();
fs::path keys_json_path();

// Errors: "missing", "unreadable: <os text>", "invalid JSON in <path>: <parser message>".
Result<Json> read_json_file(const fs::path& path);

enum class FileAccess {
  kKeep,       // the target's current permissions, or the default for a new file
  kOwnerOnly,  // 0600: files holding secrets
};

// Writes indented JSON (two blanks, sorted keys, final line feed) through a temporary file beside
// the target, replaced in one rename. Writers of one target within the process are serialised.
// Errors: "cannot create <dir>: ...", "cannot write <tmp>: ...", "cannot replace <path>: ...".
VoidResult write_json_atomic(const fs::path& path, const Json& value,
                             FileAccess access = FileAccess::kKeep);

// Reads the object in `path` (missing or non-object: {}), applies `patch` (null removes a key) and
// writes it back; read, merge and write are one step for other writers in this process.
Result<Json> merge_settings_file(const fs::path& path, const Json& patch,
                                 FileAccess access = FileAccess::kKeep);

// Removes the temporary files that writers of the system's own files (settings.json, keys.json,
// settings.example.json in the home folder; config.json and selftest.json in the data folder;
// visual-compatibility.json in the local data folder) left behind when their process was killed
// between write and rename, as long as no live writer can hold them. Answers how many went.
size_t remove_stale_temporaries_of_own_files();

// Removes `key` from `object` and answers the removed value.
std::optional<Json> json_map_remove(Json& object, std::string_view key);

bool is_free_tier_key(std::string_view key);

// Unicode White_Space trimmed at both ends of UTF-8 text.
std::string trim_unicode_ws(std::string_view text);

// "<message> (os error <n>)", the form of file and process failures.
std::string os_error_text(int err);

}  // namespace qel
