// The application's road to the host router. A state holds one; tests hand their state a scripted
// road to drive waits and failures that a real display cannot set up.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "host/host_result.h"
#include "host/json.h"

namespace qel::platform {
enum class CaptureMode : uint8_t;
}

namespace qel {

struct AppState;

using HostCallFn = std::function<HostResult(std::string_view method, const Json& params)>;
// A road that also sees the capture mode each call is made in.
using HostCallWithModeFn = std::function<HostResult(std::string_view method, const Json& params,
                                                    platform::CaptureMode mode)>;

class HostRoad {
 public:
  // host_dispatch over the desktop's facilities.
  HostRoad() = default;
  // Every call goes to `fn` instead (empty: the desktop's router).
  explicit HostRoad(HostCallWithModeFn fn) : replacement_(std::move(fn)) {}
  explicit HostRoad(HostCallFn fn);

  // The call's captures take `mode` (an op's capture option), on whatever thread the host reads
  // the screen for the call.
  HostResult call(std::string_view method, const Json& params, platform::CaptureMode mode) const;

 private:
  HostCallWithModeFn replacement_;
};

// The state's road, with the call's captures in the default mode or in `mode`.
HostResult host_call(AppState& state, std::string_view method, const Json& params);
HostResult host_call(AppState& state, std::string_view method, const Json& params,
                     platform::CaptureMode mode);

}  // namespace qel
