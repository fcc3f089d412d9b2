// Where the per-user folders of this platform are. Stand-ins for the known folders of the system
// the program was first written for: roaming and local application data, desktop, profile, temp.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace qel::platform {

struct KnownFolders {
  std::optional<std::filesystem::path> roaming_app_data;  // $XDG_CONFIG_HOME, else ~/.config
  std::optional<std::filesystem::path> local_app_data;    // $XDG_DATA_HOME, else ~/.local/share
  std::optional<std::filesystem::path> desktop;           // XDG desktop dir, else ~/Desktop
  std::optional<std::filesystem::path> profile;           // $HOME
  std::filesystem::path temp;                             // $TMPDIR, else /tmp
};

// Reads the environment (and user-dirs.dirs) afresh on every call; creates nothing.
KnownFolders known_folders();

// A folder only this user can enter, for files with fixed names that must not be planted by
// another user: $XDG_RUNTIME_DIR/qelvane, else <temp>/qelvane-<uid>. Created with mode 0700 on
// demand; refused when it exists and is a link or owned by someone else.
Result<std::filesystem::path> private_temp_dir();

}  // namespace qel::platform
