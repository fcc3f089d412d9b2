// Recognising web-browser windows and processes by fixed rules (window classes, executable names),
// for the display choice and the browser-window methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/displays.h"

namespace qel {

// Executable file names, compared after ASCII lower-casing: the Windows names ("chrome.exe", ...)
// and their Linux counterparts ("chrome", "chromium", "firefox", "brave", "msedge", ...).
bool is_browser_exe_name(std::string_view file_name);

// Windows classes ("Chrome_WidgetWin_*", "MozillaWindowClass") and X WM_CLASS classes
// ("Google-chrome", "Chromium", "firefox", "Brave-browser", "Microsoft-edge", ...).
bool is_browser_window_class(std::string_view class_name);

// Lower-cases the path, takes the part after its last "\\" or "/" and tests that name.
bool is_browser_exe_path(std::string_view path);

// True when /proc/<pid>/exe names a browser executable; false when it cannot be read.
bool is_browser_process_id(uint32_t pid);

struct ForegroundBrowser {
  bool is_browser = false;
  std::optional<platform::ForegroundWindow> window;  // the foreground window, when there is one
};
// Whether the foreground window (_NET_ACTIVE_WINDOW) is a browser window: a browser class and a
// browser process (_NET_WM_PID). Never fails: what cannot be examined is not a browser.
ForegroundBrowser foreground_browser_window();

}  // namespace qel
