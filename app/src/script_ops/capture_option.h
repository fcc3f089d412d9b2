// The per-op capture choice of the screen-reading ops. Kept apart from the state headers: the
// host's capture header and the application state both name a FrameStamp.
#pragma once

#include <cstdint>

#include "host/json.h"

namespace qel::platform {
enum class CaptureMode : uint8_t;
}

namespace qel {

// The capture mode args.capture names ("latest", "new", "same" exactly; anything else, or no such
// key, the default), for the host calls of one op.
platform::CaptureMode capture_option(const Json& args);

}  // namespace qel
