// A private X display for tests: Xvfb on a free display number (-displayfd), optionally openbox and
// two virtual monitors. Tests never use the caller's DISPLAY, HOME or XDG folders: while a
// TestDisplay lives, those point at the private server and a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/child_program.h"

struct _XDisplay;  // Xlib's Display

namespace qel::test {

struct DisplayOptions {
  int width = 1920;
  int height = 1080;
  bool window_manager = false;  // openbox, for EWMH behaviour
  // openbox as a desktop has it (the system's configuration: iconify and restore animated)
  // instead of the quiet test configuration; only with window_manager.
  bool wm_defaults = false;
  bool two_monitors = false;  // LEFT (primary) and RIGHT, each half the width
  int dpi = 0;                // Xft.dpi when > 0
  bool mit_shm = true;        // false: the server offers no MIT-SHM (as a remote server)
};

class TestDisplay {
 public:
  explicit TestDisplay(DisplayOptions opts = {});
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  // One display for the whole test binary, started on first use with the first caller's options.
  static TestDisplay& shared(DisplayOptions opts = {});

  const std::string& name() const { return name_; }  // ":<n>"
  const std::filesystem::path& home() const { return home_; }
  const DisplayOptions& options() const { return opts_; }
  pid_t window_manager_pid() const { return wm_.pid(); }  // -1 without one

  // Runs a program with this display in its environment; answers its exit status.
  int run(const std::vector<std::string>& argv) const;

 private:
  DisplayOptions opts_;
  std::string name_;
  std::filesystem::path home_;
  ChildProgram xvfb_;  // both asked to end when the display goes
  ChildProgram wm_;
  int remover_ = -1;  // closed, the home folder goes (see remove_when_closed)
  // The connection that saw the window manager manage a window; open while the servers run.
  _XDisplay* wm_probe_ = nullptr;
};

// Starts a child process (argv[0] looked up in PATH) with the current environment.
pid_t spawn(const std::vector<std::string>& argv);
int wait_exit(pid_t pid);
// How a child that ended did so, from its wait status: "exited with status N" or "ended by signal
// N".
std::string how_it_ended(int status);

// Polls `done` until it answers true or `timeout` passes; answers the last result. For states of
// another process that send no event (a property set by the window manager).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Polls `look` until two looks in a row answer the same and `done` accepts the last of them, or
// `timeout` passes; answers whether it did. For a screen that is drawn in pieces: what is read
// off it counts once it no longer changes.
template <typename Look, typename Done>
bool wait_until_still(Look&& look, Done&& done, std::chrono::milliseconds timeout) {
  std::optional<std::invoke_result_t<Look&>> last;
  return wait_until(
      [&] {
        auto now = look();
        const bool still = last && now == *last;
        last = std::move(now);
        return still && done(*last);
      },
      timeout);
}
template <typename Look>
bool wait_until_still(Look&& look, std::chrono::milliseconds timeout) {
  return wait_until_still(
      look, [](const auto&) { return true; }, timeout);
}

}  // namespace qel::test
