// Kept apart from the shared state's header: both name a FrameStamp in namespace qel.
#include "shell/self_check.h"

#include <chrono>

#include "host/capture.h"

namespace qel::shell {

SelfCheck timed_region_capture() {
  SelfCheck c;
  auto started = std::chrono::steady_clock::now();
  auto cap = capture_area(200, 300, 800, 400);
  c.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  if (cap) {
    c.ok = true;
    c.width = uint32_t(cap->image.width);
    c.height = uint32_t(cap->image.height);
  } else {
    c.error = cap.error();
  }
  return c;
}

}  // namespace qel::shell
