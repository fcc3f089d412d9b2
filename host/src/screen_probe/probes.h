// The screen probes of the zclick handler: colour regions, pixel reads and the colour-frame search.
#pragma once

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

HostResult find_color_regions(const Json& params, HostContext& ctx);
HostResult wait_for_color_regions(const Json& params, HostContext& ctx);
HostResult read_pixels(const Json& params, HostContext& ctx);
HostResult find_rectangle(const Json& params, HostContext& ctx);
HostResult get_screen_backing_scale_factor(const Json& params, HostContext& ctx);

}  // namespace qel
