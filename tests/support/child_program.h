// A child process a test owns: ended and reaped when the owner goes, with a bounded wait, so that
// no test leaves a program running or a zombie behind, and none hangs on a child that will not go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// How the owner ends a child that still runs.
enum class Ending {
  kKill,      // SIGKILL at once: nothing of its shutdown runs
  kAskFirst,  // SIGTERM, and SIGKILL when it has not ended within the grace
};

class ChildProgram {
 public:
  ChildProgram() = default;
  // Starts `argv` (a path or a name on PATH) with the current environment; pid() is -1 when it
  // could not be started.
  explicit ChildProgram(const std::vector<std::string>& argv, Ending ending = Ending::kKill);
  // Takes over a child started elsewhere (a pid <= 0 owns nothing).
  static ChildProgram adopt(pid_t pid, Ending ending = Ending::kKill);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ChildProgram(ChildProgram&& other) noexcept;
  ChildProgram& operator=(ChildProgram&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Ends the child if it still runs and reaps it; answers its wait status (-1 when none was
  // started). With kAskFirst it is killed once `grace` has passed after SIGTERM.
  int end(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits up to `timeout` for the child to end by itself and reaps it; its wait status, or
  // nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether it has ended (reaped) without waiting.
  bool ended();
  // The wait status once it has ended.
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  Ending ending_ = Ending::kKill;
  std::optional<int> status_;
};

// Starts a program with `start(attempt)` (attempt 0, 1, ...) until one comes up (`up()`) within
// `patience` of its start, at most `attempts` times. One that has not is told to `stalled`, then
// it and every process it started are killed. On loaded cores the kernel at times leaves a new
// process of a program that forks (xterm and the shell it runs) runnable but unscheduled for a
// minute, while a program started again beside it runs at once. Answers the last one started,
// which is up when `up()` says so.
ChildProgram start_until_up(const std::function<ChildProgram(int attempt)>& start,
                            const std::function<bool()>& up, std::chrono::milliseconds patience,
                            int attempts,
                            const std::function<void(ChildProgram& stalled)>& stalled = {});

}  // namespace qel::test
