/*
 * Appends to a log file and keeps it to a size by renaming it when full. open_regular does the
 * opening both at the start and after a rename, so a replacement file passes the same checks as
 * the first. write decides from size_, which is counted in memory after the first fstat, when
 * move_aside has to run. Each LogFile owns its descriptor, and -1 marks one that was moved from.
 */
#include "shared/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/macro_folder.h"
#include "host/settings.h"
#include "platform/fd_io.h"

namespace qel {
namespace {

const char* kind_of(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISDIR(m)) return "a folder";
  return "something else";
}

// An open log file and its size. Without O_NONBLOCK, opening a FIFO for writing waits for a reader
// for as long as there is none: the start would hang before its window.
Result<std::pair<int, uint64_t>> open_regular(const std::filesystem::path& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return error("open " + path.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved for the message first.
    int e = errno;
    ::close(fd);
    return error("fstat " + path.string() + ": " + os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return error("open " + path.string() + ": not a regular file (" + kind_of(st.st_mode) + ")");
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Only the open had to be non-blocking; the other status flags, O_APPEND among them, are kept.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_pair(fd, uint64_t(st.st_size));
}

}  // namespace

std::filesystem::path LogFile::old_path(const std::filesystem::path& path) {
  return path.parent_path() / (path.stem().string() + ".old" + path.extension().string());
}

Result<LogFile> LogFile::open(const std::filesystem::path& path, uint64_t limit) {
  auto opened = open_regular(path);
  if (!opened) return error(opened.error());
  return LogFile(opened->first, path, opened->second, limit);
}

std::optional<LogFile> LogFile::open_default() {
  auto f = open(data_dir() / "log.txt");
  if (!f) return std::nullopt;
  return std::move(f).value();
}

LogFile::LogFile(LogFile&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), size_(o.size_), limit_(o.limit_) {
  o.fd_ = -1;
}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    limit_ = o.limit_;
    o.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

VoidResult LogFile::move_aside() {
  if (::rename(path_.c_str(), old_path(path_).c_str()) != 0) {
    return error("rename " + path_.string() + ": " + os_error_text(errno));
  }
  // The old descriptor is closed only after the new file is open. When this open fails, fd_ still
  // refers to the renamed file, and write goes on there.
  auto fresh = open_regular(path_);
  if (!fresh) return error(fresh.error());
  ::close(fd_);
  fd_ = fresh->first;
  size_ = fresh->second;
  return ok_status();
}

// With limit_ 100 and size_ 90, 10 bytes still fit, while 11 move the file aside first. An empty
// file is not moved, so a single line longer than the limit is still written whole.
VoidResult LogFile::write(std::string_view bytes) {
  if (fd_ < 0) return error("write: the log file is closed");
  // A file that cannot be moved aside (its folder turned read-only) is written on: lines are
  // worth more than the bound.
  if (size_ > 0 && size_ + bytes.size() > limit_) (void)move_aside();
  if (int e = platform::write_all(fd_, bytes)) return error("write: " + os_error_text(e));
  size_ += bytes.size();
  return ok_status();
}

}  // namespace qel
