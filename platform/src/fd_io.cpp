#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qel::platform {
namespace {

// The process's umask, read without changing it (umask() itself would change it for a moment
// under every other thread).
mode_t current_umask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 022;
  char line[256];
  unsigned mask = 022;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                           ReplaceMode mode) {
  std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{"mkstemp", errno};
  auto fail = [&](const char* call, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    return ReplaceFailure{call, err};
  };
  mode_t bits = 0600;
  struct stat st {};
  if (mode == ReplaceMode::kKeep) {
    if (::stat(path.c_str(), &st) == 0) {
      bits = st.st_mode & 07777;
    } else {
      bits = 0666 & ~current_umask();
    }
  }
  if (::fchmod(fd, bits) != 0) return fail("fchmod", errno);
  if (int e = write_all(fd, bytes)) return fail("write", e);
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(name.data(), path.c_str()) != 0) return fail("rename", errno);
  return std::nullopt;
}

}  // namespace qel::platform
