// The command-line scan that runs before anything else of start-up.
#pragma once

#include <string>
#include <vector>

namespace qel {

// True when any argument after the program name selects the native-messaging host mode: exactly
// "--native-host", ending in ".json", starting with "--parent-window" or "chrome-extension://".
bool wants_native_host(const std::vector<std::string>& args);

}  // namespace qel
