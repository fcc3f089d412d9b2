#include "tests/support/posing_browser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

namespace qel::test {

PosingBrowser::PosingBrowser(const TestDisplay& disp, ProbeOptions opts) {
  exe_ = disp.home() / "chrome";
  if (!std::filesystem::exists(exe_)) std::filesystem::copy_file("/bin/sleep", exe_);
  pid_ = spawn({exe_.string(), "600"});
  opts.override_redirect = false;
  opts.wm_class = "Google-chrome";
  try {
    probe_ = std::make_unique<ProbeWindow>(opts, 0x3366cc);
  } catch (...) {
    kill(pid_, SIGKILL);
    wait_exit(pid_);
    throw;
  }
  Display* d = XOpenDisplay(nullptr);
  long pid = pid_;
  XChangeProperty(d, probe_->id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(d, False);
  XCloseDisplay(d);
}

PosingBrowser::~PosingBrowser() {
  probe_.reset();
  kill(pid_, SIGKILL);
  wait_exit(pid_);
}

}  // namespace qel::test
