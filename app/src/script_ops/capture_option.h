// The per-op capture choice of the screen-reading ops. Kept apart from the state headers: the
// host's capture header and the application state both name a FrameStamp.
#pragma once

#include <cstdint>

#include "host/json.h"

namespace qel::platform {
enum class CaptureMode : uint8_t;
}

namespace qel {

// Sets the calling thread's capture mode from args.capture ("latest", "new", "same" exactly;
// anything else, or no such key, the default) and answers the mode it replaced.
platform::CaptureMode apply_capture_option(const Json& args);
void restore_capture_mode(platform::CaptureMode previous);
platform::CaptureMode current_capture_mode();

// apply_capture_option for one op: the previous mode comes back when the scope ends, on every
// path.
class CaptureOptionScope {
 public:
  explicit CaptureOptionScope(const Json& args) : prev_(apply_capture_option(args)) {}
  ~CaptureOptionScope() { restore_capture_mode(prev_); }
  CaptureOptionScope(const CaptureOptionScope&) = delete;
  CaptureOptionScope& operator=(const CaptureOptionScope&) = delete;

 private:
  platform::CaptureMode prev_;
};

}  // namespace qel
