// What the self-test's figures say: their statistics, the verdict and the Settings tab's line.
#include <algorithm>
#include <cmath>

#include "selftest/self_test.h"
#include "selftest/self_test_util.h"

namespace qel {

// Works on its own copy, so sorting leaves the caller's order alone. With no samples the default
// stats come back.
SampleStats sample_stats(std::vector<double> v) {
  SampleStats st;
  if (v.empty()) return st;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count takes the upper middle without averaging: of 4 samples, the third smallest.
  st.median = v[n / 2];
  // With 20 samples this is index 18, the second largest; with 10 it is index 9, the maximum
  // itself.
  st.p90 = v[std::min(n - 1, static_cast<size_t>(std::floor(0.9 * static_cast<double>(n))))];
  st.max = v.back();
  return st;
}

std::string self_test_scan_text(double scan_ms) {
  // The floor of 1 ms prevents a division by zero and caps the stated rate: 20 ms gives 50
  // reads/s, 0.2 ms gives 1000.
  return printf_text(
      "every screen read costs ~%.0f ms (a display frame, !SCAN_MS) — at most ~%.0f reads/s: a "
      "polling macro must read once per frame and combine its probes",
      scan_ms, 1000.0 / std::max(scan_ms, 1.0));
}

// The first matching case wins, so dropped keys hide a laggy capture. The first two texts leave
// out scan cost and flag it through also_scan; the third is the scan text itself, so the flag
// stays untouched.
SelfTestVerdict self_test_verdict(int dropped_keys, double capture_lag_p90_ms, double capture_rate,
                                  double scan_ms) {
  SelfTestVerdict v;
  bool slow_scan = scan_ms > 8;
  if (dropped_keys > 0) {
    v.text =
        "input path drops key presses — fix the input grant/focus before trusting timing macros";
    v.also_scan = slow_scan;
  } else if (capture_lag_p90_ms > 40 || capture_rate < 50) {
    v.text =
        "screen updates have measurable delay: timing macros must account for !CAPTURE_LAG_MS and "
        "!CAPTURE_GAP_MS; these measurements do not identify the capture backend";
    v.also_scan = slow_scan;
  } else if (slow_scan) {
    v.text = self_test_scan_text(scan_ms);
  } else {
    v.text = "capture and input are near-live: timing macros can use their native leads";
    v.near_live = true;
  }
  return v;
}

std::string last_run_text(const Json& m) {
  // An absent key reads "-", while a stored null is dumped as "null".
  auto v = [&](const char* key) -> std::string {
    if (!m.is_object()) return "-";
    auto it = m.find(key);
    if (it == m.end()) return "-";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return "last run " + v("at") + " (" + v("os") + "): capture " + v("capture_fps") +
         " fps, frame gap p90 " + v("gap_p90_ms") + " ms, capture lag " + v("capture_lag_ms") +
         " ms, stalls>50ms " + v("stalls_gt50") + ", input lag " + v("input_lag_ms") +
         " ms, key→pixel " + v("round_trip_ms") + " ms, dropped keys " + v("dropped_keys");
}

}  // namespace qel
