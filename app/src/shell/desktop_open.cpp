/*
 * Starts other programs through posix_spawnp and turns paths into the URIs they are given. Both
 * public ways of starting go through the same spawn helper and differ in who collects the exit
 * status: a background thread or the waiting caller. Opening a URL takes the first way, and
 * showing a file tries a D-Bus call the second way before it falls back to opening the folder.
 */
#include "shell/desktop_open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/settings.h"

extern char** environ;

namespace qel::shell {
namespace {

// posix_spawnp with /dev/null as standard streams; answers the pid or the error number.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv) {
  // Without this check args[0] below would be the null terminator, not a program name.
  if (argv.empty()) return {-1, EINVAL};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group: the program lives on when the application ends.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  // The pointers refer into argv, which outlives the call. The cast only fits the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, so errno is not consulted.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

// Answers -1 for a program ended by a signal too, so -1 from run_and_wait does not prove that the
// start failed.
int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    // A signal handled by this thread interrupts the wait without the child having ended, so it is
    // repeated.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto [pid, err] = spawn(argv);
  if (pid < 0)
    return "posix_spawnp " + (argv.empty() ? std::string() : argv[0]) + ": " + os_error_text(err);
  // A child nobody waits for would remain a zombie while the application runs.
  std::thread([pid = pid] { wait_status(pid); }).detach();
  return std::nullopt;
}

int run_and_wait(const std::vector<std::string>& argv, std::string* start_error) {
  auto [pid, err] = spawn(argv);
  if (pid < 0) {
    if (start_error)
      *start_error =
          "posix_spawnp " + (argv.empty() ? std::string() : argv[0]) + ": " + os_error_text(err);
    return -1;
  }
  return wait_status(pid);
}

// No error means that xdg-open was started; its own exit status is not reported.
std::optional<std::string> open_url(const std::string& url) {
  return spawn_detached({"xdg-open", url});
}

std::string file_uri(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> show_in_file_manager(const std::filesystem::path& file) {
  std::filesystem::path abs = std::filesystem::absolute(file);
  std::string dbus_error;
  // Blocks the calling thread until dbus-send ends. --print-reply makes it wait for the answer, so
  // its exit status tells whether the call succeeded.
  int rc = run_and_wait(
      {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
       "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
       "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(abs), "string:"},
      &dbus_error);
  if (rc == 0) return std::nullopt;
  auto err = open_url(file_uri(abs.parent_path()));
  if (!err) return std::nullopt;
  return *err;
}

}  // namespace qel::shell
