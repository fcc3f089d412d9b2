/*
 * Runs a screen wait as a chain of host calls, each told how long it may take. The shorter
 * overload supplies the steady clock and hands over to the longer one, which fixes the slice cap
 * once and then, each round, works out the time left, calls the host and judges the answer. An
 * unsuccessful answer is kept in `previous`, to be returned if the next round finds no time left.
 * Each way out of the loop clears the status text.
 */
#include "script_ops/wait_loop.h"

#include <algorithm>
#include <chrono>

#include "platform/x11_capture.h"
#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"

namespace qel {

namespace {

bool holds_true(const Json& answer, std::string_view key) {
  const Json* v = arg_value(answer, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A clock reading before start counts as 0: cast to unsigned, a negative difference would look
// like a huge elapsed time and end the wait.
uint64_t elapsed_ms(const WaitClock& clock, std::chrono::steady_clock::time_point start) {
  const auto now = clock();
  if (now < start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A whole, non-negative millisecond count from a JSON number (what the host reads).
std::optional<uint64_t> whole_ms(const Json& params, std::string_view key) {
  const Json* v = arg_value(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A negative count becomes 0, since a plain cast would wrap to a huge one.
  if (v->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(v->get<int64_t>(), 0));
  return std::nullopt;
}

}  // namespace

bool wait_answer_succeeded(const WaitInstance& w, const Json& answer) {
  if (w.motion) return holds_true(answer, "changed") || holds_true(answer, "stilled");
  return holds_true(answer, "found");
}

uint64_t wait_slice_cap(const WaitInstance& w, const Json& params) {
  if (!w.motion) return w.slice_cap_ms;
  const uint64_t still =
      std::clamp<uint64_t>(whole_ms(params, "stillMs").value_or(800), 100, 30000);
  const uint64_t interval = whole_ms(params, "intervalMs").value_or(0);
  // With stillMs 2500 and intervalMs 20 the slice is 2540, above the 1500 of kStillWait; with 300
  // and 20 it stays 1500.
  return std::max(w.slice_cap_ms, still + 2 * interval);
}

HostResult wait_for_condition(const WaitInstance& w, AppState& state, std::string_view label,
                              Json params, uint64_t timeout_ms, platform::CaptureMode mode) {
  return wait_for_condition(
      w, state, label, std::move(params), timeout_ms,
      [] { return std::chrono::steady_clock::now(); }, mode);
}

HostResult wait_for_condition(const WaitInstance& w, AppState& state, std::string_view label,
                              Json params, uint64_t timeout_ms, const WaitClock& clock,
                              platform::CaptureMode mode) {
  const auto start = clock();
  const uint64_t total_secs = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
  const uint64_t cap = wait_slice_cap(w, params);
  const std::string label_text(label);
  bool logged = false;
  auto stopped = [&]() -> HostResult {
    set_status_text(state, "");
    return error(kStopError);
  };
  if (state.stop_flag.load()) return stopped();
  auto finish = [&](Json out) -> HostResult {
    if (out.is_object()) out["elapsedMs"] = elapsed_ms(clock, start);
    set_status_text(state, "");
    return out;
  };
  Json previous;
  for (;;) {
    const uint64_t e = elapsed_ms(clock, start);
    const uint64_t remaining = timeout_ms > e ? timeout_ms - e : 0;
    // A poll that overran its slice used up the time: a further call could only start a search
    // that cannot end in time (a slice of 0 is a whole search), so the last answer stands.
    if (timeout_ms != 0 && remaining == 0 && !previous.is_null())
      return finish(std::move(previous));
    // For 1200 ms with a cap of 500, and polls that use their whole slice, this gives 500, 500 and
    // 200.
    params["timeoutMs"] = std::min(remaining, cap);
    if (w.sends_deadline) params["deadlineMs"] = remaining;
    if (timeout_ms != 0) {
      set_status_text(state, "waiting " + std::to_string(e / 1000) + "/" +
                                 std::to_string(total_secs) + " s for " + label_text);
    }
    HostResult answer = host_call(state, w.method, params, mode);
    if (!answer) {
      set_status_text(state, "");
      return answer;
    }
    // e + cap >= timeout, written so that a huge timeout cannot overflow.
    const bool last =
        wait_answer_succeeded(w, *answer) || cap >= timeout_ms || e >= timeout_ms - cap;
    // This comes before the stop test, so a stop set during a successful poll does not discard its
    // answer. A timeout of 0 also ends here, after one call.
    if (last) return finish(std::move(answer).value());
    previous = std::move(answer).value();
    if (!logged) {
      append_run_log(state, "status",
                     "waiting for " + label_text + " (up to " + std::to_string(total_secs) + " s)");
      logged = true;
    }
    if (state.stop_flag.load()) return stopped();
  }
}

}  // namespace qel
