// The "status" message that tells the browser extension what the application is doing, and the
// extension's log lines turned into run-log lines.
#pragma once

#include <string>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

// Read fresh at every call; never fails (a failing permission query gives "permissions": null).
Json build_status_message(AppState& s);

// "{running}|{lastResult}|{mcp.status}|{editor.name}" of a status message, each as JSON text
// (null when missing): a session sends a new status when it changes.
std::string status_fingerprint(const Json& status);

// A "log" or "browser_call_log" message of the extension as one run-log line "[browser{}] {}".
void log_extension_line(AppState& s, const Json& message);

}  // namespace qel
