// The browser-window methods over given window and process facilities (the desktop's, or
// stand-ins in tests).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/host_result.h"
#include "platform/process.h"
#include "platform/windows.h"

namespace qel {

struct BrowserWindowContext {
  platform::Windows& windows;
  platform::Processes& processes;
  pid_t self_pid;  // where the search for the launching browser starts
};

HostResult browser_window_dispatch_with(std::string_view method, const Json& params,
                                        BrowserWindowContext& ctx);

// The launching browser's visible browser window when the parent chain has a browser, else the
// first visible browser window of a browser process, topmost first.
std::optional<platform::WindowId> find_browser_window(BrowserWindowContext& ctx);

// "chrome", "edge", "firefox", "brave", "chromium", "opera", "vivaldi" or "other", by exact match
// of a lower-cased identifier.
std::string browser_family(std::string_view id);

}  // namespace qel
