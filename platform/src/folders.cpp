/*
 * Finds the user's standard folders from environment variables and makes a private folder for
 * temporary files. A variable counts only when it holds an absolute path; otherwise a default
 * under the home folder, or /tmp, takes its place. The desktop comes from user-dirs.dirs in the
 * configuration folder, so that folder is settled first. Nothing is cached: each call reads the
 * environment again.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fd_io.h"

namespace qel::platform {
namespace fs = std::filesystem;

namespace {

// user-dirs.dirs holds a few hundred bytes; more is not that file.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs. A value equal to $HOME means "no desktop".
std::optional<fs::path> xdg_desktop(const fs::path& config, const fs::path& home, bool& disabled) {
  // A FIFO or a link to /dev/zero here must not hold or swell the start; the real file is a few
  // hundred bytes.
  std::string text;
  if (read_regular_file(config / "user-dirs.dirs", text, kMaxUserDirsBytes, Oversize::kRefuse))
    return std::nullopt;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    // The first line with the key decides. With home /home/tester, "$HOME/Desktop" loses its
    // quotes, then its five leading characters, and becomes /home/tester/Desktop.
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
    if (v.empty() || v[0] != '/') return std::nullopt;
    fs::path p = fs::path(v).lexically_normal();
    // Normalizing keeps a trailing slash, so "$HOME/" matches only the second form.
    if (p == home.lexically_normal() || p == (home / "").lexically_normal()) {
      disabled = true;
      return std::nullopt;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace

KnownFolders known_folders() {
  KnownFolders k;
  k.profile = absolute_env("HOME");
  k.roaming_app_data = absolute_env("XDG_CONFIG_HOME");
  if (!k.roaming_app_data && k.profile) k.roaming_app_data = *k.profile / ".config";
  k.local_app_data = absolute_env("XDG_DATA_HOME");
  if (!k.local_app_data && k.profile) k.local_app_data = *k.profile / ".local" / "share";
  if (k.profile) {
    bool disabled = false;
    if (k.roaming_app_data) k.desktop = xdg_desktop(*k.roaming_app_data, *k.profile, disabled);
    // A file that is unreadable, too large or has no usable entry leaves disabled false and gets
    // the default; only an entry equal to home leaves the desktop unset.
    if (!k.desktop && !disabled) k.desktop = *k.profile / "Desktop";
  }
  k.temp = absolute_env("TMPDIR").value_or(fs::path("/tmp"));
  return k;
}

Result<fs::path> private_temp_dir() {
  fs::path dir;
  if (auto rt = absolute_env("XDG_RUNTIME_DIR")) {
    dir = *rt / "qelvane";
  } else {
    // The user id keeps the names of different users apart in a shared folder.
    dir = known_folders().temp / ("qelvane-" + std::to_string(getuid()));
  }
  // A folder left by an earlier call is accepted here, so its type, owner and mode are checked
  // below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails S_ISDIR.
  if (lstat(dir.c_str(), &st) != 0) {
    return error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  // Any group or other bit refuses the folder: 0755 & 077 is 055, 0700 & 077 is 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return error("cannot create " + dir.string() + ": not a private folder of this user");
  }
  return dir;
}

}  // namespace qel::platform
