/*
 * Runs programs through posix_spawn, detached or with captured output, lists the processes in
 * /proc and splits a command line into words. Both ways of running go through spawn(), which
 * checks the words, wires the standard streams and sets signals and environment before the child
 * starts. A captured run drains both pipes together and collects the exit status after that; a
 * detached one leaves the waiting to a thread of its own. ProcProcesses has no fields, so its
 * calls share no state.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qel::platform {
namespace {

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // release() runs before reset(), so moving an Fd onto itself closes nothing and puts the same
  // descriptor back.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&a_);
  }
  posix_spawnattr_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t a_;
  bool ok_ = false;
};

// Passes on the caller's environment minus the names that set_env overrides, then appends the
// overrides. Names match without regard to case: with QEL_TEST_VAR in set_env, an inherited
// qel_test_var is dropped.
std::vector<std::string> build_env(const SpawnRequest& req) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(req.set_env.begin(), req.set_env.end(), [&](const auto& kv) {
      return kv.first.size() == name.size() &&
             strncasecmp(kv.first.data(), name.data(), name.size()) == 0;
    });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : req.set_env) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into the strings of `v`, which must outlive the array and stay unchanged while
// it is in use. The closing null marks the end of the list for exec.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with its standard streams taken from `fds` (-1: /dev/null).
SysResult<pid_t> spawn(const SpawnRequest& req, int out_fd, int err_fd,
                       const std::vector<int>& close_in_child) {
  SysResult<pid_t> r;
  if (req.argv.empty() || req.argv[0].empty()) {
    r.error = {"posix_spawn", ENOENT};
    return r;
  }
  // The child would see each word only up to its NUL: another program or other arguments.
  for (const std::string& a : req.argv) {
    if (a.find('\0') != std::string::npos) {
      r.error = {"posix_spawn", EINVAL};
      return r;
    }
  }
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    r.error = {"posix_spawn", ENOMEM};
    return r;
  }
  // Actions run in the child in the order they are added. dup2 leaves its copy without FD_CLOEXEC,
  // so streams 1 and 2 survive the exec while the original O_CLOEXEC pipe ends close.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(fa.get(), fd);

  // The signal mask and ignored signals pass through exec, so without this the child would inherit
  // the caller's settings.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // A new session already makes the child leader of a new group, so new_group matters only without
  // it. Group 0 means a group numbered after the child's own pid.
  if (req.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (req.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> args = req.argv;
  std::vector<std::string> env = build_env(req);
  auto argv = c_array(args);
  auto envp = c_array(env);
  pid_t pid = -1;
  // A name without a slash is looked up in PATH; a path is used as given.
  bool search = req.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data())
                  : posix_spawn(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    r.error = {search ? "posix_spawnp" : "posix_spawn", rc};
    return r;
  }
  r.value = pid;
  return r;
}

// Follows the shell's convention: a child ended by SIGTERM (15) gives 128 + 15 = 143.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Returns 0 with `status` filled, or the errno of waitpid. A wait interrupted by a signal starts
// again.
int wait_child(pid_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

class ProcProcesses final : public Processes {
 public:
  SysResult<pid_t> start_detached(const SpawnRequest& req) override {
    auto r = spawn(req, -1, -1, {});
    if (r.ok()) {
      // Reaped so that it leaves no zombie; nobody looks at the status.
      pid_t pid = *r.value;
      std::thread([pid] {
        int st = 0;
        wait_child(pid, &st);
      }).detach();
    }
    return r;
  }

  SysResult<CapturedRun> run_captured(const SpawnRequest& req, size_t limit) override {
    SysResult<CapturedRun> r;
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0) {
      r.error = {"pipe2", errno};
      return r;
    }
    Fd out_r(out_p[0]), out_w(out_p[1]);
    if (pipe2(err_p, O_CLOEXEC) != 0) {
      r.error = {"pipe2", errno};
      return r;
    }
    Fd err_r(err_p[0]), err_w(err_p[1]);
    auto started = spawn(req, out_w.get(), err_w.get(), {});
    if (!started.ok()) {
      r.error = started.error;
      return r;
    }
    // The parent must give up its write ends: a pipe reports end of file only when no writer is
    // left, and the loop below would wait forever on its own copies.
    out_w.reset();
    err_w.reset();

    CapturedRun run;
    struct Stream {
      Fd* fd;
      std::string* kept;
      uint64_t* total;
    } streams[2] = {{&out_r, &run.out, &run.out_total}, {&err_r, &run.err, &run.err_total}};
    char buf[65536];
    SysError read_error;
    // A stream's Fd turns to -1 at end of file or on a read error. Polling both together keeps the
    // child from blocking on one full pipe while the parent waits on the other.
    while (out_r.get() >= 0 || err_r.get() >= 0) {
      pollfd pfd[2];
      nfds_t n = 0;
      Stream* which[2];
      for (auto& s : streams) {
        if (s.fd->get() >= 0) {
          pfd[n] = {s.fd->get(), POLLIN, 0};
          which[n++] = &s;
        }
      }
      if (poll(pfd, n, -1) < 0) {
        if (errno == EINTR) continue;
        read_error = {"poll", errno};
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // POLLHUP can come with data still in the pipe, so it leads to a read as well; a read of 0
        // is what ends the stream.
        if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          if (got < 0) read_error = {"read", errno};
          which[i]->fd->reset();
          continue;
        }
        // Past the limit only the count grows: a chatty program cannot fill the memory.
        size_t room = limit > which[i]->kept->size() ? limit - which[i]->kept->size() : 0;
        // With a limit of 1000 and a first read of 4096 bytes, room is 1000 and that much is kept;
        // from then on room is 0 while the total goes on counting.
        which[i]->kept->append(buf, std::min(room, static_cast<size_t>(got)));
        *which[i]->total += static_cast<uint64_t>(got);
      }
      if (read_error.err) break;
    }
    // Closed before the wait: after a poll or read error the child may still be writing, and with
    // no reader left it gets SIGPIPE or EPIPE instead of blocking on a full pipe.
    out_r.reset();
    err_r.reset();
    int status = 0;
    if (int e = wait_child(*started.value, &status)) {
      r.error = {"waitpid", e};
      return r;
    }
    if (read_error.err) {
      r.error = read_error;
      return r;
    }
    run.exit_code = exit_code_of(status);
    r.value = std::move(run);
    return r;
  }

  // A process may end between readdir and the reads below, so an entry whose stat cannot be read
  // is skipped; nullopt means that /proc itself did not open.
  std::optional<std::vector<ProcessEntry>> snapshot() override {
    DIR* dir = opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> out;
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end || pid <= 0) continue;
      ProcessEntry p;
      p.pid = static_cast<pid_t>(pid);
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;  // gone meanwhile
      // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the last ')' ends it.
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      // An ended child that its parent has not reaped yet runs nothing: no program of the table.
      if (state == "Z" || state == "X") continue;
      p.ppid = static_cast<pid_t>(ppid);
      p.exe_path = exe_path(p.pid);
      if (!p.exe_path.empty()) {
        p.exe_name = p.exe_path.substr(p.exe_path.rfind('/') + 1);
      } else {
        // Another user's process: its executable is hidden, its command name (15 bytes at most)
        // is not.
        std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
        std::getline(comm, p.exe_name);
      }
      out.push_back(std::move(p));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
  }

  std::string exe_path(pid_t pid) override {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target without notice and adds no NUL, so a result that fills the
    // buffer may be incomplete and counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
    std::string path(buf, static_cast<size_t>(n));
    // A replaced executable reads "<path> (deleted)"; the name is still the program's.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
      path.resize(path.size() - kDeleted.size());
    }
    return path;
  }
};

}  // namespace

std::unique_ptr<Processes> make_processes() { return std::make_unique<ProcProcesses>(); }

// Unlike exe_path(), this tells why the link could not be read and leaves a " (deleted)" ending in
// place.
SysResult<std::string> self_exe_path() {
  SysResult<std::string> r;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    r.error = {"readlink", errno};
  } else if (static_cast<size_t>(n) >= sizeof buf) {
    r.error = {"readlink", ENAMETOOLONG};
  } else {
    r.value = std::string(buf, static_cast<size_t>(n));
  }
  return r;
}

// `in_word` is kept apart from `cur` so that "" yields an empty word while a run of blanks yields
// none. A quote left open runs to the end of the text.
std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      in_word = true;
      // Backslashes are special only before a quote: each pair becomes one, and an odd one makes
      // the quote literal. Three before a quote give one backslash (3 / 2) and a plain quote; the
      // one in C:\dir stays as it is.
      if (i < text.size() && text[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur.push_back('"');
          ++i;
        }
        // An even count leaves the quote for the next round, where it opens or closes quoting.
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      in_word = true;
      // Within quotes a doubled quote stands for one literal quote and quoting goes on: "a""b" is
      // the word a"b.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        cur.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) {
        words.push_back(std::move(cur));
        cur.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    cur.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace qel::platform
