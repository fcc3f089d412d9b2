// Captures of a private Xvfb of one screen size (--qel-screen=WxH, default 1920x1080) showing a
// screenshot of real programs at that size (xterm, xcalc and Mousepad; desktop-WxH.png from
// $QEL_BENCH_SCREENS, made by bench/screens/make_sized_screens.sh, or the 1080p one of
// bench/screens), each figure beside its floor measured in the same run:
// - the capture of a 200x200 area (capture_desktop's cut of its display, capture_area) against the
//   raw XShmGetImage of that area;
// - the search's own capture of the whole display against the raw grab of it, filling the picture
//   the search before it handed back (as every search does), and into a new buffer (a first
//   capture);
// - what qel.shot.desktop does (capture_desktop into a file, the file read back and its header
// read)
//   against the raw grab plus the PNG encoding of its pixels, at the program's settings and at
//   libpng's defaults;
// - search_desktop end to end against the raw grab plus OpenCV's matchTemplate;
// - the platform paths (plain, fast) against the raw grab. The fast path keeps the last frame of
//   each monitor and grabs only what XDamage says changed: its "unchanged screen" figure is a cache
//   hit (no grab at all) and says so; the "changed screen" figure grabs on every capture;
// - the lookup of where the program's own window shows, which each look of a screen-rule run adds
//   to its capture, against that capture of a 200x200 area and the raw grab of it.
// Wall and CPU time (all threads of the process), medians of 7 repetitions run interleaved in a
// random order; the peak memory at the end.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "host/base64.h"
#include "host/capture.h"
#include "host/image.h"
#include "host/modules.h"
#include "peak_rss.h"
#include "platform/own_window.h"
#include "platform/x11_capture.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace {

using namespace qel;

uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kArea = 200;
// The 200x200 area: the middle of the screen.
uint32_t area_x() { return kW / 2 - kArea / 2; }
uint32_t area_y() { return kH / 2 - kArea / 2; }

test::ProbeWindow* g_probe = nullptr;
std::filesystem::path g_dir;
std::vector<uint8_t> g_screen;

// The screenshot shown again after a benchmark that repainted the screen: the repetitions of all
// benchmarks run interleaved, and the others measure the screenshot.
void show_screenshot() { g_probe->show_rgb(g_screen, int(kW), int(kH)); }

// The raw grab: XShmGetImage of a root rectangle into a segment made once, the pixels left as the
// server wrote them (32 bits each).
struct RawGrab {
  Display* d = nullptr;
  XImage* img = nullptr;
  XShmSegmentInfo info{};
  int x = 0, y = 0;

  bool open(int gx, int gy, uint32_t w, uint32_t h) {
    x = gx;
    y = gy;
    d = XOpenDisplay(nullptr);
    if (!d || !XShmQueryExtension(d)) return false;
    img =
        XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                        unsigned(DefaultDepth(d, DefaultScreen(d))), ZPixmap, nullptr, &info, w, h);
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
  bool grab() { return XShmGetImage(d, DefaultRootWindow(d), img, x, y, AllPlanes); }
};

RawGrab g_raw, g_raw_area;

void raw(benchmark::State& st, RawGrab& g) {
  if (!g.img) {
    st.SkipWithError("no MIT-SHM");
    return;
  }
  for (auto _ : st) {
    if (!g.grab()) st.SkipWithError("XShmGetImage failed");
    benchmark::DoNotOptimize(g.img->data[0]);
  }
}
void BM_RawShmGetImage(benchmark::State& st) { raw(st, g_raw); }
void BM_RawShmGetImageArea(benchmark::State& st) { raw(st, g_raw_area); }

// The raw grab converted to RGB (platform::bare_shm_capture).
void BM_BareShmGetImage(benchmark::State& st) {
  for (auto _ : st) {
    auto r = platform::bare_shm_capture(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_PlainCapture(benchmark::State& st) {
  for (auto _ : st) {
    auto r = platform::plain_capture(0, 0, kW, kH);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// A cache hit: nothing changed on the screen, so the retained frame is served without a grab.
void BM_FastCaptureUnchangedCacheHit(benchmark::State& st) {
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
  show_screenshot();
}

// capture_area of the 200x200 area, "latest", the screen repainted before each capture (a cache hit
// otherwise): the fast path brings its whole retained frame of the monitor up to date.
void BM_CaptureArea200Changed(benchmark::State& st) {
  uint32_t colour = 0;
  for (auto _ : st) {
    st.PauseTiming();
    g_probe->fill(colour += 0x010203);
    st.ResumeTiming();
    auto r = capture_area(int32_t(area_x()), int32_t(area_y()), kArea, kArea, CaptureMode::kLatest);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  show_screenshot();
}

// Where the program's own window shows (registered, as the application registers its main window):
// its top-level window and what the windows above it cover, as every search of the desktop and
// each look of a screen-rule run asks. Seven windows: the screenshot, the own window, three windows
// above it that cover parts of it and two above it elsewhere.
void BM_OwnWindowLookup(benchmark::State& st) {
  test::ProbeWindow own({.x = 200, .y = 150, .width = 800, .height = 500}, 0x3c6e91);
  std::vector<std::unique_ptr<test::ProbeWindow>> above;
  for (const auto& [x, y] : {std::pair{150, 100}, {700, 300}, {400, 550}, {1200, 100}, {1300, 700}})
    above.push_back(std::make_unique<test::ProbeWindow>(
        test::ProbeOptions{.x = x, .y = y, .width = 300, .height = 200}, 0x8a2be2));
  platform::set_own_window(own.id());
  size_t parts = 0;
  for (auto _ : st) {
    auto view = platform::own_window_view();
    if (!view) st.SkipWithError("the own window is not on the screen");
    parts = view ? view->shown.size() : 0;
    benchmark::DoNotOptimize(view);
  }
  st.counters["parts"] = double(parts);
  platform::set_own_window(0);
}

// The capture of every full-display search and wait (and of capture_desktop without a rect). A
// search hands its picture back once it has looked (RecycleOnExit), and the next capture fills it.
void BM_DisplayCapture(benchmark::State& st) {
  for (auto _ : st) {
    auto r = capture_display_gdi(std::nullopt);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    if (r) platform::recycle_capture_pixels(std::move(r->image));
  }
}

// The same capture with no picture handed back before it: a new buffer every time (the first
// capture of a run, or one after a caller that kept its picture).
void BM_DisplayCaptureNewBuffer(benchmark::State& st) {
  for (auto _ : st) {
    auto r = capture_display_gdi(std::nullopt);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The capture behind capture_desktop of a 200x200 rect: its part of the display, alone.
void BM_DisplayPart200(benchmark::State& st) {
  const Rect rect{int32_t(area_x()), int32_t(area_y()), int32_t(kArea), int32_t(kArea)};
  for (auto _ : st) {
    auto r = capture_display_part(rect, rect);
    if (!r || !*r) st.SkipWithError("capture_display_part failed");
    benchmark::DoNotOptimize(r);
    if (r && *r)
      platform::recycle_capture_pixels(std::move((*r)->image));  // as capture_desktop does
  }
}

// What capture_desktop of a 200x200 rect read before it read only the rect: the whole display, cut.
void BM_WholeDisplayCut200(benchmark::State& st) {
  const Rect rect{int32_t(area_x()), int32_t(area_y()), int32_t(kArea), int32_t(kArea)};
  for (auto _ : st) {
    auto r = capture_display_gdi(rect);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(copy_subimage(r->image, area_x(), area_y(), kArea, kArea));
  }
}

Json rect_json() { return {{"x", area_x()}, {"y", area_y()}, {"width", kArea}, {"height", kArea}}; }

// capture_desktop of the 200x200 rect end to end: parameters, capture, PNG file.
void BM_CaptureDesktopRect200(benchmark::State& st) {
  const Json params = {{"path", (g_dir / "rect.png").string()}, {"rect", rect_json()}};
  for (auto _ : st) {
    auto r = cv_dispatch("capture_desktop", params);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What qel.shot.desktop does: capture_desktop of the whole display into a file, then the file read
// back and its header read for the run log.
void BM_ShotDesktop(benchmark::State& st) {
  const std::filesystem::path file = g_dir / "shot.png";
  const Json params = {{"path", file.string()}};
  for (auto _ : st) {
    auto r = cv_dispatch("capture_desktop", params);
    if (!r) st.SkipWithError(r.error().c_str());
    const std::string bytes = read_file(file);
    auto info = read_png_info(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!info || info->width != kW) st.SkipWithError("no PNG of the display");
    benchmark::DoNotOptimize(info);
  }
}

// The floor of a screenshot: the raw grab and libpng's encoding of its pixels into memory, as RGBA
// (the grab's fourth byte set opaque), at zlib level `level` (-1: libpng's defaults) with `filter`.
size_t png_of_grab(const RawGrab& g, uint32_t w, uint32_t h, int level, int filter,
                   std::vector<uint8_t>& rows) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) {
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  }
  png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  rows.resize(size_t(w) * 4);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s =
        reinterpret_cast<const uint8_t*>(g.img->data) + size_t(y) * g.img->bytes_per_line;
    for (uint32_t x = 0; x < w; ++x) {  // blue, green, red, unused to red, green, blue, alpha
      rows[4 * x] = s[4 * x + 2];
      rows[4 * x + 1] = s[4 * x + 1];
      rows[4 * x + 2] = s[4 * x];
      rows[4 * x + 3] = 255;
    }
    png_write_row(png, rows.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

void grab_and_png(benchmark::State& st, RawGrab& g, uint32_t w, uint32_t h, int level) {
  if (!g.img) {
    st.SkipWithError("no MIT-SHM");
    return;
  }
  std::vector<uint8_t> rows;
  for (auto _ : st) {
    if (!g.grab()) st.SkipWithError("XShmGetImage failed");
    benchmark::DoNotOptimize(png_of_grab(g, w, h, level, PNG_FILTER_UP, rows));
  }
}
void BM_GrabPngLevel1(benchmark::State& st) { grab_and_png(st, g_raw, kW, kH, 1); }
void BM_GrabPngDefaults(benchmark::State& st) { grab_and_png(st, g_raw, kW, kH, -1); }
void BM_GrabPngArea200(benchmark::State& st) { grab_and_png(st, g_raw_area, kArea, kArea, 1); }

// A 32x32 cut-out of the screenshot: text of the xterm's listing (its place scales with the screen,
// as make_sized_screens.sh places the window).
uint32_t cut_x() { return 60 * kW / 1920; }
uint32_t cut_y() { return 100 * kH / 1080; }

// A 32x32 cut-out of the screen, found by search_desktop: parameters read, pattern decoded,
// display captured and searched, answer built.
void BM_SearchDesktop32(benchmark::State& st) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < 32; ++y) {
    const uint8_t* row = g_screen.data() + (size_t(cut_y() + y) * kW + cut_x()) * 3;
    px.insert(px.end(), row, row + 32 * 3);
  }
  const Json params = {{"pattern", {{"data", base64_encode(px)}, {"width", 32}, {"height", 32}}}};
  for (auto _ : st) {
    auto r = cv_dispatch("search_desktop", params);
    if (!r || (*r)["regions"].empty()) st.SkipWithError("search_desktop did not find the cut-out");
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
    const uint8_t* src = g_screen.data() + (size_t(cut_y() + uint32_t(y)) * kW + cut_x()) * 3;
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

void reg(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
}

std::string full(const char* name) {
  return std::string(name) + "/min_time:0.200/repeats:7/process_time/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--qel-screen=", 13) == 0 &&
        std::sscanf(argv[i] + 13, "%ux%u", &kW, &kH) == 2) {
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  // Repetitions of all the benchmarks interleaved in a random order, so that a change of the
  // machine's load falls on a figure and its floor alike; the medians of 7 are compared.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int nargs = int(args.size());
  benchmark::Initialize(&nargs, args.data());
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  std::string file;
  if (const char* dir = std::getenv("QEL_BENCH_SCREENS"))
    file = std::string(dir) + "/desktop-" + size + ".png";
  if (file.empty() || !std::filesystem::exists(file)) {
    file = kW == 1920 && kH == 1080
               ? std::string(QEL_SCREENS_DIR) + "/desktop-xterm-xcalc-mousepad.png"
               : "";
  }
  std::vector<uint8_t> bytes;
  if (!file.empty()) {
    const std::string b = read_file(file);
    bytes.assign(b.begin(), b.end());
  }
  auto pic = decode_picture(bytes.data(), bytes.size());
  if (!pic || pic->width != kW || pic->height != kH) {
    std::printf(
        "capture_bench: no %s screenshot (make_sized_screens.sh into $QEL_BENCH_SCREENS); "
        "skipped\n",
        size.c_str());
    return 0;
  }
  test::TestDisplay display({.width = int(kW), .height = int(kH)});
  g_dir = display.home();
  {
    std::printf(
        "Captures of a private %s Xvfb showing a screenshot of xterm, xcalc and Mousepad (%s).\n",
        size.c_str(), file.c_str());
    if (!g_raw.open(0, 0, kW, kH) || !g_raw_area.open(int(area_x()), int(area_y()), kArea, kArea)) {
      std::printf("no MIT-SHM: the raw grab is not measured\n");
    }
    test::ProbeWindow probe({.x = 0, .y = 0, .width = int(kW), .height = int(kH)});
    probe.show_rgb(pic->pixels, int(kW), int(kH));
    g_probe = &probe;
    g_screen = pic->pixels;
    // On the screenshot first; the benchmarks that repaint the screen last.
    reg("BM_RawShmGetImage", BM_RawShmGetImage);
    reg("BM_BareShmGetImage", BM_BareShmGetImage);
    reg("BM_DisplayCapture", BM_DisplayCapture);
    reg("BM_DisplayCaptureNewBuffer", BM_DisplayCaptureNewBuffer);
    reg("BM_PlainCapture", BM_PlainCapture);
    reg("BM_RawShmGetImageArea", BM_RawShmGetImageArea);
    reg("BM_DisplayPart200", BM_DisplayPart200);
    reg("BM_WholeDisplayCut200", BM_WholeDisplayCut200);
    reg("BM_GrabPngArea200", BM_GrabPngArea200);
    reg("BM_CaptureDesktopRect200", BM_CaptureDesktopRect200);
    reg("BM_GrabPngLevel1", BM_GrabPngLevel1);
    reg("BM_GrabPngDefaults", BM_GrabPngDefaults);
    reg("BM_ShotDesktop", BM_ShotDesktop);
    reg("BM_SearchDesktop32", BM_SearchDesktop32);
    reg("BM_RawGrabOpenCv32", BM_RawGrabOpenCv32);
    reg("BM_FastCaptureUnchangedCacheHit", BM_FastCaptureUnchangedCacheHit);
    reg("BM_FastCaptureChanged", BM_FastCaptureChanged);
    reg("BM_CaptureArea200Changed", BM_CaptureArea200Changed);
    reg("BM_OwnWindowLookup", BM_OwnWindowLookup);
    qel::bench::RecordingReporter rep;
    bench::restart_peak_rss();
    benchmark::RunSpecifiedBenchmarks(&rep);
    const qel::bench::TableRows rows(2, 56);
    auto ratio = [&](const char* label, const char* a, const char* b, const char* target) {
      const double na = rep.ns(full(a)), nb = rep.ns(full(b));
      if (na <= 0 || nb <= 0) {
        rows.not_measured(label);
        return;
      }
      rows.row(label, "%7.2f  (%8.3f ms, CPU %8.3f / %8.3f ms, CPU %8.3f; target %s)", na / nb,
               na / 1e6, rep.cpu_ns(full(a)) / 1e6, nb / 1e6, rep.cpu_ns(full(b)) / 1e6, target);
    };
    std::printf(
        "\n%s, each figure / its floor (medians of 7 interleaved repetitions; CPU of all "
        "threads):\n",
        size.c_str());
    ratio("capture of a 200x200 rect (capture_desktop's) / raw grab", "BM_DisplayPart200",
          "BM_RawShmGetImageArea", "<= 2");
    ratio("the whole display cut to 200x200 (as before) / raw grab", "BM_WholeDisplayCut200",
          "BM_RawShmGetImageArea", "report");
    ratio("capture_desktop 200x200 rect / raw grab + PNG", "BM_CaptureDesktopRect200",
          "BM_GrabPngArea200", "<= 1.5");
    ratio("capture_desktop 200x200 rect / raw grab", "BM_CaptureDesktopRect200",
          "BM_RawShmGetImageArea", "report");
    ratio("the search's full-display capture / raw grab", "BM_DisplayCapture", "BM_RawShmGetImage",
          "<= 2");
    ratio("the same into a new buffer (nothing handed back) / raw grab",
          "BM_DisplayCaptureNewBuffer", "BM_RawShmGetImage", "report");
    ratio("raw grab converted to RGB / raw grab", "BM_BareShmGetImage", "BM_RawShmGetImage",
          "report");
    ratio("qel.shot.desktop's work / grab + PNG (level 1, up)", "BM_ShotDesktop",
          "BM_GrabPngLevel1", "<= 1.5");
    ratio("qel.shot.desktop's work / grab + PNG (libpng defaults)", "BM_ShotDesktop",
          "BM_GrabPngDefaults", "report");
    ratio("search_desktop 32x32 / raw grab + OpenCV", "BM_SearchDesktop32", "BM_RawGrabOpenCv32",
          "report");
    ratio("plain path / raw grab", "BM_PlainCapture", "BM_RawShmGetImage", "report");
    ratio("fast path, changed screen (grabs) / raw grab", "BM_FastCaptureChanged",
          "BM_RawShmGetImage", "report");
    ratio("fast path, unchanged screen: a cache hit / raw grab", "BM_FastCaptureUnchangedCacheHit",
          "BM_RawShmGetImage", "report");
    ratio("capture_area 200x200, changed screen / raw grab of it", "BM_CaptureArea200Changed",
          "BM_RawShmGetImageArea", "report");
    ratio("own-window lookup, 7 windows / capture_area 200x200 changed", "BM_OwnWindowLookup",
          "BM_CaptureArea200Changed", "report: a screen rule's look costs both");
    ratio("own-window lookup, 7 windows / raw grab of 200x200", "BM_OwnWindowLookup",
          "BM_RawShmGetImageArea", "report");
    std::printf(
        "  plain path reads through shared memory: %s; peak memory of this process %.0f MB\n",
        platform::plain_capture_uses_shm() ? "yes" : "no", bench::peak_rss_mb());
    g_probe = nullptr;
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  // The process connections outlive the private server, which ends with `display`.
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}
