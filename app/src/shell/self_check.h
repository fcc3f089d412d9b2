// The start-up self-check: one timed capture of a fixed screen area.
#pragma once

#include <cstdint>
#include <string>

namespace qel::shell {

struct SelfCheck {
  bool ok = false;
  uint32_t width = 0, height = 0;  // pixels of the captured picture
  int64_t elapsed_ms = 0;          // whole milliseconds, fractions dropped
  std::string error;
};

// Captures x 200, y 300, 800 x 400 in the default capture mode; the picture is discarded.
SelfCheck timed_region_capture();

}  // namespace qel::shell
