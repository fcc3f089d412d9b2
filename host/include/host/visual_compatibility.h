// Visual-compatibility reports of this machine and the captures of a check; the application's
// visual chart calls the capture directly.
#pragma once

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

// get_visual_compatibility: this machine's reports and its displays.
HostResult visual_compat_report(const Json& params, HostContext& ctx);
// save_visual_compatibility: adds a report of this machine and answers as the above.
HostResult save_visual_compat(const Json& params, HostContext& ctx);
// capture_visual_compatibility.
HostResult capture_visual_compat(const Json& params, HostContext& ctx);

}  // namespace qel
