// log.txt: opened once at start-up for appending and kept for the whole process.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace qel {

// An open file written only at its end. Movable, not copyable; closes itself.
class LogFile {
 public:
  // Opens (creating when missing) for appending; the error names the call and the system's text.
  static Result<LogFile> open(const std::filesystem::path& path);
  // data_dir()/log.txt; none when it cannot be opened.
  static std::optional<LogFile> open_default();

  LogFile(LogFile&& o) noexcept;
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of `bytes` at the end of the file.
  VoidResult write(std::string_view bytes);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qel
