#include "selftest/measurement.h"

#include <algorithm>
#include <cmath>

#include "selftest/beacon_strip.h"
#include "selftest/self_test_util.h"

namespace qel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kBeaconMissing =
    "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip "
    "visible";

// Tells the user what is measured, waits for the window's first painted frame and answers the
// beacon's colour and sizes at the window's scale.
Beacon open_measurement(AppState& s) {
  append_run_log(s, "status",
                 "SELF-TEST: measuring this machine's capture + input path (keep the app window "
                 "visible; do not type for ~12 s)",
                 "blue");
  sleep_ms(600);
  // The scale is known only from a painted frame: on a busy machine the first one can come after
  // the pause, and sizes reckoned without it would match no bar in any attempt.
  const Instant opened = Clock::now();
  const bool first_painted =
      wait_painted(
          s, [](const Painted& p) { return p.frames > 0 && p.pixels_per_point > 0; },
          std::chrono::duration_cast<milliseconds>(kFirstPaintBound))
          .second;
  if (!first_painted) {
    append_run_log(s, "info",
                   printf_text("self-test: the window painted no frame of its strip in %.1f s",
                               0.6 + ms_between(opened, Clock::now()) / 1000));
  }
  float ppp;
  Beacon b;
  {
    auto st = s.self_test.lock();
    ppp = st->pixels_per_point;
    b.colour = st->beacon_colour;
  }
  const double sc = std::max(static_cast<double>(ppp), 0.5);
  b.sc = sc;
  b.W = round_i64(8 * sc), b.H = round_i64(24 * sc), b.D = round_i64(32 * sc);
  b.A = round_i64(400 * sc) + 2, b.M = saturating_i64(400 * sc);
  b.S = saturating_i64(480 * sc), b.E = saturating_i64(60 * sc);
  b.echo_w = saturating_i64(64 * sc);
  return b;
}

// Phase 4: the verdict in the log and the figures as the self-test's result stores them.
Json measured_figures(AppState& s, const CaptureFigures& cap, const KeyFigures& keys) {
  const SampleStats &gap = cap.gap, &lag = cap.lag, &key = keys.key, &trip = keys.trip;
  const double scan_ms = cap.scan_ms, rate = cap.rate;
  const int dropped = keys.dropped;
  const SelfTestVerdict v = self_test_verdict(dropped, lag.p90, rate, scan_ms);
  if (v.also_scan) {
    append_run_log(s, "echo", "self-test: also, " + self_test_scan_text(scan_ms), "orange");
  }
  append_run_log(s, "echo", "self-test VERDICT: " + v.text, v.near_live ? "green" : "orange");
  const double age = lag.median + gap.median / 2;
  append_run_log(s, "echo",
                 printf_text("self-test: what a polling macro reads is typically %.0f ms old "
                             "(!CAPTURE_AGE_MS), one read costs %.1f ms (!SCAN_MS); also published "
                             "!CAPTURE_FPS !CAPTURE_LAG_MS !CAPTURE_GAP_MS !CAPTURE_STALLS "
                             "!INPUT_LAG_MS !LOOP_LAG_MS (qel.getVar)",
                             age, scan_ms));
  // This build measures an X11 desktop, so the platform key names it.
  return Json{{"os", "linux"},
              {"at", log_time_stamp()},
              {"scan_ms", num(std::round(10 * scan_ms) / 10)},
              {"capture_fps", num(std::round(rate))},
              {"gap_median_ms", num(std::round(gap.median))},
              {"gap_p90_ms", num(std::round(gap.p90))},
              {"gap_max_ms", num(std::round(gap.max))},
              {"stalls_gt50", cap.stalls},
              {"capture_lag_ms", num(std::round(lag.median))},
              {"capture_lag_p90_ms", num(std::round(lag.p90))},
              {"capture_age_ms", num(std::round(age))},
              {"input_lag_ms", num(std::round(key.median))},
              {"round_trip_ms", num(std::round(trip.median))},
              {"round_trip_p90_ms", num(std::round(trip.p90))},
              {"dropped_keys", dropped},
              {"verdict", v.text}};
}

Result<Json> measure_capture_and_input(AppState& s) {
  const Beacon beacon = open_measurement(s);
  Result<BeaconPlace> at = locate_beacon(s, beacon);
  if (!at) return std::move(at).take_error();
  const CaptureFigures capture = measure_capture(s, beacon, *at);
  if (auto focused = focus_key_strip(s, *at); !focused) return std::move(focused).take_error();
  Result<KeyFigures> keys = measure_keys(s, beacon, *at);
  if (!keys) return std::move(keys).take_error();
  return measured_figures(s, capture, *keys);
}

}  // namespace qel
