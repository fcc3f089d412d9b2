// The answer of every host call and every handler: one JSON value or one error text.
#pragma once

#include <string>
#include <string_view>

#include "host/json.h"
#include "platform/result.h"

namespace qel {

using HostResult = Result<Json>;

inline HostResult unknown_method(std::string_view method) {
  return error("Unknown method: " + std::string(method));
}

}  // namespace qel
