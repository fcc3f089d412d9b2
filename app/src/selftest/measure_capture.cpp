// The self-test's capture figures: scans back to back, each new place of the bar a frame the
// capture delivered, aged by the frame's stamp.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "selftest/measurement.h"
#include "selftest/self_test_util.h"

namespace qel {

using Clock = std::chrono::steady_clock;

// Phase 2: scans back to back for 3 s; every new bar position is a frame the capture delivered.
CaptureFigures measure_capture(AppState& s, const Beacon& b, const BeaconPlace& at) {
  const auto& colour = b.colour;
  const double sc = b.sc;
  const RegionRect c = at.bar, a = at.anchor;
  // At scale 1 with the bar at y 216 and 24 high, the area spans y 208 to 248 and so ends where
  // the anchor starts.
  const RegionRect strip_area{a.x - 8, c.y - 8, b.S + 16, c.height + 16};
  self_test_progress(s, "capture refresh + lag (3 s)");
  std::vector<double> gaps, lags;
  int64_t scans = 0, unmatched = 0;
  const Instant t0 = Clock::now();
  Instant t_last = t0;
  std::optional<int64_t> last_x;
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    auto found = wait_color_regions(s, colour, strip_area, 4, 20);
    // Taken once the scan has returned, so the lag includes the scan call itself.
    const Instant t_scan = Clock::now();
    if (!found.empty()) {
      const RegionRect* tallest = &found.front();
      for (const auto& r : found) {
        if (r.height >= tallest->height) tallest = &r;
      }
      int64_t x = tallest->x;
      // The first place seen has no gap before it but still gives a lag; a scan that finds the bar
      // unmoved adds neither.
      if (!last_x || x != *last_x) {
        if (last_x) gaps.push_back(ms_between(t_last, t_scan));
        // Back from pixels to the strip's points: 60 px right of the anchor at scale 1.5 is offset
        // 40.
        int64_t p = round_i64(static_cast<double>(x - a.x) / sc);
        std::optional<double> age;
        {
          auto st = s.self_test.lock();
          // Newest stamp first, because the bar wraps round and its offsets recur. The 1 point of
          // slack absorbs pixel rounding. The lock ends with this block, so the frame loop can
          // stamp frames during the next scan.
          for (auto it = st->frame_stamps.rbegin(); it != st->frame_stamps.rend(); ++it) {
            if (it->at <= t_scan && std::llabs(static_cast<int64_t>(it->offset) - p) <= 1) {
              age = ms_between(it->at, t_scan);
              break;
            }
          }
        }
        if (age && *age < 600) {
          lags.push_back(*age);
        } else {
          ++unmatched;
        }
        // Moved on for an unmatched place too, so gaps run between successive new places whether
        // or not a stamp was found.
        t_last = t_scan;
        last_x = x;
      }
    }
    ++scans;
  }
  CaptureFigures f;
  // The last scan may overrun the 3 s, so the rates use the time really spent.
  const double T = std::chrono::duration<double>(Clock::now() - t0).count();
  f.scan_ms = 1000.0 * T / static_cast<double>(std::max<int64_t>(scans, 1));
  // 91 places seen in 3 s make 90 gaps, a rate of 30.
  f.rate = static_cast<double>(gaps.size()) / T;
  f.stalls = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 50; });
  f.gap = sample_stats(gaps), f.lag = sample_stats(lags);
  append_run_log(s, "echo",
                 printf_text("self-test: capture %.0f new frames/s (scan call %.1f ms) — frame gap "
                             "median %.0f ms, p90 %.0f ms, worst %.0f ms, blind stalls >50 ms: "
                             "%lld in 3 s",
                             f.rate, f.scan_ms, f.gap.median, f.gap.p90, f.gap.max,
                             static_cast<long long>(f.stalls)),
                 "blue");
  append_run_log(
      s, "echo",
      printf_text("self-test: capture LAG (paint -> seen) median %.0f ms, p90 %.0f ms%s",
                  f.lag.median, f.lag.p90,
                  unmatched
                      ? printf_text(" (%lld unmatched)", static_cast<long long>(unmatched)).c_str()
                      : ""),
      "blue");
  return f;
}

}  // namespace qel
