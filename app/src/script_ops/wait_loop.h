// The polling loop behind the screen waits: the host method is called in short timeoutMs slices
// until its answer shows success or the whole timeout is used, with the stop flag tested between
// slices (no host method looks at it), the status line kept current and one log line when the
// wait goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "host/host_result.h"
#include "host/json.h"
#include "platform/x11_capture.h"
#include "shared/app_state.h"

namespace qel {

struct WaitInstance {
  std::string_view method;
  uint64_t slice_cap_ms;
  bool motion;  // success is changed, else stilled (instead of found)
  // The host's readings can last longer than a slice (text recognition of a whole display): each
  // call also carries `deadlineMs`, the whole time left, by which a reading in progress ends.
  bool sends_deadline = false;
};

inline constexpr WaitInstance kColorRegionsWait{"wait_for_color_regions", 500, false};
inline constexpr WaitInstance kTextWait{"wait_for_text", 1200, false, true};
inline constexpr WaitInstance kImageWait{"wait_for_image", 800, false};
inline constexpr WaitInstance kStillWait{"wait_for_still", 1500, true};

// The slice cap in force for these parameters. The host restarts its still clock at every call,
// so a motion slice must be able to hold stillMs (its default 800, clamped to 100..30000) plus two
// sampling intervals, or a long still wait could never succeed.
uint64_t wait_slice_cap(const WaitInstance& w, const Json& params);

bool wait_answer_succeeded(const WaitInstance& w, const Json& answer);

// The last host answer with elapsedMs (whole ms waited), or the host's error, or the stop error.
// Every call's captures take `mode`.
HostResult wait_for_condition(const WaitInstance& w, AppState& state, std::string_view label,
                              Json params, uint64_t timeout_ms,
                              platform::CaptureMode mode = platform::CaptureMode::kDefault);

// The same on a given monotonic clock (tests that play the host's time).
using WaitClock = std::function<std::chrono::steady_clock::time_point()>;
HostResult wait_for_condition(const WaitInstance& w, AppState& state, std::string_view label,
                              Json params, uint64_t timeout_ms, const WaitClock& now,
                              platform::CaptureMode mode = platform::CaptureMode::kDefault);

}  // namespace qel
