// The browser-window methods over the window and process facilities of a given context (the
// desktop's, or stand-ins in tests): its windows, its processes and its self_pid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/host_context.h"
#include "host/host_result.h"
#include "platform/process.h"
#include "platform/windows.h"

namespace qel {

HostResult browser_window_dispatch_with(std::string_view method, const Json& params,
                                        HostContext& ctx);

// The launching browser's visible browser window when the parent chain has a browser, else the
// first visible browser window of a browser process, topmost first.
std::optional<platform::WindowId> find_browser_window(HostContext& ctx);

// "chrome", "edge", "firefox", "brave", "chromium", "opera", "vivaldi" or "other", by exact match
// of a lower-cased identifier.
std::string browser_family(std::string_view id);

}  // namespace qel
