// A full 1920x1080 capture on a private Xvfb showing a real screenshot (xterm, xcalc and Mousepad,
// bench/screens): the fast path (MIT-SHM with XDamage) against the plain path; every capture path
// against the raw XShmGetImage grab (the server's copy into shared memory, no conversion) and against
// that grab converted to RGB (the program's own reference); search_desktop end to end against the
// raw grab plus OpenCV's matchTemplate.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_report.h"
#include "host/base64.h"
#include "host/capture.h"
#include "host/modules.h"
#include "platform/x11_capture.h"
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

// The raw grab: XShmGetImage of the whole root into a segment made once, the pixels left as the
// server wrote them (32 bits each).
struct RawGrab {
  Display* d = nullptr;
  XImage* img = nullptr;
  XShmSegmentInfo info{};

  bool open() {
    d = XOpenDisplay(nullptr);
    if (!d || !XShmQueryExtension(d)) return false;
    img = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))),
                          ZPixmap, nullptr, &info, kW, kH);
    if (!img) return false;
    info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (info.shmid < 0) return false;
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    const bool ok = XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    return ok;
  }
  bool grab() { return XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes); }
};

RawGrab g_raw;

void BM_RawShmGetImage(benchmark::State& st) {
  if (!g_raw.img) {
    st.SkipWithError("no MIT-SHM");
    return;
  }
  for (auto _ : st) {
    if (!g_raw.grab()) st.SkipWithError("XShmGetImage failed");
    benchmark::DoNotOptimize(g_raw.img->data[0]);
  }
}

// The raw grab converted to RGB (platform::bare_shm_capture).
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
// A 32x32 cut-out of the screenshot seen once on it: the start of Mousepad's "Meeting notes".
constexpr uint32_t kCutX = 904, kCutY = 592;

// A 32x32 cut-out of the screen, found by search_desktop: parameters read, pattern decoded,
// display captured and searched, answer built.
void BM_SearchDesktop32(benchmark::State& st) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < 32; ++y) {
    const uint8_t* row = g_screen.data() + (size_t(kCutY + y) * kW + kCutX) * 3;
    px.insert(px.end(), row, row + 32 * 3);
  }
  const Json params = {{"pattern", {{"data", base64_encode(px)}, {"width", 32}, {"height", 32}}}};
  for (auto _ : st) {
    auto r = cv_dispatch("search_desktop", params);
    if (!r || (*r)["regions"].empty() || (*r)["regions"][0]["matchedRect"]["x"] != kCutX) {
      st.SkipWithError("search_desktop did not find the cut-out");
    }
    benchmark::DoNotOptimize(r);
  }
}

// The reference: the raw shared-memory grab, its 32-bit pixels dropped to three channels by
// OpenCV, and OpenCV's matchTemplate with minMaxLoc.
void BM_RawGrabOpenCv32(benchmark::State& st) {
  if (!g_raw.img) {
    st.SkipWithError("no MIT-SHM");
    return;
  }
  cv::Mat pat(32, 32, CV_8UC3);
  for (int y = 0; y < 32; ++y) {
    const uint8_t* src = g_screen.data() + (size_t(kCutY + y) * kW + kCutX) * 3;
    for (int x = 0; x < 32; ++x) {  // RGB to the grab's blue, green, red order
      pat.ptr(y)[3 * x] = src[3 * x + 2];
      pat.ptr(y)[3 * x + 1] = src[3 * x + 1];
      pat.ptr(y)[3 * x + 2] = src[3 * x];
    }
  }
  cv::Mat res, hay;
  for (auto _ : st) {
    if (!g_raw.grab()) st.SkipWithError("XShmGetImage failed");
    cv::Mat bgrx(int(kH), int(kW), CV_8UC4, g_raw.img->data, size_t(g_raw.img->bytes_per_line));
    cv::cvtColor(bgrx, hay, cv::COLOR_BGRA2BGR);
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
BENCHMARK(BM_RawGrabOpenCv32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCaptureUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCaptureChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawShmGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureAreaLatest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  test::TestDisplay display({.width = int(kW), .height = int(kH)});
  {
    cv::Mat bgr = cv::imread(std::string(QEL_SCREENS_DIR) + "/desktop-xterm-xcalc-mousepad.png", cv::IMREAD_COLOR);
    if (bgr.cols != int(kW) || bgr.rows != int(kH)) {
      std::fprintf(stderr, "capture_bench: no 1920x1080 screenshot in %s\n", QEL_SCREENS_DIR);
      return 1;
    }
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<uint8_t> px(rgb.data, rgb.data + size_t(kW) * kH * 3);
    std::printf("Full-display captures of a private 1920x1080 Xvfb showing a screenshot of xterm, xcalc and Mousepad.\n"
                "BM_RawShmGetImage: XShmGetImage alone (no conversion); BM_BareShmGetImage: the same converted to RGB;\n"
                "BM_DisplayCapture: the capture of every full-display search; BM_CaptureAreaLatest: capture_area, \"latest\";\n"
                "BM_PlainCapture / BM_FastCapture*: the two platform paths; BM_SearchDesktop32: search_desktop for a 32x32\n"
                "cut-out end to end; BM_RawGrabOpenCv32: the raw grab, dropped to 3 channels, and OpenCV's matchTemplate.\n");
    if (!g_raw.open()) std::printf("no MIT-SHM: the raw grab is not measured\n");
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
    std::printf("\nagainst the raw XShmGetImage grab (no conversion to RGB):\n");
    rep.ratio("bare XShmGetImage to RGB / raw grab", "BM_BareShmGetImage", "BM_RawShmGetImage", "report");
    rep.ratio("fast path (unchanged) / raw grab", "BM_FastCaptureUnchanged", "BM_RawShmGetImage", "report");
    rep.ratio("fast path (changed) / raw grab", "BM_FastCaptureChanged", "BM_RawShmGetImage", "report");
    rep.ratio("capture_area latest / raw grab", "BM_CaptureAreaLatest", "BM_RawShmGetImage", "report");
    rep.ratio("full-display capture / raw grab", "BM_DisplayCapture", "BM_RawShmGetImage", "report");
    rep.ratio("search_desktop 32x32 / raw grab + OpenCV", "BM_SearchDesktop32", "BM_RawGrabOpenCv32", "report");
    rep.ratio("search_desktop 32x32 / raw grab", "BM_SearchDesktop32", "BM_RawShmGetImage", "report");
    std::printf("%-58s %8.3f ms (target <= 15 ms)\n", "search_desktop 32x32 end to end", rep.ns("BM_SearchDesktop32") / 1e6);
    g_probe = nullptr;
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  // The process connections outlive the private server, which ends with `display`.
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}
