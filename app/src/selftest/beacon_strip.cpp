/*
 * Advances the self-test's beacon by one frame and reports what has been painted, both through the
 * frame counter and stamps in SelfTestState.
 */
#include "selftest/beacon_strip.h"

#include "selftest/self_test.h"

namespace qel {

Painted painted(AppState& s) {
  auto st = s.self_test.lock();
  Painted p{st->frame_counter, st->pixels_per_point, std::nullopt};
  if (!st->frame_stamps.empty()) p.newest = st->frame_stamps.back().at;
  return p;
}

BeaconFrame step_beacon_frame(SelfTestState& st, bool arrow_up_pressed, float pixels_per_point,
                              Instant now) {
  if (arrow_up_pressed) {
    st.key_arrival = now;
    st.key_flip = !st.key_flip;
  }
  st.pixels_per_point = pixels_per_point;
  BeaconFrame f;
  f.bar_offset = 4u * static_cast<uint32_t>(st.frame_counter % 100);
  f.flip = st.key_flip;
  f.colour = st.beacon_colour;
  f.status = st.status;
  // At 400 stamps the new one makes 401 and the oldest 100 go, leaving 301, so the list never ends
  // a step above 400.
  bool trim = st.frame_stamps.size() >= 400;
  st.frame_stamps.push_back({f.bar_offset, now});
  if (trim) st.frame_stamps.erase(st.frame_stamps.begin(), st.frame_stamps.begin() + 100);
  ++st.frame_counter;
  return f;
}

}  // namespace qel
