// Visual-compatibility reports of this machine and the captures of a check; the application's
// visual chart calls the capture directly.
#pragma once

#include <string_view>

#include "host/host_result.h"

namespace qel {

// get_visual_compatibility and save_visual_compatibility.
HostResult visual_compat_report(std::string_view method, const Json& params);
// capture_visual_compatibility.
HostResult capture_visual_compat(std::string_view method, const Json& params);

}  // namespace qel
