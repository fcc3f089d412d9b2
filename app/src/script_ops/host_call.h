// The script operations' road to the host router. Tests replace the router with a scripted one
// (set_host_call_for_tests) to drive waits and failures that a real display cannot set up.
#pragma once

#include <functional>
#include <string_view>

#include "host/host_result.h"
#include "host/json.h"

namespace qel {

using HostCallFn = std::function<HostResult(std::string_view method, const Json& params)>;

// host_dispatch, or the installed replacement.
HostResult host_call(std::string_view method, const Json& params);

// Installs a replacement for every later host_call of the process (empty: host_dispatch again).
// Not synchronised with calls in flight: install it before a run starts.
void set_host_call_for_tests(HostCallFn fn);

}  // namespace qel
