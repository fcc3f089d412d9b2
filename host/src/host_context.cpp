#include "host/host_context.h"

#include <unistd.h>

#include <memory>

#include "overlays/border.h"

namespace qel {
namespace {

// The facilities the desktop context points at, owned together.
struct Desktop {
  std::unique_ptr<platform::Clipboard> clipboard = platform::make_x11_clipboard();
  std::unique_ptr<platform::Windows> windows = platform::make_x11_windows();
  std::unique_ptr<platform::Processes> processes = platform::make_processes();
  HostContext ctx{
      .clipboard = clipboard.get(),
      .windows = windows.get(),
      .processes = processes.get(),
      .make_synthesizer = input::make_x11_synthesizer,
      .self_pid = getpid(),
      .capture = &desktop_capture(),
      .overlays = &border::desktop_overlays(),
  };
};

}  // namespace

HostContext& desktop_context() {
  // Never destroyed: the router's callers are threads the program does not join (macro runs, the
  // overlay queue, the links, the tool calls), and one may be inside a call while the process
  // exits. The program leaves without running static destructors; the clipboard's owner thread
  // serves what was written until then and ends with the process.
  static Desktop* desktop = new Desktop();
  return desktop->ctx;
}

}  // namespace qel
