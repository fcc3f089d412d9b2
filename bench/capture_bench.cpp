// A full 1920x1080 capture: the fast path (MIT-SHM with XDamage) against the plain XGetImage
// path, and the fast path's overhead over a bare XShmGetImage. Runs on a private Xvfb.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_report.h"
#include "host/capture.h"
#include "platform/capture.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace {

using namespace qel;

constexpr uint32_t kW = 1920, kH = 1080;

test::ProbeWindow* g_probe = nullptr;

void BM_PlainCapture(benchmark::State& st) {
  for (auto _ : st) {
    auto r = platform::plain_capture(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_FastCaptureUnchanged(benchmark::State& st) {
  for (auto _ : st) {
    auto r = platform::fast_capture(0, 0, kW, kH, platform::CaptureMode::kLatest, 0);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Every capture sees a repainted screen, so every capture grabs a new frame.
void BM_FastCaptureChanged(benchmark::State& st) {
  uint32_t colour = 0;
  for (auto _ : st) {
    st.PauseTiming();
    g_probe->fill(colour += 0x010203);
    st.ResumeTiming();
    auto r = platform::fast_capture(0, 0, kW, kH, platform::CaptureMode::kLatest, 0);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_BareShmGetImage(benchmark::State& st) {
  for (auto _ : st) {
    auto r = platform::bare_shm_capture(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// What callers get: capture_area in the "latest" mode (stamp, retained-capture bookkeeping).
void BM_CaptureAreaLatest(benchmark::State& st) {
  ScopedCaptureMode mode(CaptureMode::kLatest);
  for (auto _ : st) {
    auto r = capture_area(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_PlainCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCaptureUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCaptureChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureAreaLatest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  test::TestDisplay display({.width = int(kW), .height = int(kH)});
  {
    std::mt19937 rng(7);
    std::vector<uint8_t> px(size_t(kW) * kH * 3);
    for (auto& v : px) v = uint8_t(rng());
    test::ProbeWindow probe({.x = 0, .y = 0, .width = int(kW), .height = int(kH)});
    probe.show_rgb(px, int(kW), int(kH));
    g_probe = &probe;
    qel::bench::RecordingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios:\n");
    rep.ratio("plain path / fast path (unchanged screen)", "BM_PlainCapture", "BM_FastCaptureUnchanged", ">= 5");
    rep.ratio("plain path / fast path (changed screen)", "BM_PlainCapture", "BM_FastCaptureChanged", ">= 5");
    rep.ratio("fast path (unchanged) / bare XShmGetImage", "BM_FastCaptureUnchanged", "BM_BareShmGetImage", "< 1.5");
    rep.ratio("fast path (changed) / bare XShmGetImage", "BM_FastCaptureChanged", "BM_BareShmGetImage", "< 1.5");
    rep.ratio("capture_area latest / bare XShmGetImage", "BM_CaptureAreaLatest", "BM_BareShmGetImage", "< 1.5");
    g_probe = nullptr;
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  // The process connections outlive the private server, which ends with `display`.
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}
