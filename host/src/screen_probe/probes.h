// The screen probes of the zclick handler: colour regions, pixel reads and the colour-frame search.
#pragma once

#include <string_view>

#include "host/host_result.h"

namespace qel {

HostResult find_color_regions(std::string_view method, const Json& params);
HostResult wait_for_color_regions(std::string_view method, const Json& params);
HostResult read_pixels(std::string_view method, const Json& params);
HostResult find_rectangle(std::string_view method, const Json& params);
HostResult get_screen_backing_scale_factor(std::string_view method, const Json& params);

}  // namespace qel
