// Placeholder until browser windows are built.
#include "host/browser_windows.h"

namespace qel {

HostResult browser_window_dispatch(std::string_view method, const Json&) {
  if (method == "get_permission_status") {
    return Json{{"accessibility", true}, {"screenRecording", true}};
  }
  return error("no_browser_window: browser windows are not available in this build");
}

}  // namespace qel
