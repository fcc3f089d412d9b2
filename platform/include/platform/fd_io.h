// Whole writes to a file descriptor, and replacing a file's contents in one step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

// Writes every byte, going on after interrupted and partial writes. 0, or the errno of the write
// that failed (EIO for a write that made no progress).
int write_all(int fd, std::string_view bytes);
inline int write_all(int fd, const void* data, size_t size) {
  return write_all(fd, std::string_view(static_cast<const char*>(data), size));
}

enum class ReplaceMode {
  kKeep,       // an existing file keeps its permission bits; a new one gets 0666 less the umask
  kOwnerOnly,  // 0600 whatever the file had
};
struct ReplaceFailure {
  std::string call;  // the step that failed: "mkstemp", "fchmod", "write", "fsync", "close", "rename"
  int err = 0;
};
// Replaces `path` with `bytes` through a new hidden file beside it (".<name>.XXXXXX", unique for
// every call) that is written, flushed to disk and renamed over the target: readers see the old
// file or the whole new one, never a part. On failure the temporary file is gone again.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                           ReplaceMode mode = ReplaceMode::kKeep);

}  // namespace qel::platform
