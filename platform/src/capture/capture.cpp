/*
 * Answers each capture call with a fixed error text and the clock with 0, without reading its
 * arguments or contacting the X server; the reset does nothing.
 */
#include "platform/capture.h"

namespace qel::platform {
Result<FastCapture> fast_capture(int32_t, int32_t, uint32_t, uint32_t, CaptureMode, uint64_t) {
  return error("dxgi disabled");
}
Result<RgbImage> plain_capture(int32_t, int32_t, uint32_t, uint32_t) {
  return error("capture_failed: XGetImage: not yet available");
}
Result<RgbImage> bare_shm_capture(int32_t, int32_t, uint32_t, uint32_t) {
  return error("XShmGetImage: not yet available");
}
double wall_clock_ms() { return 0; }
void reset_fast_capture_for_tests() {}
}  // namespace qel::platform
