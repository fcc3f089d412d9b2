#include "shared/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/macro_folder.h"
#include "host/settings.h"
#include "platform/fd_io.h"

namespace qel {

Result<LogFile> LogFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return error("open " + path.string() + ": " + os_error_text(errno));
  return LogFile(fd);
}

std::optional<LogFile> LogFile::open_default() {
  auto f = open(data_dir() / "log.txt");
  if (!f) return std::nullopt;
  return std::move(f).value();
}

LogFile::LogFile(LogFile&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

VoidResult LogFile::write(std::string_view bytes) {
  if (fd_ < 0) return error("write: the log file is closed");
  if (int e = platform::write_all(fd_, bytes)) return error("write: " + os_error_text(e));
  return ok_status();
}

}  // namespace qel
