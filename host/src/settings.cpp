/*
 * Works out where the settings files live, and reads, writes and merges them as JSON. config.json
 * in the application data folder may hold homeDir, which decides where settings.json and keys.json
 * are; it is read again on each home_dir call, so a new value counts from the next call on.
 * Writers take the lock of their target path and then go through write_locked, while plain reads
 * take no lock. The locks are mutexes of this process and do not hold back another one.
 */
#include "host/settings.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/utf8.h"
#include "platform/fd_io.h"

namespace qel {
namespace {

// Used under both the roaming and the local data folder. Changing it moves config.json, and with
// it the stored pointer to the home folder.
const char* kAppFolder = "Qelvane RPA";

// One lock per target path: read-merge-write and plain writes of one file never interleave.
std::mutex& path_lock(const fs::path& path) {
  // mu guards only the map and is released on return, so a slow write of one file does not block
  // writers of another. Entries are never removed, because callers hold references to the mutexes.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Different spellings of one path, such as through ".." or a symbolic link, must reach the same
  // mutex. weakly_canonical also accepts a file that does not exist yet; if it fails, the path as
  // given becomes the key.
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (key.empty()) key = path;
  std::lock_guard lk(mu);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The caller must already hold path_lock(path). The lock is not taken here because
// merge_settings_file calls this while holding it, and std::mutex cannot be locked twice by one
// thread.
VoidResult write_locked(const fs::path& path, const Json& value, FileAccess access) {
  std::error_code ec;
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return error("cannot create " + parent.string() + ": " + os_error_text(ec.value()));
  }
  std::string bytes = json_text(value, 2) + "\n";
  auto mode = access == FileAccess::kOwnerOnly ? platform::ReplaceMode::kOwnerOnly
                                               : platform::ReplaceMode::kKeep;
  if (auto failed = platform::replace_file(path, bytes, mode)) {
    const char* what = failed->call == "rename" ? "cannot replace " : "cannot write ";
    return error(what + path.string() + ": " + os_error_text(failed->err));
  }
  return ok_status();
}

bool is_unicode_ws(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Covers U+2000 to U+200A. The zero-width space U+200B lies just outside and is not trimmed.
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes one code point at s[i]; answers its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  // The length is at least 1, so a caller's loop moves on whatever the byte is. A sequence cut off
  // by the end of the text is taken as a single byte, which keeps the reads below inside s.
  size_t n = std::max<size_t>(utf8_lead_length(c), 1);
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // The mask strips the length bits from the lead byte. For C2 A0, n is 2 and 0xC2 & 0x1F gives 2;
  // then (2 << 6) | 0x20 gives U+00A0.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string trim_unicode_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, begin, cp);
    if (!is_unicode_ws(cp)) break;
    begin += n;
  }
  // end moves past each character that is not white space, so inner spaces stay and only the
  // trailing run is lost. Text made of white space alone leaves end at begin and gives an empty
  // string.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    i += n;
    if (!is_unicode_ws(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

fs::path app_data_dir(const platform::KnownFolders& k) {
  return k.roaming_app_data.value_or(fs::path(".")) / kAppFolder;
}
fs::path app_data_dir() { return app_data_dir(platform::known_folders()); }

// Without a local data folder this falls back to the temporary folder, unlike app_data_dir, which
// falls back to the current one.
fs::path local_app_data_dir(const platform::KnownFolders& k) {
  return k.local_app_data ? *k.local_app_data / kAppFolder : k.temp / kAppFolder;
}
fs::path local_app_data_dir() { return local_app_data_dir(platform::known_folders()); }

fs::path default_home_dir(const platform::KnownFolders& k) {
  if (k.desktop) return *k.desktop / "qelvane";
  if (k.profile) return *k.profile / "qelvane";
  return fs::path(".") / "qelvane";
}
fs::path default_home_dir() { return default_home_dir(platform::known_folders()); }

fs::path config_json_path() { return app_data_dir() / "config.json"; }

// A config.json that is missing, broken or not an object, and a homeDir that is not a string or is
// blank, all lead to the default without an error. A relative homeDir is returned as it stands and
// so depends on the current folder.
fs::path home_dir() {
  auto cfg = read_json_file(config_json_path());
  if (cfg && cfg->is_object()) {
    auto it = cfg->find("homeDir");
    if (it != cfg->end() && it->is_string()) {
      std::string dir = trim_unicode_ws(it->get<std::string>());
      if (!dir.empty()) return fs::path(dir);
    }
  }
  return default_home_dir();
}

fs::path settings_json_path() { return home_dir() / "settings.json"; }
fs::path keys_json_path() { return home_dir() / "keys.json"; }

// Only leftovers of the names listed here are looked for, and for the home files only in the
// folder that config.json points to now. Answers the sum over the three folders.
size_t remove_stale_temporaries_of_own_files() {
  static constexpr std::string_view kHomeFiles[] = {"settings.json", "keys.json",
                                                    "settings.example.json"};
  static constexpr std::string_view kDataFiles[] = {"config.json", "selftest.json"};
  static constexpr std::string_view kLocalFiles[] = {"visual-compatibility.json"};
  return platform::remove_stale_temporaries(home_dir(), kHomeFiles) +
         platform::remove_stale_temporaries(app_data_dir(), kDataFiles) +
         platform::remove_stale_temporaries(local_app_data_dir(), kLocalFiles);
}

Result<Json> read_json_file(const fs::path& path) {
  // A regular file only: a settings path that names a FIFO or a device must not hold start-up.
  std::string text;
  if (auto failed = platform::read_regular_file(path, text)) {
    // The word "missing" is part of the contract: merge_settings_file compares against it to tell
    // a new file from one it could not read. ENOTDIR counts as missing too, as when a parent of
    // the path is a plain file.
    if (failed->not_regular.empty() && (failed->err == ENOENT || failed->err == ENOTDIR)) {
      return error("missing");
    }
    return error("unreadable: " + platform::read_failure_text(*failed));
  }
  if (!is_valid_utf8(text)) return error("unreadable: stream did not contain valid UTF-8");
  // Byte order marks are skipped before parsing, however many stand at the start.
  std::string_view rest(text);
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  auto v = parse_json(rest);
  if (!v) return error("invalid JSON in " + path.string() + ": " + v.error());
  return std::move(v).value();
}

VoidResult write_json_atomic(const fs::path& path, const Json& value, FileAccess access) {
  std::lock_guard lk(path_lock(path));
  return write_locked(path, value, access);
}

Result<Json> merge_settings_file(const fs::path& path, const Json& patch, FileAccess access) {
  // Held from the read to the write. Otherwise two merges could both read the old file, and the
  // later write would lose the other's keys.
  std::lock_guard lk(path_lock(path));
  Json obj = Json::object();
  auto cur = read_json_file(path);
  if (cur) {
    // Valid JSON that is not an object is dropped and the merge starts from an empty one. An
    // unreadable or malformed file stops the merge instead, so its contents are not overwritten.
    if (cur->is_object()) obj = std::move(cur).value();
  } else if (cur.error() != "missing") {
    return error(cur.error());
  }
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // A null in the patch removes the key. Merging is one level deep: {"a":1,"b":{"c":2}}
      // patched with {"a":null,"b":{"d":3}} becomes {"b":{"d":3}}.
      if (it->is_null()) {
        obj.erase(it.key());
      } else {
        obj[it.key()] = *it;
      }
    }
  }
  auto st = write_locked(path, obj, access);
  if (!st) return error(st.error());
  return obj;
}

std::optional<Json> json_map_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The value is moved out before erase, which invalidates the iterator. A key that holds null
  // gives an optional containing null, which differs from the empty one for an absent key.
  Json v = std::move(*it);
  object.erase(it);
  return v;
}

// A blank key counts as the free tier. Only the given key is folded to lower case, and only its
// ASCII letters, so kFreeTierKey itself must be written in lower case.
bool is_free_tier_key(std::string_view key) {
  std::string t = trim_unicode_ws(key);
  if (t.empty()) return true;
  if (t.size() != kFreeTierKey.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFreeTierKey[i]) return false;
  }
  return true;
}

}  // namespace qel
