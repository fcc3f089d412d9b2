// The script operations' road to the host router. Tests replace the router with a scripted one
// (set_host_call_for_tests) to drive waits and failures that a real display cannot set up.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "host/host_result.h"
#include "host/json.h"

namespace qel::platform {
enum class CaptureMode : uint8_t;
}

namespace qel {

using HostCallFn = std::function<HostResult(std::string_view method, const Json& params)>;
// A replacement that also sees the capture mode each call is made in.
using HostCallWithModeFn = std::function<HostResult(std::string_view method, const Json& params,
                                                    platform::CaptureMode mode)>;

// host_dispatch over the desktop's facilities, or the installed replacement; the call's captures
// take the default mode.
HostResult host_call(std::string_view method, const Json& params);
// The same with the call's captures in `mode` (an op's capture option), on whatever thread the
// host reads the screen for the call.
HostResult host_call(std::string_view method, const Json& params, platform::CaptureMode mode);

// Installs a replacement for every later host_call of the process (empty: host_dispatch again).
// Not synchronised with calls in flight: install it before a run starts.
void set_host_call_for_tests(HostCallFn fn);
void set_host_call_with_mode_for_tests(HostCallWithModeFn fn);

}  // namespace qel
