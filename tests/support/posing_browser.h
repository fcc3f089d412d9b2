// A stand-in browser: a process whose executable is named "chrome" (a copy of sleep in the test
// home) owning a managed probe window of class "Google-chrome" that names it in _NET_WM_PID.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_program.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {

class PosingBrowser {
 public:
  // `opts` places the window and may give its title; class and redirect are the browser's.
  PosingBrowser(const TestDisplay& disp, ProbeOptions opts);
  ~PosingBrowser();
  PosingBrowser(const PosingBrowser&) = delete;
  PosingBrowser& operator=(const PosingBrowser&) = delete;

  ProbeWindow& probe() { return *probe_; }
  pid_t pid() const { return process_.pid(); }
  std::string exe() const { return exe_.string(); }

 private:
  std::filesystem::path exe_;
  ChildProgram process_;  // killed when it goes, after the window
  std::unique_ptr<ProbeWindow> probe_;
};

}  // namespace qel::test
