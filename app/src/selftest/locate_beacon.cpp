// The self-test's first phase: the moving bar of the beacon and its fixed anchor, found by pairs
// of colour scans.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "selftest/beacon_strip.h"
#include "selftest/measurement.h"
#include "selftest/self_test_util.h"

namespace qel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// What one look saw: the bar and its anchor, or what stood in the way.
struct Look {
  std::optional<BeaconPlace> place;
  bool anchorless = false;  // a moving bar without one single anchor below it
  bool still = false;       // a bar where scan A saw it
};

// Scan A: the regions of the beacon's colour with the bar's size.
std::vector<RegionRect> bar_candidates(AppState& s, const Beacon& beacon) {
  std::vector<RegionRect> cands;
  for (const auto& r : wait_color_regions(s, beacon.colour, std::nullopt, 4, 12)) {
    if (near(r.width, beacon.W, 3) && near(r.height, beacon.H, 3)) cands.push_back(r);
  }
  return cands;
}

// Scan B against scan A's bars: the first bar that moved along its row, with one single anchor
// below it.
Look moved_bar(const Beacon& beacon, const std::vector<RegionRect>& cands,
               const std::vector<RegionRect>& scan_b) {
  const int64_t W = beacon.W, H = beacon.H, D = beacon.D, A = beacon.A, M = beacon.M;
  auto anchor_of = [&](const RegionRect& c, const RegionRect& a) {
    return std::llabs(a.y - (c.y + D)) <= 2 && near(a.width, W, 2) && near(a.height, W, 2) &&
           a.x <= c.x + 2 && c.x - a.x <= A;
  };
  Look look;
  for (const auto& c : scan_b) {
    if (!near(c.width, W, 3) || !near(c.height, H, 3)) continue;
    if (std::find(cands.begin(), cands.end(), c) != cands.end()) look.still = true;
    bool moving = std::any_of(cands.begin(), cands.end(), [&](const RegionRect& b) {
      return b.y == c.y && b.x != c.x && std::llabs(b.x - c.x) < M;
    });
    if (!moving) continue;
    auto first_anchor = std::find_if(scan_b.begin(), scan_b.end(),
                                     [&](const RegionRect& a) { return anchor_of(c, a); });
    bool unique = first_anchor != scan_b.end() &&
                  std::none_of(first_anchor + 1, scan_b.end(),
                               [&](const RegionRect& a) { return anchor_of(c, a); });
    if (!unique) {
      look.anchorless = true;
      continue;
    }
    look.place = BeaconPlace{c, *first_anchor};
    break;
  }
  return look;
}

// One look: scan A, then scan B once the window has painted a frame after scan A, taken again
// while it shows the bar where scan A saw it, both within kRepaintBound.
Look look_for_beacon(AppState& s, const Beacon& beacon) {
  const std::vector<RegionRect> cands = bar_candidates(s, beacon);
  const Instant scanned_a = Clock::now();
  if (!cands.empty()) {
    wait_painted(
        s, [&](const Painted& p) { return p.newest && *p.newest > scanned_a; },
        std::chrono::duration_cast<milliseconds>(kRepaintBound));
  }
  sleep_ms(60);
  Look look;
  for (;;) {
    auto scan_b = wait_color_regions(s, beacon.colour, std::nullopt, 4, 4);
    if (cands.empty()) break;
    look = moved_bar(beacon, cands, scan_b);
    if (look.place || look.anchorless || !look.still || Clock::now() - scanned_a >= kRepaintBound) {
      break;
    }
    sleep_ms(10);
  }
  return look;
}

}  // namespace

// Phase 1: the moving bar (it changed place between two scans) with one fixed anchor below it.
// The bar moves once per painted frame, so scan B must see a frame the window painted after
// scan A. On a busy machine frames come late and reach the screen later still: scan B waits for
// a frame painted after scan A, and is taken again while it shows the bar where scan A saw it,
// both within kRepaintBound. A screen that has not caught up yet is not a missing beacon.
Result<BeaconPlace> locate_beacon(AppState& s, const Beacon& beacon) {
  self_test_progress(s, "locating the beacon");
  std::optional<BeaconPlace> at;
  int no_bar = 0, standing = 0, no_anchor = 0;
  const uint64_t frames_before = painted(s).frames;
  const Instant located_from = Clock::now();
  for (int attempt = 0; attempt < 20 && !at; ++attempt) {
    const Look look = look_for_beacon(s, beacon);
    at = look.place;
    if (!at) {
      if (look.anchorless) {
        ++no_anchor;
      } else if (look.still) {
        ++standing;
      } else {
        ++no_bar;  // none in scan A, or gone by scan B
      }
      sleep_ms(100);
    }
  }
  if (!at) {
    // Why, for the log: what the 20 looks saw, and whether the window painted meanwhile.
    append_run_log(
        s, "info",
        printf_text("self-test: beacon not found in %.1f s: %d looks saw no bar of the beacon "
                    "colour, %d saw it stand still, %d found no single anchor under it; the "
                    "window painted %llu frames of its strip meanwhile (scale %.2f px/pt)",
                    ms_between(located_from, Clock::now()) / 1000, no_bar, standing, no_anchor,
                    static_cast<unsigned long long>(painted(s).frames - frames_before), beacon.sc));
    return error(kBeaconMissing);
  }
  const RegionRect c = at->bar, a = at->anchor;
  append_run_log(s, "info",
                 printf_text("self-test: beacon found at %lld,%lld (%lldx%lldpx), strip origin "
                             "x=%.0f, %.2f px/pt",
                             static_cast<long long>(c.x), static_cast<long long>(c.y),
                             static_cast<long long>(c.width), static_cast<long long>(c.height),
                             static_cast<double>(a.x), beacon.sc));
  return *at;
}

}  // namespace qel
