/*
 * Polls Esc and the pointer while a desktop run lasts, and aborts the run on a new key press or on
 * entry into the armed corner. Both are judged by change against the previous look, so a state
 * that already held at the start does not trigger. A watcher belongs to one run generation and
 * ends with it, or after its first trigger.
 */
#include "failsafe/failsafe.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "overlay/overlay_requests.h"
#include "platform/input_state.h"

namespace qel {

namespace {

std::atomic<uint64_t>& run_generation() {
  static std::atomic<uint64_t> g{0};
  return g;
}

class X11FailsafeInputs : public FailsafeInputs {
 public:
  explicit X11FailsafeInputs(AppStateHandle state) : state_(std::move(state)) {}
  bool esc_down() override { return reader_.escape_down(); }
  bool esc_pressed_since_last() override { return reader_.escape_pressed_since_last(); }

  std::optional<std::pair<double, double>> pointer() override {
    if (auto p = mouse_position(*state_)) return p;
    auto p = reader_.pointer();
    if (!p) return std::nullopt;
    return std::make_pair(static_cast<double>(p->first), static_cast<double>(p->second));
  }

 private:
  AppStateHandle state_;
  platform::InputStateReader reader_;
};

bool watching(const AppState& s, uint64_t generation) {
  return s.running_flag.load() && current_run_generation() == generation;
}

// The stop is requested before the keys are released; in the other order the macro could press one
// again after the release.
void trigger(AppState& s, const std::string& reason) {
  request_stop(s, reason);
  append_run_log(s, "error", "FAILSAFE: " + reason + " — run aborted, held keys released", "red");
  release_held_keys(s);
}

}  // namespace

std::unique_ptr<FailsafeInputs> make_x11_failsafe_inputs(AppStateHandle state) {
  return std::make_unique<X11FailsafeInputs>(std::move(state));
}

uint64_t current_run_generation() { return run_generation().load(); }
uint64_t advance_run_generation() { return run_generation().fetch_add(1) + 1; }

void failsafe_watch(AppStateHandle state, uint64_t generation) {
  auto inputs = make_x11_failsafe_inputs(state);
  failsafe_watch_with(std::move(state), generation, *inputs);
}

void failsafe_watch_with(AppStateHandle state, uint64_t generation, FailsafeInputs& inputs) {
  AppState& s = *state;
  const std::string corner = settings_snapshot(s).failsafeCorner;
  const std::vector<AppDisplay> displays = state->display_list.get(state->host);
  const bool armed = corner == "top-left" && !displays.empty();
  double cx = 0, cy = 0;
  if (armed) {
    // The corner belongs to the display at the origin, or to the first one listed when none sits
    // there.
    const AppDisplay* chosen = &displays.front();
    for (const AppDisplay& d : displays) {
      if (d.x == 0 && d.y == 0) {
        chosen = &d;
        break;
      }
    }
    cx = chosen->x;
    cy = chosen->y;
    if (settings_snapshot(s).playDesktopAnimations) {
      overlay_show_corner_marker(corner);
    }
  }
  // The limit is inclusive on both axes: with the corner at 0,0 the point 12,12 is inside and 13,0
  // is not.
  auto inside = [&](const std::pair<double, double>& p) {
    return std::fabs(p.first - cx) <= kCornerHalfWidth &&
           std::fabs(p.second - cy) <= kCornerHalfWidth;
  };
  bool pointer_was_inside = false;
  if (armed) {
    if (auto p = inputs.pointer()) pointer_was_inside = inside(*p);
  }
  bool esc_was_down = inputs.esc_down();
  (void)inputs.esc_pressed_since_last();  // a press before the run's start does not count

  for (;;) {
    if (!watching(s, generation)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFailsafePollMs));
    // The run may have ended during the sleep; without this second look, an input could stop the
    // next run.
    if (!watching(s, generation)) return;
    // A tap shorter than the poll is down and up again between two looks: its press event counts
    // as a press seen now.
    const bool tapped = inputs.esc_pressed_since_last();
    const bool esc = inputs.esc_down();
    if ((esc && !esc_was_down) || tapped) {
      const auto own = s.last_key_input.get();
      const auto now = std::chrono::steady_clock::now();
      // The macro's own Esc must not abort it: a press 399 ms after its last key input is ignored,
      // one at 400 ms counts. A time stamp later than now also counts as recent.
      const bool own_recent =
          own && (now < *own || now - *own < std::chrono::milliseconds(kOwnEscGraceMs));
      if (!own_recent) {
        trigger(s, "Esc pressed");
        return;
      }
    }
    // This is updated even after an ignored press, so an Esc held beyond the grace time does not
    // trigger later.
    esc_was_down = esc;
    if (armed) {
      if (auto p = inputs.pointer()) {
        const bool in = inside(*p);
        if (in && !pointer_was_inside) {
          trigger(s, "mouse moved into the " + corner + " corner");
          return;
        }
        // A failed reading skips this and keeps the last known side, so it cannot fake an entry.
        pointer_was_inside = in;
      }
    }
  }
}

}  // namespace qel
