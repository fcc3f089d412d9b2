// The self-test's input figures: the strip focused with a click, then injected ArrowUp presses
// timed to their arrival and to their echo on screen.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "selftest/measurement.h"
#include "selftest/self_test_util.h"

namespace qel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// When the last injected key reached the strip, waiting for it up to `until`; none if it has not.
std::optional<Instant> key_arrived_by(AppState& s, Instant until) {
  while (Clock::now() < until) {
    if (std::optional<Instant> at = s.self_test.lock()->key_arrival) return at;
    sleep_ms(1);
  }
  return s.self_test.lock()->key_arrival;
}

}  // namespace

// Phase 3, first half: focus the strip with a click.
// The strip has the keyboard focus once a key reaches it: the window manager moves the focus
// when it gets to the click, which a busy machine delays. Until then an ArrowUp is sent every
// so often; one that never arrives leaves the measured keys to tell of the lost input.
VoidResult focus_key_strip(AppState& s, const BeaconPlace& at) {
  const RegionRect c = at.bar, a = at.anchor;
  self_test_progress(s, "input lag (injecting ArrowUp into this window)");
  double d = 1.0;
  if (auto displays = s.display_list.get(s.host); !displays.empty()) {
    d = std::max(displays.front().scale, 0.5);
  }
  Json click = {{"type", 3},
                {"button", 0},
                {"x", static_cast<double>(a.x + 30) / d},
                {"y", (static_cast<double>(c.y) + static_cast<double>(c.height) / 2) / d}};
  if (auto r = host_call(s, "send_mouse_event", click); !r) {
    return error("self-test could not focus its key-echo strip: " + r.error());
  }
  const Instant focus_by = Clock::now() + kKeyFocusBound;
  bool focused = false;
  while (!focused && Clock::now() < focus_by) {
    s.self_test.lock()->key_arrival.reset();
    if (auto r = host_call(s, "send_text", Json{{"text", "${KEY_UP}"}}); !r) {
      return error("key injection failed: " + r.error());
    }
    focused = key_arrived_by(s, std::min(focus_by, Clock::now() + milliseconds(500))).has_value();
  }
  if (!focused) {
    append_run_log(s, "echo",
                   "self-test: no ArrowUp reached the app window within " +
                       std::to_string(kKeyFocusBound.count() / 1000) +
                       " s of the click (focus? input grant?)",
                   "orange");
  }
  return ok_status();
}

// Phase 3, second half: six ArrowUp presses and their echo on screen.
// A key is dropped when it never arrives; one that a loaded machine delays is measured late.
Result<KeyFigures> measure_keys(AppState& s, const Beacon& b, const BeaconPlace& at) {
  const RegionRect c = at.bar, a = at.anchor;
  const RegionRect echo_area{a.x + b.S - b.E, c.y - 8, b.echo_w, c.height + 16};
  std::vector<double> key_lags, trips;
  int dropped = 0;
  for (int k = 0; k < 6; ++k) {
    bool f;
    {
      auto st = s.self_test.lock();
      st->key_arrival.reset();
      f = st->key_flip;
    }
    const Instant t_inj = Clock::now();
    if (auto r = host_call(s, "send_text", Json{{"text", "${KEY_UP}"}}); !r) {
      return error("key injection failed: " + r.error());
    }
    std::optional<Instant> arrived = key_arrived_by(s, t_inj + kKeyArrivalBound);
    if (!arrived) {
      ++dropped;
      append_run_log(s, "echo",
                     "self-test: injected ArrowUp never reached the app window (focus? input "
                     "grant?)",
                     "orange");
    } else {
      key_lags.push_back(*arrived > t_inj ? ms_between(t_inj, *arrived) : 0.0);
      const std::array<uint8_t, 3> target =
          f ? std::array<uint8_t, 3>{0xFF, 0x96, 0x1E} : std::array<uint8_t, 3>{0x2E, 0xD2, 0xFF};
      while (Clock::now() - t_inj < kKeyArrivalBound) {
        bool seen = !wait_color_regions(s, target, echo_area, 10, 10).empty();
        if (seen) {
          trips.push_back(ms_between(t_inj, Clock::now()));
          break;
        }
      }
    }
    sleep_ms(250);
  }
  KeyFigures k{sample_stats(key_lags), sample_stats(trips), dropped};
  append_run_log(s, "echo",
                 printf_text("self-test: input lag (host key -> app receives) median %.0f ms; key "
                             "-> flipped pixel SEEN median %.0f ms, p90 %.0f ms; dropped %d/6",
                             k.key.median, k.trip.median, k.trip.p90, dropped),
                 dropped ? "orange" : "blue");
  return k;
}

}  // namespace qel
