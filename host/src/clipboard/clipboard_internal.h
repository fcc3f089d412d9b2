// The clipboard handler over the clipboard of a given context (the desktop's, or a stand-in in
// tests).
#pragma once

#include <string_view>

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

HostResult clipboard_dispatch_with(std::string_view method, const Json& params, HostContext& ctx);

}  // namespace qel
