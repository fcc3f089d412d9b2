// The command-line and environment scans that run before anything else of start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel {

// True when any argument after the program name selects the native-messaging host mode: exactly
// "--native-host", ending in ".json", starting with "--parent-window" or "chrome-extension://".
bool wants_native_host(const std::vector<std::string>& args);

// What a desktop start's command line asks for, read once the native-messaging scan has passed
// it over. The window's own switches are "--run FILE" (the word after "--run" is its file, whatever
// it looks like; a "--run" at the end is ignored), "--selftest" and "--targets"; "--help" (or "-h")
// and "--version" answer at once and open no window. Anything else is refused, so a mistyped
// switch is not taken for a start that opens the window and does nothing of what was asked.
struct CommandLine {
  enum class Ask { kStart, kHelp, kVersion, kRefused };
  Ask ask = Ask::kStart;
  std::string refusal;  // kRefused: what is wrong, e.g. "unknown option '--frobnicate'"
};
CommandLine read_command_line(
    const std::vector<std::string>& args);  // the arguments after the program name

// The text of "--help": the switches, the native-messaging arguments, the environment and the
// exit statuses.
std::string usage_text();

// Exit statuses of a desktop start besides 0 (after the window closed, or a plain second start).
inline constexpr int kExitGuiFailed = 1;
inline constexpr int kExitUsage = 2;
// A second start that was asked to do something (play a macro, measure) which only the running
// instance could have done: it brought that instance's window to the front and did nothing else.
inline constexpr int kExitAlreadyRunning = 3;
inline constexpr int kExitStartupFailed = 101;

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
