// What keeping overlays out of the program's captures costs: captures of 1920x1080 and 200x200
// with nothing showing, then with the display border and six match marks showing (the marks lie
// inside the 200x200 area). Compare the "overlays" runs with the "clear" runs of the same size.
#include <benchmark/benchmark.h>

#include <memory>

#include "host/json.h"
#include "host/modules.h"
#include "platform/x11_capture.h"
#include "platform/overlay_window.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace {

struct Scene {
  std::unique_ptr<qel::test::ProbeWindow> probe;
  bool overlays = false;
};

Scene& scene() {
  static Scene s = [] {
    qel::test::TestDisplay::shared();
    Scene sc;
    // A patterned window beneath everything, so the true pixels are not uniform.
    std::vector<uint8_t> rgb(size_t(1920) * 1080 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 2654435761u) >> 24);
    sc.probe = std::make_unique<qel::test::ProbeWindow>(
        qel::test::ProbeOptions{.x = 0, .y = 0, .width = 1920, .height = 1080});
    sc.probe->show_rgb(rgb, 1920, 1080);
    return sc;
  }();
  return s;
}

void set_overlays(bool on) {
  Scene& s = scene();
  if (s.overlays == on) return;
  if (on) {
    (void)qel::overlay_dispatch("show_display_border", qel::Json::object());
    qel::Json marks = qel::Json::array();
    for (int i = 0; i < 6; ++i) {
      marks.push_back(
          qel::Json{{"x", 20 + 28 * i}, {"y", 30 + 20 * i}, {"width", 24}, {"height", 40}});
    }
    (void)qel::overlay_dispatch("show_match_marks",
                                qel::Json{{"marks", marks}, {"durationMs", 10000}});
  } else {
    (void)qel::overlay_dispatch("hide_display_border", qel::Json::object());
  }
  s.overlays = on;
}

// Match marks expire after 10 s: they are shown again every few hundred iterations.
void run(benchmark::State& state, bool overlays, bool fast, uint32_t size_w, uint32_t size_h) {
  set_overlays(overlays);
  int64_t n = 0;
  uint64_t last_frame = 0, frames = 0;
  for (auto _ : state) {
    if (overlays && ++n % 500 == 0) {
      state.PauseTiming();
      scene().overlays = false;
      set_overlays(true);
      state.ResumeTiming();
    }
    if (fast) {
      auto r =
          qel::platform::fast_capture(0, 0, size_w, size_h, qel::platform::CaptureMode::kLatest, 0);
      if (r && r->stamp && r->stamp->frame_id != last_frame) {
        last_frame = r->stamp->frame_id;
        ++frames;
      }
      benchmark::DoNotOptimize(r);
    } else {
      auto r = qel::platform::plain_capture(0, 0, size_w, size_h);
      benchmark::DoNotOptimize(r);
    }
  }
  // How many new frames the fast path grabbed: a screen that is not repainted needs one.
  if (fast) state.counters["grabs"] = double(frames);
}

void BM_Plain1080pClear(benchmark::State& s) { run(s, false, false, 1920, 1080); }
void BM_Plain1080pOverlays(benchmark::State& s) { run(s, true, false, 1920, 1080); }
void BM_Plain200Clear(benchmark::State& s) { run(s, false, false, 200, 200); }
void BM_Plain200Overlays(benchmark::State& s) { run(s, true, false, 200, 200); }
void BM_Fast1080pClear(benchmark::State& s) { run(s, false, true, 1920, 1080); }
void BM_Fast1080pOverlays(benchmark::State& s) { run(s, true, true, 1920, 1080); }
void BM_Fast200Clear(benchmark::State& s) { run(s, false, true, 200, 200); }
void BM_Fast200Overlays(benchmark::State& s) { run(s, true, true, 200, 200); }

// The exclusion step alone, on a connection of its own, for a 200x200 image.
void BM_Repair200(benchmark::State& state) {
  set_overlays(true);
  static Display* d = XOpenDisplay(nullptr);
  qel::vision::RgbImage img(200, 200);
  const uint64_t since = qel::platform::open_overlay_capture();
  for (auto _ : state)
    benchmark::DoNotOptimize(qel::platform::repair_overlay_pixels(d, 0, 0, img, since));
  qel::platform::close_overlay_capture(since);
}
BENCHMARK(BM_Repair200)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Plain1080pClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain1080pOverlays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain200Clear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Plain200Overlays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fast1080pClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fast1080pOverlays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fast200Clear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fast200Overlays)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
