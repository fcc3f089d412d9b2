// log.txt: opened once at start-up for appending and kept for the whole process. It is kept to a
// size: a line that would take it past kLogFileLimit first moves it aside to log.old.txt (the one
// before is replaced) and starts a new log.txt, so the two hold at least the last kLogFileLimit
// bytes of lines, however long the program runs or however much a macro logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace qel {

inline constexpr uint64_t kLogFileLimit = 8ull << 20;

// An open file written only at its end. Movable, not copyable; closes itself.
class LogFile {
 public:
  // Opens (creating when missing) for appending; the error names the call and the system's text.
  // Anything but a regular file (a FIFO, a device, a folder) is refused at once, without waiting
  // for a reader. `limit`: the size kept (tests pass a small one).
  static Result<LogFile> open(const std::filesystem::path& path, uint64_t limit = kLogFileLimit);
  // data_dir()/log.txt; none when it cannot be opened.
  static std::optional<LogFile> open_default();

  LogFile(LogFile&& o) noexcept;
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of `bytes` at the end of the file, first moving a full file aside.
  VoidResult write(std::string_view bytes);

  // Where a full log.txt goes: log.old.txt beside it.
  static std::filesystem::path old_path(const std::filesystem::path& path);

 private:
  LogFile(int fd, std::filesystem::path path, uint64_t size, uint64_t limit)
      : fd_(fd), path_(std::move(path)), size_(size), limit_(limit) {}
  VoidResult move_aside();
  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  uint64_t limit_ = kLogFileLimit;
};

}  // namespace qel
