// A full 1920x1080 capture: the fast path (MIT-SHM with XDamage) against the plain path, and the
// overhead of both over a bare XShmGetImage; the full-display capture every search and wait uses,
// and search_desktop end to end against a bare grab plus OpenCV's matchTemplate. Runs on a
// private Xvfb.
#include <X11/Xlib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_report.h"
#include "host/base64.h"
#include "host/capture.h"
#include "host/modules.h"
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

// The capture of every full-display search and wait (and capture_desktop).
void BM_DisplayCapture(benchmark::State& st) {
  for (auto _ : st) {
    auto r = capture_display_gdi(std::nullopt);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

std::vector<uint8_t> g_screen;

// A 32x32 cut-out of the screen, found by search_desktop: parameters read, pattern decoded,
// display captured and searched, answer built.
void BM_SearchDesktop32(benchmark::State& st) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < 32; ++y) {
    const uint8_t* row = g_screen.data() + (size_t(700 + y) * kW + 1301) * 3;
    px.insert(px.end(), row, row + 32 * 3);
  }
  const Json params = {{"pattern", {{"data", base64_encode(px)}, {"width", 32}, {"height", 32}}}};
  for (auto _ : st) {
    auto r = cv_dispatch("search_desktop", params);
    if (!r || (*r)["regions"].empty() || (*r)["regions"][0]["matchedRect"]["x"] != 1301) {
      st.SkipWithError("search_desktop did not find the cut-out");
    }
    benchmark::DoNotOptimize(r);
  }
}

// The reference: a bare shared-memory grab and OpenCV's matchTemplate with minMaxLoc.
void BM_BareGrabOpenCv32(benchmark::State& st) {
  cv::Mat pat(32, 32, CV_8UC3);
  for (int y = 0; y < 32; ++y)
    std::memcpy(pat.ptr(y), g_screen.data() + (size_t(700 + y) * kW + 1301) * 3, 32 * 3);
  cv::Mat res;
  for (auto _ : st) {
    auto r = platform::bare_shm_capture(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    cv::Mat hay(int(kH), int(kW), CV_8UC3, r->pixels.data());
    cv::matchTemplate(hay, pat, res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    benchmark::DoNotOptimize(loc);
  }
}

}  // namespace

BENCHMARK(BM_DisplayCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchDesktop32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGrabOpenCv32)->Unit(benchmark::kMillisecond);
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
    g_screen = px;
    qel::bench::RecordingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios:\n");
    rep.ratio("plain path / fast path (unchanged screen)", "BM_PlainCapture", "BM_FastCaptureUnchanged", "report");
    rep.ratio("plain path / fast path (changed screen)", "BM_PlainCapture", "BM_FastCaptureChanged", "report");
    rep.ratio("fast path (unchanged) / bare XShmGetImage", "BM_FastCaptureUnchanged", "BM_BareShmGetImage", "< 1.5");
    rep.ratio("fast path (changed) / bare XShmGetImage", "BM_FastCaptureChanged", "BM_BareShmGetImage", "< 1.5");
    rep.ratio("capture_area latest / bare XShmGetImage", "BM_CaptureAreaLatest", "BM_BareShmGetImage", "< 1.5");
    std::printf("plain path reads through shared memory: %s\n", platform::plain_capture_uses_shm() ? "yes" : "no");
    rep.ratio("full-display capture / bare XShmGetImage", "BM_DisplayCapture", "BM_BareShmGetImage", "<= 2");
    rep.ratio("search_desktop 32x32 / bare grab + OpenCV", "BM_SearchDesktop32", "BM_BareGrabOpenCv32", "report");
    rep.ratio("search_desktop 32x32 / bare XShmGetImage", "BM_SearchDesktop32", "BM_BareShmGetImage", "report");
    std::printf("%-58s %8.3f ms (target <= 15 ms)\n", "search_desktop 32x32 end to end", rep.ns("BM_SearchDesktop32") / 1e6);
    g_probe = nullptr;
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  // The process connections outlive the private server, which ends with `display`.
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}
