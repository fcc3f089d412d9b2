// Browser windows and permissions.
#pragma once

#include <string_view>

#include "host/host_result.h"

namespace qel {

// focus_browser, get_running_browsers, get_foreground_window, set_browser_window_rect,
// get_active_browser_outer_rect, get_active_browser_window_rect, request_permission,
// get_permission_status, open_permission_pane; any other name: "Unknown method: <name>".
HostResult browser_window_dispatch(std::string_view method, const Json& params);

}  // namespace qel
