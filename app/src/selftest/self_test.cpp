#include "selftest/self_test.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "config/macro_folder.h"
#include "platform/fd_io.h"
#include "platform/own_window.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"

namespace qel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

std::string printf_text(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncation toward zero
}

int64_t round_i64(double v) { return saturating_i64(std::round(v)); }

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool near(int64_t a, int64_t b, int64_t by) { return std::llabs(a - b) <= by; }

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

const char* const kBeaconMissing =
    "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip "
    "visible";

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

// What the window has painted of the strip so far.
struct Painted {
  uint64_t frames = 0;
  float pixels_per_point = 0;
  std::optional<Instant> newest;  // when the newest frame was painted
};
Painted painted(AppState& s) {
  auto st = s.self_test.lock();
  Painted p{st->frame_counter, st->pixels_per_point, std::nullopt};
  if (!st->frame_stamps.empty()) p.newest = st->frame_stamps.back().at;
  return p;
}

// Polls the window's frames every 2 ms until `done` holds or `bound` has passed; answers the last
// look and whether it held.
template <class Done>
std::pair<Painted, bool> wait_painted(AppState& s, Done done, std::chrono::milliseconds bound) {
  const Instant until = Clock::now() + bound;
  for (;;) {
    Painted p = painted(s);
    if (done(p)) return {p, true};
    if (Clock::now() >= until) return {p, false};
    sleep_ms(2);
  }
}

}  // namespace

const std::array<std::array<uint8_t, 3>, 6> kBeaconCandidates = {{
    {0x00, 0xF0, 0x78},
    {0x00, 0xC8, 0xFF},
    {0xFF, 0x2E, 0xA6},
    {0xFF, 0xE6, 0x00},
    {0x2E, 0x5B, 0xFF},
    {0xFF, 0x8A, 0x00},
}};

std::optional<RegionRect> read_region_rects(Json::const_iterator& it, Json::const_iterator end) {
  while (it != end) {
    const Json& item = *it;
    ++it;
    if (!item.is_object()) continue;
    auto get = [&](const char* key) -> std::optional<int64_t> {
      auto f = item.find(key);
      if (f == item.end() || !f->is_number()) return std::nullopt;
      return saturating_i64(f->get<double>());
    };
    auto x = get("x"), y = get("y"), w = get("width"), h = get("height");
    if (x && y && w && h) return RegionRect{*x, *y, *w, *h};
  }
  return std::nullopt;
}

std::vector<RegionRect> region_rects_of(const HostResult& answer) {
  std::vector<RegionRect> out;
  if (!answer || !answer->is_object()) return out;
  auto regions = answer->find("regions");
  if (regions == answer->end() || !regions->is_array()) return out;
  auto it = regions->cbegin();
  while (auto r = read_region_rects(it, regions->cend())) out.push_back(*r);
  return out;
}

std::string colour_hex(const std::array<uint8_t, 3>& rgb) {
  return printf_text("#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
}

std::vector<RegionRect> wait_color_regions(const std::array<uint8_t, 3>& rgb,
                                           const std::optional<RegionRect>& area, int64_t min_width,
                                           int64_t min_height) {
  Json params = {{"color", colour_hex(rgb)}, {"tolerance", 24}, {"minWidth", min_width},
                 {"minHeight", min_height},  {"timeoutMs", 0},  {"intervalMs", 15}};
  if (area) {
    params["searchArea"] = {{"x", std::max<int64_t>(area->x, 0)},
                            {"y", std::max<int64_t>(area->y, 0)},
                            {"width", area->width},
                            {"height", area->height}};
  }
  return region_rects_of(host_call("wait_for_color_regions", params));
}

SampleStats sample_stats(std::vector<double> v) {
  SampleStats st;
  if (v.empty()) return st;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  st.median = v[n / 2];
  st.p90 = v[std::min(n - 1, static_cast<size_t>(std::floor(0.9 * static_cast<double>(n))))];
  st.max = v.back();
  return st;
}

std::string self_test_scan_text(double scan_ms) {
  return printf_text(
      "every screen read costs ~%.0f ms (a display frame, !SCAN_MS) — at most ~%.0f reads/s: a "
      "polling macro must read once per frame and combine its probes",
      scan_ms, 1000.0 / std::max(scan_ms, 1.0));
}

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

std::string last_run_text(const Json& m) {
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
  bool trim = st.frame_stamps.size() >= 400;
  st.frame_stamps.push_back({f.bar_offset, now});
  if (trim) st.frame_stamps.erase(st.frame_stamps.begin(), st.frame_stamps.begin() + 100);
  ++st.frame_counter;
  return f;
}

namespace {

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

// Phase 1: the moving bar (it changed place between two scans) with one fixed anchor below it.
// The bar moves once per painted frame, so scan B must see a frame the window painted after
// scan A. On a busy machine frames come late and reach the screen later still: scan B waits for
// a frame painted after scan A, and is taken again while it shows the bar where scan A saw it,
// both within kRepaintBound. A screen that has not caught up yet is not a missing beacon.
Result<BeaconPlace> locate_beacon(AppState& s, const Beacon& beacon) {
  const auto& colour = beacon.colour;
  const int64_t W = beacon.W, H = beacon.H, D = beacon.D, A = beacon.A, M = beacon.M;
  self_test_progress(s, "locating the beacon");
  std::optional<RegionRect> bar, anchor;
  int no_bar = 0, standing = 0, no_anchor = 0;
  const uint64_t frames_before = painted(s).frames;
  const Instant located_from = Clock::now();
  auto anchor_of = [&](const RegionRect& c, const RegionRect& a) {
    return std::llabs(a.y - (c.y + D)) <= 2 && near(a.width, W, 2) && near(a.height, W, 2) &&
           a.x <= c.x + 2 && c.x - a.x <= A;
  };
  for (int attempt = 0; attempt < 20 && !bar; ++attempt) {
    std::vector<RegionRect> cands;
    for (const auto& r : wait_color_regions(colour, std::nullopt, 4, 12)) {
      if (near(r.width, W, 3) && near(r.height, H, 3)) cands.push_back(r);
    }
    const Instant scanned_a = Clock::now();
    if (!cands.empty()) {
      wait_painted(
          s, [&](const Painted& p) { return p.newest && *p.newest > scanned_a; },
          std::chrono::duration_cast<milliseconds>(kRepaintBound));
    }
    sleep_ms(60);
    bool anchorless = false, still = false;
    for (;;) {
      auto scan_b = wait_color_regions(colour, std::nullopt, 4, 4);
      if (cands.empty()) break;
      still = false;
      anchorless = false;
      for (const auto& c : scan_b) {
        if (!near(c.width, W, 3) || !near(c.height, H, 3)) continue;
        if (std::find(cands.begin(), cands.end(), c) != cands.end()) still = true;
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
          anchorless = true;
          continue;
        }
        bar = c;
        anchor = *first_anchor;
        break;
      }
      if (bar || anchorless || !still || Clock::now() - scanned_a >= kRepaintBound) break;
      sleep_ms(10);
    }
    if (!bar) {
      if (anchorless) {
        ++no_anchor;
      } else if (still) {
        ++standing;
      } else {
        ++no_bar;  // none in scan A, or gone by scan B
      }
      sleep_ms(100);
    }
  }
  if (!bar) {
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
  const RegionRect c = *bar, a = *anchor;
  append_run_log(s, "info",
                 printf_text("self-test: beacon found at %lld,%lld (%lldx%lldpx), strip origin "
                             "x=%.0f, %.2f px/pt",
                             static_cast<long long>(c.x), static_cast<long long>(c.y),
                             static_cast<long long>(c.width), static_cast<long long>(c.height),
                             static_cast<double>(a.x), beacon.sc));
  return BeaconPlace{c, a};
}

// Phase 2: scans back to back for 3 s; every new bar position is a frame the capture delivered.
CaptureFigures measure_capture(AppState& s, const Beacon& b, const BeaconPlace& at) {
  const auto& colour = b.colour;
  const double sc = b.sc;
  const RegionRect c = at.bar, a = at.anchor;
  const RegionRect strip_area{a.x - 8, c.y - 8, b.S + 16, c.height + 16};
  self_test_progress(s, "capture refresh + lag (3 s)");
  std::vector<double> gaps, lags;
  int64_t scans = 0, unmatched = 0;
  const Instant t0 = Clock::now();
  Instant t_last = t0;
  std::optional<int64_t> last_x;
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    auto found = wait_color_regions(colour, strip_area, 4, 20);
    const Instant t_scan = Clock::now();
    if (!found.empty()) {
      const RegionRect* tallest = &found.front();
      for (const auto& r : found) {
        if (r.height >= tallest->height) tallest = &r;
      }
      int64_t x = tallest->x;
      if (!last_x || x != *last_x) {
        if (last_x) gaps.push_back(ms_between(t_last, t_scan));
        int64_t p = round_i64(static_cast<double>(x - a.x) / sc);
        std::optional<double> age;
        {
          auto st = s.self_test.lock();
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
        t_last = t_scan;
        last_x = x;
      }
    }
    ++scans;
  }
  CaptureFigures f;
  const double T = std::chrono::duration<double>(Clock::now() - t0).count();
  f.scan_ms = 1000.0 * T / static_cast<double>(std::max<int64_t>(scans, 1));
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

// When the last injected key reached the strip, waiting for it up to `until`; none if it has not.
std::optional<Instant> key_arrived_by(AppState& s, Instant until) {
  while (Clock::now() < until) {
    if (std::optional<Instant> at = s.self_test.lock()->key_arrival) return at;
    sleep_ms(1);
  }
  return s.self_test.lock()->key_arrival;
}

// Phase 3, first half: focus the strip with a click.
// The strip has the keyboard focus once a key reaches it: the window manager moves the focus
// when it gets to the click, which a busy machine delays. Until then an ArrowUp is sent every
// so often; one that never arrives leaves the measured keys to tell of the lost input.
VoidResult focus_key_strip(AppState& s, const BeaconPlace& at) {
  const RegionRect c = at.bar, a = at.anchor;
  self_test_progress(s, "input lag (injecting ArrowUp into this window)");
  double d = 1.0;
  if (auto displays = cached_display_list(); !displays.empty()) {
    d = std::max(displays.front().scale, 0.5);
  }
  Json click = {{"type", 3},
                {"button", 0},
                {"x", static_cast<double>(a.x + 30) / d},
                {"y", (static_cast<double>(c.y) + static_cast<double>(c.height) / 2) / d}};
  if (auto r = host_call("send_mouse_event", click); !r) {
    return error("self-test could not focus its key-echo strip: " + r.error());
  }
  const Instant focus_by = Clock::now() + kKeyFocusBound;
  bool focused = false;
  while (!focused && Clock::now() < focus_by) {
    s.self_test.lock()->key_arrival.reset();
    if (auto r = host_call("send_text", Json{{"text", "${KEY_UP}"}}); !r) {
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
    if (auto r = host_call("send_text", Json{{"text", "${KEY_UP}"}}); !r) {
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
        bool seen = !wait_color_regions(target, echo_area, 10, 10).empty();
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

}  // namespace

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

Result<Json> run_self_test(AppState& s, int retries) {
  // The self-test finds the strip that this program's window paints: its colour searches of the
  // whole display read the window, which the searches of macros leave out.
  platform::ScopedOwnWindowRead reads_window;
  {
    auto st = s.self_test.lock();
    if (st->claimed || st->measuring) return error("self-test already running");
    st->claimed = true;
  }
  // The colour is chosen while nothing of the strip is on screen.
  std::array<uint8_t, 3> chosen = kBeaconCandidates[0];
  size_t best = std::numeric_limits<size_t>::max();
  for (const auto& cand : kBeaconCandidates) {
    size_t n = wait_color_regions(cand, std::nullopt, 4, 12).size();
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
  Result<Json> result = error(kBeaconMissing);
  for (int round = 0; round <= retries; ++round) {
    if (round > 0) {
      append_run_log(s, "info",
                     "self-test: measuring once more (the beacon was not found; the log line "
                     "before says what was seen)");
    }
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
      st->beacon_colour = chosen;
    }
    if (auto gui = s.gui_context.get()) gui->request_repaint();
    result = measure_capture_and_input(s);
    // Only a beacon that was not seen is worth a second look; the other failures are refusals
    // of the host's input path, which a second try meets again.
    if (result || result.error() != kBeaconMissing) break;
  }
  // Published before the slot is given up: a run deferred behind the self-test starts as soon as
  // it is free and reads the figures at once.
  if (result) publish_capture_metrics(s, *result);
  {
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
