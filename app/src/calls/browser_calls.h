// Desktop-to-browser macro calls: a desktop macro asks the extension's side panel to play a
// browser macro of the shared folder and waits on its macro thread for the answer.
#pragma once

#include <cstdint>
#include <string>

#include "host/json.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

inline constexpr uint64_t kBrowserCallDefaultTimeoutMs = 900000;  // 15 minutes
inline constexpr uint64_t kBrowserCallMaxTimeoutMs = 3600000;     // one hour

// `args` is the script's {name, args, options}; `options.timeoutMs` sets the wait. Answers the
// browser macro's result value, or why the call failed (a stop gives the stop text). Blocks the
// calling thread (the run's macro thread) until the side panel answers, the time-out passes, the
// run is stopped or the side panel disconnects; polls every 20 ms.
Result<Json> call_browser_macro(AppStateHandle state, const Json& args);

// "browser-call-<pid>-<ms since 1970, shortest form, no exponent>".
std::string new_browser_call_id();

// The time-out of `options`: 900000 unless `timeoutMs` is an unsigned integer, which must then
// lie in 1..3600000.
Result<uint64_t> browser_call_timeout(const Json& options);

// True when the recorded browser call belongs to this connection and `message.id` is its id: a
// "browser_call_log" line of it is then logged by the link.
bool browser_call_log_matches(AppState& s, uint64_t connection_id, const Json& message);

// Stores a "browser_call_done" as the call's result when it is the call of this connection and no
// result is stored yet; anything else is ignored.
void accept_browser_call_done(AppState& s, uint64_t connection_id, const Json& message);

}  // namespace qel
