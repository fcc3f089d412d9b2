// The measurement's phases and what they pass on: the beacon at the window's scale, where it was
// found, and the figures of the capture and of the keys.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "host/json.h"
#include "platform/result.h"
#include "selftest/self_test.h"
#include "shared/app_state.h"

namespace qel {

extern const char* const kBeaconMissing;

// How long the measurement waits for the window's frames. A busy machine can leave the GUI
// thread without a frame for seconds (a first start still loading, every core taken); what the
// measurement needs is a painted frame, not a span of time, so it waits for one up to these
// bounds.
constexpr auto kFirstPaintBound = std::chrono::seconds(20);
constexpr auto kRepaintBound = std::chrono::milliseconds(1000);
// Likewise for the keys: the click's focus is there once a key arrives (up to the first bound),
// and an injected key that has not arrived after the second one is dropped, not late.
constexpr auto kKeyFocusBound = std::chrono::seconds(10);
constexpr auto kKeyArrivalBound = std::chrono::seconds(3);

// The beacon as the window paints it at its scale: its colour and its sizes in screen pixels.
struct Beacon {
  std::array<uint8_t, 3> colour{};
  double sc = 1;         // screen pixels per point, at least 0.5
  int64_t W = 0, H = 0;  // the bar
  int64_t D = 0;         // from the bar's top to its anchor's
  int64_t A = 0;         // how far left of the bar its anchor may stand
  int64_t M = 0;         // how far the bar may have moved between two scans
  int64_t S = 0, E = 0;  // the strip's width, and the key echo's distance from its end
  int64_t echo_w = 0;    // the key echo's width
};

// Where the locating scans found the moving bar and the fixed anchor below it.
struct BeaconPlace {
  RegionRect bar, anchor;
};

// What the back-to-back scans measured of the capture.
struct CaptureFigures {
  double scan_ms = 0, rate = 0;
  int64_t stalls = 0;
  SampleStats gap, lag;
};

// What the injected keys measured of the input.
struct KeyFigures {
  SampleStats key, trip;
  int dropped = 0;
};

Beacon open_measurement(AppState& s);
Result<BeaconPlace> locate_beacon(AppState& s, const Beacon& beacon);
CaptureFigures measure_capture(AppState& s, const Beacon& b, const BeaconPlace& at);
VoidResult focus_key_strip(AppState& s, const BeaconPlace& at);
Result<KeyFigures> measure_keys(AppState& s, const Beacon& b, const BeaconPlace& at);
Json measured_figures(AppState& s, const CaptureFigures& cap, const KeyFigures& keys);

}  // namespace qel
