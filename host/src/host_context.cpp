#include "host/host_context.h"

#include <unistd.h>

#include "overlays/border.h"

namespace qel {

HostContext& desktop_context() {
  static HostContext ctx{
      .clipboard = &platform::default_clipboard(),
      .windows = &platform::default_windows(),
      .processes = &platform::default_processes(),
      .make_synthesizer = input::make_x11_synthesizer,
      .self_pid = getpid(),
      .capture = &desktop_capture(),
      .overlays = &border::desktop_overlays(),
  };
  return ctx;
}

}  // namespace qel
