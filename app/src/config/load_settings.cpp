// Start-up loading of the settings, with the repairs that keep the application and the browser
// extension on common ground: settings.json migrated from config.json, keys.json with the
// free-tier placeholder, settings.example.json, the install id, and the old macro folder copied.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "host/settings.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// `b` must lie in 1..63, since a shift by 64 is undefined. The rounds below pass 13 to 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with both keys zero.
uint64_t siphash13_zero_keys(const unsigned char* data, size_t len) {
  // These are SipHash's fixed start words. Keys would be XORed into them, and zero keys leave them
  // unchanged.
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Assembles the word from single bytes, lowest first, so the hash depends on neither the
    // alignment of `data` nor the machine's byte order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + k];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. The 20 bytes from make_install_id give two full words, then 4 leftover bytes under
  // 20 << 56.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t k = 0; k < len - full; ++k) b |= static_cast<uint64_t>(data[full + k]) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Folders are the same when their components are: "/" and "\" alike, a trailing one ignored.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    // The first element marks a rooted path, so "/a/b" and "a/b" differ, while "/a//b/" and "\a\b"
    // both become "/", "a", "b". Links are not resolved and letter case counts.
    out.push_back(!s.empty() && (s[0] == '/' || s[0] == '\\') ? "/" : "");
    std::string cur;
    for (char c : s) {
      if (c == '/' || c == '\\') {
        if (!cur.empty()) out.push_back(std::move(cur));
        // A moved-from string has unspecified content, so it is cleared before the next component
        // is collected.
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  };
  return parts(a.string()) == parts(b.string());
}

}  // namespace

// An xorshift generator with a multiplied output picks 16 characters, and the constant digits go
// between the first eight and the last eight. The same seed gives the same id. The seed must not
// be 0: shifts and XORs keep a zero state at zero, and all 16 picks would be the alphabet's first
// character.
std::string make_install_id_from_seed(uint64_t seed) {
  uint64_t state = seed;
  std::string chars;
  for (int i = 0; i < 16; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t out = state * 0x2545F4914F6CDD1DULL;
    chars.push_back(kInstallIdAlphabet[(out >> 33) % kInstallIdAlphabet.size()]);
  }
  return chars.substr(0, 8) + std::string(kInstallIdDigits) + chars.substr(8);
}

// Hashes the time, process id and thread id together, so that ids made at the same instant by
// different threads or processes start from different input. The final "| 1" keeps the seed from
// being 0, which make_install_id_from_seed needs.
std::string make_install_id() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // 100-nanosecond intervals since 1601-01-01, the count the id format was defined on.
  constexpr uint64_t kEpochDelta100ns = 116444736000000000ULL;
  uint64_t stamp = kEpochDelta100ns + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
                   static_cast<uint64_t>(ts.tv_nsec) / 100;
  std::string bytes;
  put_le(bytes, stamp, 8);
  put_le(bytes, static_cast<uint32_t>(getpid()), 4);
  put_le(bytes, static_cast<uint64_t>(syscall(SYS_gettid)), 8);
  uint64_t seed =
      siphash13_zero_keys(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) | 1;
  return make_install_id_from_seed(seed);
}

// Looks at the folder's own entries, not at sub-folders. The ending must be "js" in small letters,
// and a name whose only dot comes first, such as ".js", does not count. A folder that cannot be
// opened counts as having none.
bool folder_has_js(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 &&
        name.compare(dot + 1, std::string::npos, "js") == 0) {
      return true;
    }
  }
  return false;
}

// Copies as much as it can: a file that fails is skipped and not counted. Existing files of the
// same name are overwritten. `counter` adds up across the recursion and counts files of every
// ending, but no folders.
void copy_dir_recursive(const fs::path& source, const fs::path& target, uint64_t& counter) {
  std::error_code ec;
  fs::create_directories(target, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    fs::path to = target / it->path().filename();
    std::error_code e;
    // Links are not followed into folders: a link back up the tree must not copy forever.
    if (fs::is_directory(it->symlink_status(e))) {
      copy_dir_recursive(it->path(), to, counter);
    } else if (fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, e)) {
      ++counter;
    }
  }
}

// Problems with settings.json and keys.json become texts in s.warnings, and loading goes on with
// what is there. The macro folder step comes after the settings are applied because it needs
// s.macroDir.
Settings load_settings() {
  Settings s = default_settings();
  auto warn = [&](std::string w) { s.warnings.push_back(std::move(w)); };
  const fs::path settings_path = settings_json_path();
  const fs::path keys_path = keys_json_path();
  const fs::path home = settings_path.parent_path();

  Json obj = Json::object();
  auto file = read_json_file(settings_path);
  if (file) {
    if (file->is_object()) {
      obj = std::move(file).value();
    } else {
      warn(settings_path.string() + " is not a JSON object \xE2\x80\x94 using defaults");
    }
  } else if (file.error() == "missing") {
    // Only a missing settings.json leads here; one that exists but cannot be read is left
    // untouched. A config.json that is absent or no JSON object migrates as plain defaults.
    Json cfg = Json::object();
    auto old = read_json_file(config_json_path());
    if (old && old->is_object()) cfg = std::move(old).value();
    Settings migrated = default_settings();
    read_settings_json(migrated, cfg);
    Json keys13 = settings_to_json(migrated);
    auto written = merge_settings_file(settings_path, keys13);
    if (written) {
      warn("created " + settings_path.string() + " (migrated from the app's config.json)");
      obj = std::move(written).value();
    } else {
      warn("cannot create " + settings_path.string() + ": " + written.error());
      // Nothing was saved, but the migrated values still hold for this run.
      obj = std::move(keys13);
    }
  } else {
    warn(file.error() + " \xE2\x80\x94 keeping defaults until it is fixed");
  }
  apply_settings_json(s, obj);

  auto keys = read_json_file(keys_path);
  if (keys) {
    s.keys = read_api_keys(*keys);
  } else if (keys.error() == "missing") {
    std::error_code ec;
    // symlink_status looks at the link itself, so a keys.json that is a link to a missing file
    // counts as present and is not written over.
    if (!fs::exists(fs::symlink_status(keys_path, ec))) {
      Json k = {{"_comment", keys_json_comment()},
                {"qelvaneAi", std::string(kFreeTierKey)},
                {"openrouter", ""},
                {"anthropic", ""},
                {"local", ""},
                {"ocrSpace", ""}};
      auto st = write_json_atomic(keys_path, k, FileAccess::kOwnerOnly);
      if (st) {
        s.keys.qelvaneAi = std::string(kFreeTierKey);
        warn("created " + keys_path.string() + " with the free-tier placeholder");
      } else {
        warn("cannot create keys.json: " + st.error());
      }
    }
  } else {
    warn(keys.error() + " \xE2\x80\x94 keys unavailable until it is fixed");
  }

  {
    fs::path example = home / "settings.example.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(example, ec))) {
      (void)write_json_atomic(example, settings_example_json());
    }
  }

  std::string old_id;
  if (auto cfg = read_json_file(config_json_path()); cfg && cfg->is_object()) {
    auto it = cfg->find("installId");
    if (it != cfg->end() && it->is_string()) old_id = it->get<std::string>();
  }
  s.installId = old_id;
  // An id is made when there is none or when the old one starts with "app-"; any other id is kept.
  // Only a replacement is reported, not a first id.
  if (old_id.empty() || old_id.rfind("app-", 0) == 0) {
    s.installId = make_install_id();
    (void)merge_settings_file(config_json_path(), Json{{"installId", s.installId}});
    if (!old_id.empty()) {
      warn("install id " + old_id + " replaced by " + s.installId +
           " (the AI proxy's free-tier format)");
    }
  }

  // Must run before macros_dir() below, which reads the override.
  set_macros_dir_override(s.macroDir);
  fs::path old_dir = data_dir() / "macros";
  fs::path cur_dir = macros_dir();
  std::error_code ec;
  // Copies only while the current folder has no ".js" file at its top. The old folder must have
  // one there, so a complete copy ends the condition and later starts do not overwrite edited
  // macros.
  if (fs::is_directory(old_dir, ec) && !same_folder(old_dir, cur_dir) && folder_has_js(old_dir) &&
      !folder_has_js(cur_dir)) {
    uint64_t copied = 0;
    copy_dir_recursive(old_dir, cur_dir, copied);
    warn("copied " + std::to_string(copied) + " macro files from " + old_dir.string() + " to " +
         cur_dir.string() + " (the old folder is kept)");
  }
  return s;
}

}  // namespace qel
