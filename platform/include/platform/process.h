// Processes: starting programs with an argv (never through a shell), and the process table read
// from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is a path, or a bare name looked up in PATH
  // Environment changes over the inherited environment; a name is replaced whatever its letter
  // case.
  std::vector<std::pair<std::string, std::string>> set_env;
  bool new_session = false;  // setsid: no controlling terminal, outlives the caller's group
  bool new_group = false;    // a process group of its own
};

// A failed system call: the call's name and errno.
struct SysError {
  std::string call;
  int err = 0;
};

template <class T>
struct SysResult {
  std::optional<T> value;
  SysError error;
  bool ok() const { return value.has_value(); }
};

struct CapturedRun {
  // The exit status; a child ended by a signal answers 128 + the signal number.
  int exit_code = 0;
  std::string out;         // the first `limit` bytes of standard output
  std::string err;         // the first `limit` bytes of standard error
  uint64_t out_total = 0;  // bytes the stream carried in all
  uint64_t err_total = 0;
};

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // File name of the executable; for a process whose executable cannot be read, its command
  // name (/proc/<pid>/comm).
  std::string exe_name;
  std::string exe_path;  // full path of the executable ("" when unreadable)
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Standard streams on /dev/null; the child is reaped in the background and never watched.
  virtual SysResult<pid_t> start_detached(const SpawnRequest& req) = 0;
  // Standard input on /dev/null, both outputs on pipes drained together; waits for the end.
  // Keeps at most `limit` bytes of each stream and counts the rest.
  virtual SysResult<CapturedRun> run_captured(const SpawnRequest& req, size_t limit) = 0;

  // Every process, in ascending pid order; nullopt when /proc cannot be read.
  virtual std::optional<std::vector<ProcessEntry>> snapshot() = 0;
  // The full path of a process's executable ("" when it cannot be read).
  virtual std::string exe_path(pid_t pid) = 0;
};

// The process table of /proc; started programs are reaped by threads that hold only their pid.
std::unique_ptr<Processes> make_processes();

// The running program's own executable path (readlink of /proc/self/exe).
SysResult<std::string> self_exe_path();

// Splits a command-line tail into words the way the usual C runtime of the system the program
// was first written for does: blanks and tabs separate words outside double quotes; 2n
// backslashes before a quote give n backslashes and the quote opens or closes quoting, 2n+1 give
// n backslashes and a literal quote; "" inside quotes gives a literal quote; other backslashes
// are literal.
std::vector<std::string> split_command_line(const std::string& text);

}  // namespace qel::platform
