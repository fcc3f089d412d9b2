// The beacon strip as the measurement reads it: what the window has painted of it so far, and the
// wait for a painted frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "selftest/self_test_util.h"
#include "shared/app_state.h"

namespace qel {

// What the window has painted of the strip so far.
struct Painted {
  uint64_t frames = 0;
  float pixels_per_point = 0;
  std::optional<Instant> newest;  // when the newest frame was painted
};
Painted painted(AppState& s);

// Polls the window's frames every 2 ms until `done` holds or `bound` has passed; answers the last
// look and whether it held.
template <class Done>
std::pair<Painted, bool> wait_painted(AppState& s, Done done, std::chrono::milliseconds bound) {
  const Instant until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    Painted p = painted(s);
    if (done(p)) return {p, true};
    if (std::chrono::steady_clock::now() >= until) return {p, false};
    sleep_ms(2);
  }
}

}  // namespace qel
