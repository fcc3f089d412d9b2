// What a macro meets when it looks at the screen, beside the bare library call and the floor of the
// same work, all in one run on a private 1920x1080 Xvfb showing a screenshot of real programs
// (xterm, xcalc, Mousepad; bench/screens):
// - qel.findImage of a 32x32 cut-out of the screen ({scope: 'desktop', timeout: 0}) played in a
//   macro, against search_desktop called directly and find_template on the same picture;
// - qel.shot.desktop played in a macro, against capture_desktop called directly and the raw grab
//   plus the PNG encoding of its pixels.
// Per call: the median wall time of 7 rounds of all the figures interleaved, and the process's CPU
// time (all its threads); the process's peak memory at the end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "peak_rss.h"
#include "engine/run.h"
#include "host/base64.h"
#include "host/capture.h"
#include "host/image.h"
#include "host/modules.h"
#include "platform/x11_capture.h"
#include "script_ops/files.h"
#include "shared/app_state.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "vision/template_match.h"

namespace qel {
namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Figure {
  double wall_ms = -1, cpu_ms = -1;
};

// Median over `rounds` of the per-call wall and CPU time of `calls` calls of `fn` (false: failed).
Figure per_call(int rounds, int calls, const std::function<bool()>& fn) {
  std::vector<double> w, c;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!fn()) return {};
    }
    w.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        calls);
    c.push_back((cpu_ms() - c0) / calls);
  }
  std::sort(w.begin(), w.end());
  std::sort(c.begin(), c.end());
  return {w[w.size() / 2], c[c.size() / 2]};
}

// A macro of `calls` calls of `call`, timed inside the run (__qel_now), with the process's CPU time
// over the run; median of `rounds` runs.
Figure macro_per_call(AppStateHandle& state, int rounds, int calls, const std::string& call) {
  const std::string src = "var t0 = __qel_now(); for (var i = 0; i < " + std::to_string(calls) +
                          "; i++) { " + call + "; } qel.result((__qel_now() - t0) / " +
                          std::to_string(calls) + ");";
  std::vector<double> w, c;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = cpu_ms();
    if (!start_macro_run_plain(state, "bench.d.js", src)) return {};
    while (state->running_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double c1 = cpu_ms();
    const Json per = state->run_result.get();
    if (!per.is_number()) {
      auto last = state->last_result.get();
      std::fprintf(stderr, "macro_screen_bench: %s gave no figure: %s\n", call.c_str(),
                   last && last->failed ? last->error.c_str() : "");
      return {};
    }
    w.push_back(per.get<double>());
    c.push_back((c1 - c0) / calls);
    state->run_log.set({});
  }
  std::sort(w.begin(), w.end());
  std::sort(c.begin(), c.end());
  return {w[w.size() / 2], c[c.size() / 2]};
}

// The figures' rounds interleaved (round 1 of each, then round 2 of each, ...), so that a change of
// the machine's load falls on a figure and its peers alike; per figure the median of its rounds.
std::vector<Figure> interleaved(int rounds, const std::vector<std::function<Figure()>>& blocks) {
  std::vector<std::vector<double>> w(blocks.size()), c(blocks.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Figure f = blocks[i]();
      if (f.wall_ms < 0) continue;
      w[i].push_back(f.wall_ms);
      c[i].push_back(f.cpu_ms);
    }
  }
  std::vector<Figure> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (w[i].empty()) {
      out.push_back({});
      continue;
    }
    std::sort(w[i].begin(), w[i].end());
    std::sort(c[i].begin(), c[i].end());
    out.push_back({w[i][w[i].size() / 2], c[i][c[i].size() / 2]});
  }
  return out;
}

void line(const char* what, const Figure& f, const Figure& base, const char* base_what) {
  const bench::TableRows rows(2, 44);
  if (f.wall_ms < 0) {
    rows.not_measured(what);
    return;
  }
  char against[128] = "";
  if (base.wall_ms > 0 && &f != &base)
    std::snprintf(against, sizeof against, "  %5.2fx %s", f.wall_ms / base.wall_ms, base_what);
  rows.row(what, "%8.3f ms (CPU %8.3f)%s", f.wall_ms, f.cpu_ms, against);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  benchmark::Initialize(&argc, argv);
  std::ifstream in(QEL_SCREEN_PNG, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto pic = decode_picture(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  if (!pic || pic->width != 1920 || pic->height != 1080) {
    std::printf("macro_screen_bench: no 1920x1080 screenshot at %s\n", QEL_SCREEN_PNG);
    return 1;
  }
  {
    test::TestDisplay display;
    test::ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080});
    probe.show_rgb(pic->pixels, 1920, 1080);
    Settings s = default_settings();
    s.failsafeCorner = "off";
    s.playDesktopAnimations = false;
    AppStateHandle state = make_app_state(s, std::nullopt);

    // A 32x32 cut-out of the xterm's listing, as a file of the files folder and as raw pixels.
    const RgbImage cut = copy_subimage(*pic, 60, 100, 32, 32);
    auto cut_png = encode_png(cut, 96.0);
    auto cut_path = files_path("cut32.png");
    if (!cut_png || !cut_path) return 1;
    std::filesystem::create_directories(cut_path->parent_path());
    std::ofstream(*cut_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(cut_png->data()), std::streamsize(cut_png->size()));
    const Json search = {
        {"pattern", {{"data", base64_encode(cut.pixels)}, {"width", 32}, {"height", 32}}}};
    const std::filesystem::path shot = display.home() / "shot.png";
    const Json capture = {{"path", shot.string()}};

    std::printf(
        "On a private 1920x1080 Xvfb showing %s; per call, medians of 7 interleaved rounds:\n",
        QEL_SCREEN_PNG);
    auto rgba_png_of_grab = [&] {
      auto g = platform::bare_shm_capture(0, 0, 1920, 1080);
      if (!g) return false;
      std::vector<uint8_t> rgba(size_t(1920) * 1080 * 4);
      for (size_t i = 0; i < size_t(1920) * 1080; ++i) {
        rgba[4 * i] = g->pixels[3 * i];
        rgba[4 * i + 1] = g->pixels[3 * i + 1];
        rgba[4 * i + 2] = g->pixels[3 * i + 2];
        rgba[4 * i + 3] = 255;
      }
      return encode_png(rgba.data(), 1920, 1080, PngColor::kRgba, 96.0, PngEffort::kQuick).ok();
    };
    const std::vector<Figure> f = interleaved(
        7, {[&] {
              return per_call(1, 10, [&] { return !vision::find_template(*pic, cut, {}).empty(); });
            },
            [&] {
              return per_call(1, 10, [&] {
                auto r = cv_dispatch("search_desktop", search);
                return r && !(*r)["regions"].empty();
              });
            },
            [&] {
              return macro_per_call(state, 1, 10,
                                    "qel.findImage('cut32.png', {scope: 'desktop', timeout: 0})");
            },
            [&] { return per_call(1, 3, rgba_png_of_grab); },
            [&] {
              return per_call(1, 3, [&] { return cv_dispatch("capture_desktop", capture).ok(); });
            },
            [&] { return macro_per_call(state, 1, 3, "qel.shot.desktop('bench-shot.png')"); }});
    std::printf("32x32 image search:\n");
    line("find_template on the picture (bare call)", f[0], f[0], "");
    line("search_desktop (capture, search, answer)", f[1], f[0], "the bare call");
    line("qel.findImage in a macro (end to end)", f[2], f[0], "the bare call");
    std::printf("whole-display screenshot:\n");
    line("raw grab to RGB + PNG encoding (the floor)", f[3], f[3], "");
    line("capture_desktop (capture, PNG file)", f[4], f[3], "the floor");
    line("qel.shot.desktop in a macro (end to end)", f[5], f[3], "the floor (target <= 1.5)");
    std::printf("peak memory of this process (the application's engine and host in one) %.0f MB\n",
                bench::peak_rss_mb());
    std::fflush(stdout);
    // The run's watchers and the capture paths hold connections to the private server, which ends
    // with `display`: nothing is left to tidy.
    std::_Exit(0);
  }
}
