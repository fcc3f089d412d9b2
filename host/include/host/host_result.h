// The answer of every host call and every handler: one JSON value or one error text.
#pragma once

#include <string>
#include <string_view>

#include "host/json.h"
#include "platform/result.h"

namespace qel {

using HostResult = Result<Json>;

// The signature every module handler shares with host_dispatch.
using HostHandler = HostResult (*)(std::string_view method, const Json& params);

inline HostResult unknown_method(std::string_view method) {
  return error("Unknown method: " + std::string(method));
}

}  // namespace qel
