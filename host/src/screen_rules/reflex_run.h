// The screen-rule run behind the "reflex_run" host method.
#pragma once

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

HostResult reflex_run(const Json& params, HostContext& ctx);

}  // namespace qel
