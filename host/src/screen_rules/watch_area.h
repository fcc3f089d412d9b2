// The watched rectangle of stillness waits and screen rules.
#pragma once

#include <cstdint>
#include <optional>

#include "host/host_result.h"

namespace qel {

// Physical pixels of the virtual screen: x and y keep their sign (displays left of or above the
// primary one have negative coordinates).
struct WatchArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WatchArea&) const = default;
};

// Nothing when `value` is null (the key was absent). Errors: "bad_params: area.<key> missing/not a
// number", "bad_params: area width/height must be positive".
Result<std::optional<WatchArea>> read_watch_area(const Json* value);

}  // namespace qel
