/*
 * Starts a copy of sleep under the name chrome and opens a window that claims to belong to it, by
 * replacing the process id that ProbeWindow wrote with the child's.
 */
#include "tests/support/posing_browser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qel::test {

PosingBrowser::PosingBrowser(const TestDisplay& disp, ProbeOptions opts) {
  exe_ = disp.home() / "chrome";
  if (!std::filesystem::exists(exe_)) std::filesystem::copy_file("/bin/sleep", exe_);
  process_ = ChildProgram({exe_.string(), "600"});
  opts.override_redirect = false;
  opts.wm_class = "Google-chrome";
  probe_ = std::make_unique<ProbeWindow>(opts, 0x3366cc);
  Display* d = XOpenDisplay(nullptr);
  long pid = process_.pid();
  XChangeProperty(d, probe_->id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  // Waits until the server has handled the change, so the new pid is in place when the constructor
  // returns.
  XSync(d, False);
  XCloseDisplay(d);
}

PosingBrowser::~PosingBrowser() = default;

}  // namespace qel::test
