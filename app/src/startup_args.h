// The command-line and environment scans that run before anything else of start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel {

// True when any argument after the program name selects the native-messaging host mode: exactly
// "--native-host", ending in ".json", starting with "--parent-window" or "chrome-extension://".
bool wants_native_host(const std::vector<std::string>& args);

// The outer window position (in points) that QEL_APP_WINDOW asks for: the first two
// comma-separated pieces that parse as numbers; nullopt when the text is absent or gives fewer.
struct WindowPosition {
  float x = 0;
  float y = 0;
};
std::optional<WindowPosition> parse_window_position(const std::optional<std::string>& value);

// True when QEL_APP_WINDOW, trimmed, is "minimized" in any ASCII letter case.
bool wants_minimized_start(const std::optional<std::string>& value);

// The environment variable as text; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Whether some argument equals `flag` exactly.
bool has_flag(const std::vector<std::string>& args, const std::string& flag);

// The argument after the first "--run"; nullopt when there is none or nothing follows it.
std::optional<std::string> run_file_arg(const std::vector<std::string>& args);

// The macro name of a "--run" path: its last component, or "cli" when it has none (a bare root or
// a path ending in "..").
std::string run_macro_name(const std::string& path);

}  // namespace qel
