// Start-up of the desktop application (after the native-messaging scan): single instance, the
// overlay thread, log file, settings, shared state, start-up lines, settings watcher, window.
#pragma once

#include <string>
#include <vector>

#include "shell/main_window.h"
#include "qel/version.h"

namespace qel::shell {

inline constexpr const char* kAppId = "qelvane-app";
std::string window_title();  // the name, a blank and the version (qel/version.h)

// Runs the application until its window closes; answers the process exit status.
int run_desktop_app(const std::vector<std::string>& args, RunStarter starter, LinkStarter links);

// The start-up lines of the run log (step 8 of start-up), the self-check capture included.
void write_startup_lines(AppState& s);

}  // namespace qel::shell
