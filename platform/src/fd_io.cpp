#include "platform/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// Owns a descriptor.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_mkstemp_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The writer's pid of a temporary name's rest after ".<name>.": "<pid>.XXXXXX" gives the pid,
// "XXXXXX" (earlier builds) gives 0; anything else is no temporary of ours.
std::optional<pid_t> temporary_writer(std::string_view rest) {
  if (is_mkstemp_suffix(rest)) return pid_t{0};
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 ||
      !is_mkstemp_suffix(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The part of a target's name in its temporaries' names (".<stem>.<pid>.XXXXXX"): the name itself,
// or its head when the whole would pass the file system's limit of 255 bytes a name (a target of
// 240 bytes could not otherwise be written at all). The head ends before a UTF-8 sequence, so the
// temporary's name stays readable text.
constexpr size_t kNameMax = 255;
constexpr size_t kTemporaryExtra = 1 + 1 + 10 + 1 + 6;  // ".", ".", a pid, ".", "XXXXXX"

std::string_view temporary_stem(std::string_view name) {
  const size_t room = kNameMax - kTemporaryExtra;
  if (name.size() <= room) return name;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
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

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path,
                                           std::string_view bytes, ReplaceMode mode) {
  std::filesystem::path dir =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The writer's pid in the name tells a later start whether the file may still be in use.
  // Appended piece by piece: GCC 12 warns -Wrestrict on the inlined insert of "." + a temporary.
  std::string leaf = ".";
  leaf += temporary_stem(path.filename().native());
  leaf += '.';
  leaf += std::to_string(::getpid());
  leaf += ".XXXXXX";
  std::string tmpl = (dir / leaf).string();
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

size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                std::span<const std::string_view> names,
                                std::chrono::seconds max_age) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const int dfd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry = e->d_name;
    for (std::string_view name : names) {
      const std::string_view target = temporary_stem(name);
      if (entry.size() < target.size() + 2 || entry[0] != '.' ||
          entry.substr(1, target.size()) != target || entry[target.size() + 1] != '.') {
        continue;
      }
      auto writer = temporary_writer(entry.substr(target.size() + 2));
      if (!writer) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      bool old = now - st.st_mtime > max_age.count();
      bool orphan = *writer != 0 && !process_alive(*writer);
      if (old || orphan) stale.emplace_back(entry);
      break;
    }
  }
  size_t removed = 0;
  for (const std::string& n : stale) {
    if (::unlinkat(dfd, n.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

const char* special_file_kind(unsigned mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

std::string read_failure_text(const ReadFailure& f) {
  if (!f.not_regular.empty()) return "not a regular file (" + f.not_regular + ")";
  return std::string(std::strerror(f.err)) + " (os error " + std::to_string(f.err) + ")";
}

std::optional<ReadFailure> read_regular_file(const std::filesystem::path& path, std::string& out,
                                             size_t max_bytes, Oversize oversize) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ReadFailure{"stat", errno, {}};
  if (S_ISDIR(st.st_mode)) return ReadFailure{"read", EISDIR, {}};
  if (!S_ISREG(st.st_mode)) return ReadFailure{"stat", 0, special_file_kind(st.st_mode)};
  // The path may have been replaced since the stat: judge what was opened, without blocking on it.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return ReadFailure{"open", errno, {}};
  if (::fstat(f.fd, &st) != 0) return ReadFailure{"fstat", errno, {}};
  if (S_ISDIR(st.st_mode)) return ReadFailure{"read", EISDIR, {}};
  if (!S_ISREG(st.st_mode)) return ReadFailure{"fstat", 0, special_file_kind(st.st_mode)};
  out.clear();
  const bool refuse = oversize == Oversize::kRefuse;
  if (refuse && static_cast<uint64_t>(st.st_size) > max_bytes)
    return ReadFailure{"fstat", EFBIG, {}};
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
  char buf[65536];
  // One byte past the bound tells a file that grew beyond it since the fstat.
  const size_t limit = refuse && max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  while (out.size() < limit) {
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure{"read", errno, {}};
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (refuse && out.size() > max_bytes) {
    out.clear();
    return ReadFailure{"read", EFBIG, {}};
  }
  return std::nullopt;
}

std::optional<WriteFailure> write_regular_file(const std::filesystem::path& path,
                                               std::string_view bytes, WriteMode mode) {
  // Judged before it is opened: opening a device may itself do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return WriteFailure{"open", EISDIR, {}};
    if (!S_ISREG(st.st_mode)) return WriteFailure{"stat", 0, special_file_kind(st.st_mode)};
  }
  // Without O_TRUNC: what was opened is judged before anything of it changes.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                    (mode == WriteMode::kAppend ? O_APPEND : 0);
  FdCloser f{::open(path.c_str(), flags, 0666)};
  if (f.fd < 0) {
    const int err = errno;
    // A FIFO put there since the stat, without a reader.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return WriteFailure{"open", 0, special_file_kind(st.st_mode)};
    }
    return WriteFailure{"open", err, {}};
  }
  if (::fstat(f.fd, &st) != 0) return WriteFailure{"fstat", errno, {}};
  if (!S_ISREG(st.st_mode)) return WriteFailure{"fstat", 0, special_file_kind(st.st_mode)};
  if (int fl = ::fcntl(f.fd, F_GETFL); fl < 0 || ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return WriteFailure{"fcntl", errno, {}};
  }
  // Written over from the start, then cut to its new length: truncating to nothing first makes
  // ext4 flush the file's new blocks to the disk at the close (its guard for files replaced by
  // truncation), a wait of milliseconds for every screenshot written over the last one.
  if (int e = write_all(f.fd, bytes)) return WriteFailure{"write", e, {}};
  if (mode == WriteMode::kTruncate && ::ftruncate(f.fd, off_t(bytes.size())) != 0) {
    return WriteFailure{"ftruncate", errno, {}};
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return WriteFailure{"close", errno, {}};
  return std::nullopt;
}

std::optional<WriteFailure> replace_regular_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  std::filesystem::path target = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return WriteFailure{"open", EISDIR, {}};
    if (!S_ISREG(st.st_mode)) return WriteFailure{"stat", 0, special_file_kind(st.st_mode)};
    // A link keeps leading to the file: the file it names is the one replaced.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      std::error_code ec;
      std::filesystem::path resolved = std::filesystem::canonical(path, ec);
      if (ec) return WriteFailure{"realpath", ec.value(), {}};
      target = std::move(resolved);
    }
  }
  if (auto failed = replace_file(target, bytes)) return WriteFailure{failed->call, failed->err, {}};
  return std::nullopt;
}

size_t spare_descriptors(size_t want) {
  std::vector<int> held;
  held.reserve(want);
  while (held.size() < want) {
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 && errno == EBADF) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return held.size();
}

uint64_t raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  struct rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  // An unlimited hard limit cannot be the soft one: the kernel's ceiling is.
  unsigned long ceiling = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    if (std::fscanf(f, "%lu", &ceiling) != 1) ceiling = 0;
    std::fclose(f);
  }
  if (ceiling > lim.rlim_cur && ceiling < lim.rlim_max) {
    raised.rlim_cur = ceiling;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return lim.rlim_cur;
}

}  // namespace qel::platform
