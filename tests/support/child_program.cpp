/*
 * Owns one child process through its pid and a cached wait status. ended() polls without blocking
 * and stores the status, wait() repeats that poll up to a limit, and end() signals only while no
 * status is stored. Destruction and move assignment both go through end(), and start_until_up()
 * builds on it to retry a stalled program.
 */
#include "tests/support/child_program.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "tests/support/process_tree.h"
#include "tests/support/test_display.h"

namespace qel::test {

ChildProgram::ChildProgram(const std::vector<std::string>& argv, Ending ending)
    : pid_(spawn(argv)), ending_(ending) {}

ChildProgram ChildProgram::adopt(pid_t pid, Ending ending) {
  ChildProgram child;
  child.pid_ = pid;
  child.ending_ = ending;
  return child;
}

ChildProgram::~ChildProgram() { end(); }

// The source is left with pid -1, so its destructor's end() signals nothing.
ChildProgram::ChildProgram(ChildProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ending_(other.ending_),
      status_(std::exchange(other.status_, {})) {}

ChildProgram& ChildProgram::operator=(ChildProgram&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    ending_ = other.ending_;
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

bool ChildProgram::ended() {
  // Once reaped, the pid may be reused by the kernel, so a stored status stops further waiting on
  // it.
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere: nothing left to end
  }
  return status_.has_value();
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return ended(); }, timeout)) return std::nullopt;
  return status_;
}

int ChildProgram::end(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!ended()) {
    if (ending_ == Ending::kAskFirst) {
      ::kill(pid_, SIGTERM);
      wait(grace);
    }
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
  }
  // Holds a value here: with a positive pid, ended() is true only once status_ is set, and the
  // kill branch sets it.
  return *status_;
}

ChildProgram start_until_up(const std::function<ChildProgram(int attempt)>& start,
                            const std::function<bool()>& up, std::chrono::milliseconds patience,
                            int attempts, const std::function<void(ChildProgram&)>& stalled) {
  ChildProgram child;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    child = start(attempt);
    // A start that fails outright is returned at once; only a stall is retried.
    if (!child.started() || wait_until(up, patience)) return child;
    // With 3 attempts, attempt 2 leaves here, so the last child is returned without being killed.
    if (attempt + 1 == attempts) break;
    if (stalled) stalled(child);
    // The whole tree: a process that was never scheduled is not reached by its parent's ending.
    for (pid_t pid : process_tree(child.pid())) ::kill(pid, SIGKILL);
    child.end();
  }
  return child;
}

}  // namespace qel::test
