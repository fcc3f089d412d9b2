// The capture and input self-test: the entry that measures this machine's screen-capture and
// input path against the main window's own beacon strip, the state the strip shares with the
// frame loop, and the pure pieces (region reader, statistics, verdict) the measurement is built on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_result.h"
#include "host/json.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

// A rectangle of the host's colour-region search, in whole screen pixels.
struct RegionRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RegionRect&) const = default;
};

// The next rectangle among the items from `it` on (an object with numeric x, y, width and height;
// other items are skipped); `it` is left past every item examined. None at the end.
std::optional<RegionRect> read_region_rects(Json::const_iterator& it, Json::const_iterator end);
// Every rectangle of a wait_for_color_regions answer; none for an error or a missing "regions".
std::vector<RegionRect> region_rects_of(const HostResult& answer);

// "#RRGGBB", upper-case.
std::string colour_hex(const std::array<uint8_t, 3>& rgb);

// One immediate colour-region scan through the host (tolerance 24); empty on a host error.
std::vector<RegionRect> wait_color_regions(AppState& s, const std::array<uint8_t, 3>& rgb,
                                           const std::optional<RegionRect>& area, int64_t min_width,
                                           int64_t min_height);

// Median (upper middle for an even count), p90 and maximum; all 0 without samples.
struct SampleStats {
  double median = 0, p90 = 0, max = 0;
};
SampleStats sample_stats(std::vector<double> samples);

std::string self_test_scan_text(double scan_ms);
struct SelfTestVerdict {
  std::string text;
  bool near_live = false;  // logged green; every other verdict orange
  bool also_scan = false;  // the scan text goes into an extra "also" line
};
SelfTestVerdict self_test_verdict(int dropped_keys, double capture_lag_p90_ms, double capture_rate,
                                  double scan_ms);

// The beacon colours in the order they are tried.
extern const std::array<std::array<uint8_t, 3>, 6> kBeaconCandidates;

// Sets the status and logs "self-test: {text}".
void self_test_progress(AppState& s, const std::string& text);
// Copies the eight measurement keys the object has into their run variables.
void publish_capture_metrics(AppState& s, const Json& result);

// One whole self-test on the calling thread; the result object or the error text. A beacon that
// was not found is measured again up to `retries` times, with the same colour and claim.
Result<Json> run_self_test(AppState& s, int retries = 0);
// The measurement body, run by run_self_test while the window paints the strip.
Result<Json> measure_capture_and_input(AppState& s);
// Thread bodies; their results are already in the run log.
void self_test_thread(AppStateHandle state);
void first_start_self_test_thread(AppStateHandle state);

// The Settings tab's line for a last measurement: "last run {at} ({os}): capture ..." with "-"
// for a missing key.
std::string last_run_text(const Json& measurement);

// What one frame of the beacon strip paints, after that frame's bookkeeping.
struct BeaconFrame {
  uint32_t bar_offset = 0;  // points from the strip's left edge
  bool flip = false;
  std::array<uint8_t, 3> colour{};
  std::string status;
};
// The frame loop's step for one painted frame, called under the self_test lock while measuring:
// notes an ArrowUp arrival (once per frame), stores pixels per point, stamps the bar offset and
// counts the frame.
BeaconFrame step_beacon_frame(SelfTestState& st, bool arrow_up_pressed, float pixels_per_point,
                              Instant now);

}  // namespace qel
