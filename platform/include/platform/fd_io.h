// Whole writes to a file descriptor, and replacing a file's contents in one step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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
  std::string
      call;  // the step that failed: "mkstemp", "fchmod", "write", "fsync", "close", "rename"
  int err = 0;
};
// Replaces `path` with `bytes` through a new hidden file beside it (".<name>.<pid>.XXXXXX",
// unique for every call) that is written, flushed to disk and renamed over the target: readers see
// the old file or the whole new one, never a part. On failure the temporary file is gone again;
// only a process killed in between leaves one behind (remove_stale_temporaries).
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           ReplaceMode mode = ReplaceMode::kKeep);

// A temporary of replace_file for a target older than this is left over whoever made it: a
// write takes moments.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};
// Removes, in `folder`, the temporaries that replace_file left for the targets named in `names`
// (".<name>.<pid>.XXXXXX", and ".<name>.XXXXXX" of earlier builds) that no live writer can still
// hold: the process named in the file name is gone, or the file is older than `max_age`. Nothing
// else is touched (not another program's files, not a folder or link of that form). Answers how
// many files were removed.
size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                std::span<const std::string_view> names,
                                std::chrono::seconds max_age = kStaleTemporaryAge);

// Why a whole-file read or write failed: `call` and its errno (EISDIR for a folder, EFBIG for a
// file above the bound), or a file that is neither a regular file nor a folder (`not_regular`
// names it: "a FIFO", "a character device", ...).
struct ReadFailure {
  std::string call;
  int err = 0;
  std::string not_regular;
};
using WriteFailure = ReadFailure;
// The text for a failure: the system's text with its number, or "not a regular file (a FIFO)".
std::string read_failure_text(const ReadFailure& f);
// What a stat mode that is neither a regular file nor a folder names: "a FIFO", ...
const char* special_file_kind(unsigned mode);

enum class Oversize {
  kHead,    // a longer file gives its first `max_bytes`
  kRefuse,  // a longer file is refused (EFBIG) before it is read
};
// Reads all of a regular file into `out`: every file the program reads by a path it was given or
// found goes through here. A path that names anything else is refused before a byte is read: it
// is opened without blocking (a FIFO without a writer cannot hold the caller) and judged by fstat
// (a device such as /dev/zero never ends). At most `max_bytes` are read.
std::optional<ReadFailure> read_regular_file(const std::filesystem::path& path, std::string& out,
                                             size_t max_bytes = SIZE_MAX,
                                             Oversize oversize = Oversize::kHead);

enum class WriteMode { kTruncate, kAppend };
// Writes `bytes` to a regular file at `path`, creating it (0666 less the umask) or truncating it
// (or appending): every file the program writes in place by a path it was given goes through
// here. Anything that is not a regular file is refused without a byte written: a FIFO is never
// waited on (with or without a reader), a device is not written.
std::optional<WriteFailure> write_regular_file(const std::filesystem::path& path,
                                               std::string_view bytes,
                                               WriteMode mode = WriteMode::kTruncate);

// Replaces the regular file at `path` (through a link: the file it leads to) with `bytes` by
// replace_file, or creates it: every file the program writes for the user goes through here, so a
// reader, a kill or a full disk finds the old contents or the whole new ones, never a part or an
// empty file. A folder or anything that is not a regular file is refused as write_regular_file
// refuses it, without a byte written.
std::optional<WriteFailure> replace_regular_file(const std::filesystem::path& path,
                                                 std::string_view bytes);

// How many descriptors could still be opened, counted up to `want` (by opening them for a
// moment): 0 to `want`.
size_t spare_descriptors(size_t want);

// Raises the soft limit of open files to the hard limit. Answers the soft limit in effect
// afterwards (the old one when raising failed).
uint64_t raise_open_file_limit();

}  // namespace qel::platform
