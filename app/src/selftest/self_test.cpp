#include "selftest/self_test.h"

#include <filesystem>
#include <limits>

#include "config/macro_folder.h"
#include "platform/fd_io.h"
#include "platform/own_window.h"
#include "selftest/measurement.h"
#include "selftest/self_test_util.h"

namespace qel {

namespace fs = std::filesystem;

const std::array<std::array<uint8_t, 3>, 6> kBeaconCandidates = {{
    {0x00, 0xF0, 0x78},
    {0x00, 0xC8, 0xFF},
    {0xFF, 0x2E, 0xA6},
    {0xFF, 0xE6, 0x00},
    {0x2E, 0x5B, 0xFF},
    {0xFF, 0x8A, 0x00},
}};

void self_test_progress(AppState& s, const std::string& text) {
  s.self_test.lock()->status = text;
  append_run_log(s, "info", "self-test: " + text);
}

void publish_capture_metrics(AppState& s, const Json& result) {
  static const char* const kPairs[][2] = {
      {"capture_fps", "!CAPTURE_FPS"},       {"capture_lag_ms", "!CAPTURE_LAG_MS"},
      {"capture_age_ms", "!CAPTURE_AGE_MS"}, {"gap_p90_ms", "!CAPTURE_GAP_MS"},
      {"stalls_gt50", "!CAPTURE_STALLS"},    {"input_lag_ms", "!INPUT_LAG_MS"},
      {"round_trip_ms", "!LOOP_LAG_MS"},     {"scan_ms", "!SCAN_MS"},
  };
  if (!result.is_object()) return;
  auto vars = s.run_vars.lock();
  for (const auto& p : kPairs) {
    auto it = result.find(p[0]);
    if (it != result.end()) vars->insert_or_assign(p[1], *it);
  }
}

namespace {

// The beacon's colour: the first candidate nowhere on screen, else the one with the fewest
// look-alike regions. Chosen while nothing of the strip is on screen.
std::array<uint8_t, 3> choose_beacon_colour(AppState& s) {
  std::array<uint8_t, 3> chosen = kBeaconCandidates[0];
  size_t best = std::numeric_limits<size_t>::max();
  for (const auto& cand : kBeaconCandidates) {
    size_t n = wait_color_regions(s, cand, std::nullopt, 4, 12).size();
    if (n < best) {
      best = n;
      chosen = cand;
    }
    if (n == 0) break;
  }
  append_run_log(
      s, "info",
      "self-test: beacon colour " + colour_hex(chosen) + " (" +
          (best == 0 ? std::string("not present") : std::to_string(best) + " look-alike regions") +
          " on screen before painting it)");
  return chosen;
}

// Clears what the last measurement left and has the window paint the strip in `colour`.
void start_measuring(AppState& s, const std::array<uint8_t, 3>& colour) {
  {
    auto st = s.self_test.lock();
    st->status = "locating the beacon";
    st->frame_stamps.clear();
    st->key_arrival.reset();
    st->last_measurement.reset();
    st->frame_counter = 0;
    st->pixels_per_point = 0.0f;
    st->measuring = true;
    st->key_flip = false;
    st->beacon_colour = colour;
  }
  if (auto gui = s.gui_context.get()) gui->request_repaint();
}

// Publishes and keeps a result (or logs the failure) and gives up the self-test's slot.
void finish_self_test(AppState& s, const Result<Json>& result) {
  // Published before the slot is given up: a run deferred behind the self-test starts as soon as
  // it is free and reads the figures at once.
  if (result) publish_capture_metrics(s, *result);
  auto st = s.self_test.lock();
  st->measuring = false;
  st->claimed = false;
  st->status.clear();
  if (!result) {
    append_run_log(s, "error", "self-test failed: " + result.error());
  } else {
    st->last_measurement = *result;
    // data_dir() makes the folder and its "files" folder; an unwritable file is passed over.
    (void)platform::replace_file(data_dir() / "selftest.json", result->dump(2));
  }
}

}  // namespace

Result<Json> run_self_test(AppState& s, int retries) {
  // The self-test finds the strip that this program's window paints: its colour searches of the
  // whole display read the window, which the searches of macros leave out.
  platform::ScopedOwnWindowRead reads_window;
  {
    auto st = s.self_test.lock();
    if (st->claimed || st->measuring) return error("self-test already running");
    st->claimed = true;
  }
  const std::array<uint8_t, 3> chosen = choose_beacon_colour(s);
  Result<Json> result = error(kBeaconMissing);
  for (int round = 0; round <= retries; ++round) {
    if (round > 0) {
      append_run_log(s, "info",
                     "self-test: measuring once more (the beacon was not found; the log line "
                     "before says what was seen)");
    }
    start_measuring(s, chosen);
    result = measure_capture_and_input(s);
    // Only a beacon that was not seen is worth a second look; the other failures are refusals
    // of the host's input path, which a second try meets again.
    if (result || result.error() != kBeaconMissing) break;
  }
  finish_self_test(s, result);
  return result;
}

void self_test_thread(AppStateHandle state) { (void)run_self_test(*state); }

void first_start_self_test_thread(AppStateHandle state) {
  sleep_ms(1200);
  // Nobody watches a first start: a beacon not seen (a busy machine, a window shown late) is
  // looked for once more before every later macro goes without the figures.
  (void)run_self_test(*state, 1);
}

}  // namespace qel
