/*
 * Creates a temporary system account with useradd and runs test code under its ids in forked
 * children. The constructor first clears accounts left by dead test processes, then makes its own
 * and looks up the uid and gid; if it cannot, it keeps a reason and leaves the uid at -1, which
 * makes spawn_as refuse. run_as is spawn_as followed by wait_child, and the destructor deletes the
 * account if it was made.
 */
#include "tests/support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qel::test {
namespace {

// Runs a command line; its exit status (or -1).
int shell(const std::string& command) {
  int st = std::system(command.c_str());
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Users made by test processes that were killed before they could remove them (a timeout): the
// name carries the maker's pid.
void remove_users_of_ended_tests() {
  FILE* f = std::fopen("/etc/passwd", "re");
  if (!f) return;
  std::vector<std::string> stale;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long pid = 0;
    unsigned serial = 0;
    char after = 0;
    // A line starting "qeltest4711x0:" gives pid 4711 and serial 0; requiring the colon right
    // after the serial rules out longer names that merely start alike.
    if (std::sscanf(line, "qeltest%lux%u%c", &pid, &serial, &after) != 3 || after != ':') continue;
    // Signal 0 sends nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else, so its account is kept.
    if (::kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;
    stale.push_back(std::string(line, std::strchr(line, ':')));
  }
  std::fclose(f);
  for (const std::string& name : stale) (void)shell("userdel " + name + " >/dev/null 2>&1");
}

}  // namespace

OtherUser::OtherUser() {
  if (::geteuid() != 0) {
    why_not_ = "making another local user needs root";
    return;
  }
  if (::access("/usr/sbin/useradd", X_OK) != 0) {
    why_not_ = "useradd is not installed";
    return;
  }
  remove_users_of_ended_tests();
  static std::atomic<int> serial{0};
  name_ = "qeltest" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
  // Parallel tests may hold the password files' lock for a moment (useradd answers 10 then):
  // try again for a while before giving up.
  const std::string add =
      "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + name_ +
      " >/dev/null 2>&1";
  int st = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((st = shell(add)) == 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (st != 0) {
    why_not_ = "useradd " + name_ + " failed with status " + std::to_string(st);
    return;
  }
  // Set before the lookup, so that the destructor deletes the account even when the lookup below
  // fails.
  made_ = true;
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name_.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    why_not_ = "the new user " + name_ + " is not in the password database";
    return;
  }
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
}

OtherUser::~OtherUser() {
  if (!made_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shell("userdel " + name_ + " >/dev/null 2>&1") == 10 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

pid_t OtherUser::spawn_as(const std::function<int()>& body) const {
  if (!usable()) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first and the uid last, because a process that has given up root may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
        ::setresuid(uid_, uid_, uid_) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  return pid;
}

int OtherUser::run_as(const std::function<int()>& body) const { return wait_child(spawn_as(body)); }

int wait_child(pid_t pid) {
  // waitpid(-1) would wait for any child, so a failed spawn is answered here.
  if (pid < 0) return -1;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // spawn_as exits with 125 when the switch of user fails, so a body that itself answers 125 also
  // reads as -1.
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qel::test
