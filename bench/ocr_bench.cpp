// Text recognition as a macro meets it, with the peak resident memory of the process beside every
// figure (VmHWM, its high-water mark started again before each benchmark):
//
// - both engines on the rendered UI windows of bench/ocr_fixture/ui_windows.json (1280x720):
//   "First" rows time first readings of windows never seen before (the engines' readings of
//   unchanged rows and tiles, which make a display polled again cheap, are forgotten before each
//   one); "CacheHit" rows time a window read again unchanged, which is what a wait polling a still
//   screen costs;
// - one whole-display pass of the default text wait (`wait_for_text`, no engine named, timeoutMs
//   0, a text that is not on the screen, so that every stage runs: the system engine, the local
//   engine, the near-miss re-reads) over a 1920x1080 desktop of real programs (xterm and Mousepad
//   on a dark desktop, openbox, private Xvfb), first on a screen never read before, then on the
//   same screen unchanged;
// - the time from a line appearing in that terminal to a running wait for a word of it answering.
//
//   scripts/bench runs it (also under `taskset -c 0,1`); alone: build-bench/host/ocr_bench. The
//   models come from $QELVANE_OCR_MODELS or the folder scripts/ocr-models installed them into.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <iostream>
#include <string>

#include "bench_report.h"
#include "peak_rss.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/test_desktop_scene.h"
#include "ocr/test_text_image.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"

namespace qel::ocr {
namespace {

using bench::peak_rss_mb;
using bench::restart_peak_rss;

struct Window {
  std::vector<uint8_t> png;
  std::vector<testing::DrawnWord> words;
};

const std::vector<Window>& fixture() {
  static std::vector<Window> windows = [] {
    std::ifstream in(qel::test::source_tree() / "bench" / "ocr_fixture" / "ui_windows.json");
    Json doc = Json::parse(in);
    std::vector<Window> out;
    for (const auto& w : doc["windows"]) {
      testing::TextCanvas canvas(w["width"], w["height"], 0xffffff);
      for (const auto& item : w["items"]) {
        if (item["kind"] == "fill")
          canvas.fill_rect(item["x"], item["y"], item["w"], item["h"], item["color"]);
        else
          canvas.draw_text(item["x"], item["y"], item["text"], item["size"], item["color"],
                           item["bold"]);
      }
      out.push_back(Window{canvas.png(), canvas.words()});
    }
    return out;
  }();
  return windows;
}

// Words whose text matches exactly and whose box centre lies on the drawn word.
size_t words_exact(const Json& result, const std::vector<testing::DrawnWord>& drawn) {
  std::vector<const Json*> read;
  for (const auto& line : result["lines"])
    for (const auto& w : line["words"]) read.push_back(&w);
  std::vector<bool> used(read.size());
  size_t hits = 0;
  for (const auto& d : drawn) {
    for (size_t i = 0; i < read.size(); ++i) {
      const Json& w = *read[i];
      if (used[i] || w["text"] != d.text) continue;
      double cx = w["rect"]["x"].get<double>() + w["rect"]["width"].get<double>() / 2;
      double cy = w["rect"]["y"].get<double>() + w["rect"]["height"].get<double>() / 2;
      if (cx >= d.x - 3 && cx <= d.x + d.width + 3 && cy >= d.y - 4 && cy <= d.y + d.height + 4) {
        used[i] = true;
        ++hits;
        break;
      }
    }
  }
  return hits;
}

void forget_readings() {
  forget_system_ocr_readings();
  forget_local_ocr_readings();
  forget_text_find_readings();
}

void use_installed_models() {
  if (!std::getenv("QELVANE_OCR_MODELS")) setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
}

void run_engine(benchmark::State& state, const char* engine, bool first_reads) {
  use_installed_models();
  const auto& windows = fixture();
  std::vector<Json> params;
  for (const auto& w : windows) {
    Json p{{"content", base64_encode(w.png)}};
    if (engine) p["engine"] = engine;
    params.push_back(std::move(p));
  }
  // Loads the engine outside the timing; accuracy comes from first readings.
  size_t hits = 0, total = 0;
  forget_readings();
  for (size_t i = 0; i < windows.size(); ++i) {
    auto r = ocr_image_op(params[i]);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    hits += words_exact(*r, windows[i].words);
    total += windows[i].words.size();
  }
  restart_peak_rss();
  size_t i = 0;
  for (auto _ : state) {
    if (first_reads) {
      state.PauseTiming();
      forget_readings();
      state.ResumeTiming();
    }
    auto r = ocr_image_op(params[i++ % params.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.counters["words"] = double(total);
  state.counters["exact_pct"] = 100.0 * double(hits) / double(total);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_SystemEngine1280x720First(benchmark::State& s) { run_engine(s, nullptr, true); }
void BM_SystemEngine1280x720CacheHit(benchmark::State& s) { run_engine(s, nullptr, false); }
void BM_LocalEngine1280x720First(benchmark::State& s) { run_engine(s, "ocrs", true); }
void BM_LocalEngine1280x720CacheHit(benchmark::State& s) { run_engine(s, "ocrs", false); }
BENCHMARK(BM_SystemEngine1280x720First)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();
BENCHMARK(BM_SystemEngine1280x720CacheHit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16)
    ->UseRealTime();
BENCHMARK(BM_LocalEngine1280x720First)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_LocalEngine1280x720CacheHit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16)
    ->UseRealTime();

// The desktop of real programs, made once for the process.
testing::DesktopScene& scene() {
  static testing::DesktopScene* s = [] {
    qel::test::TestDisplay::shared({.width = 1920, .height = 1080, .window_manager = true});
    use_installed_models();
    return new testing::DesktopScene();
  }();
  return *s;
}

void run_wait_pass(benchmark::State& state, bool new_screen) {
  scene();
  const Json params{{"text", "NoSuchWordHere"}, {"timeoutMs", 0}};
  // The engines and their first readings of this screen outside the timing.
  if (auto r = ocr_dispatch("wait_for_text", params); !r || (*r)["found"] != false) {
    state.SkipWithError(r ? "found a text that is not there" : r.error().c_str());
    return;
  }
  restart_peak_rss();
  for (auto _ : state) {
    if (new_screen) {
      state.PauseTiming();
      forget_readings();
      state.ResumeTiming();
    }
    auto r = ocr_dispatch("wait_for_text", params);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// A wait for a text that is not there yet while a line with it is typed into the terminal: timed
// from the moment the keys are sent (the terminal draws at once) to the wait's answer. The wait
// has been polling the screen for a while when the line appears.
void BM_TextWaitSeesAppearingText1920x1080(benchmark::State& state) {
  testing::DesktopScene& sc = scene();
  (void)ocr_dispatch("wait_for_text", Json{{"text", "NoSuchWordHere"}, {"timeoutMs", 0}});
  restart_peak_rss();
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string word = "MARK-" + std::to_string(100 + n++);
    auto waiting = std::async(std::launch::async, [&] {
      return ocr_dispatch("wait_for_text", Json{{"text", word}, {"timeoutMs", 15000}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.ResumeTiming();
    sc.type_line("terminal", "job " + word + " done", /*wait_still=*/false);
    auto r = waiting.get();
    if (!r || !(*r)["found"].get<bool>()) {
      state.SkipWithError(r ? "not found" : r.error().c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_TextWaitSeesAppearingText1920x1080)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();

void BM_TextWaitPass1920x1080NewScreen(benchmark::State& s) { run_wait_pass(s, true); }
void BM_TextWaitPass1920x1080Unchanged(benchmark::State& s) { run_wait_pass(s, false); }
BENCHMARK(BM_TextWaitPass1920x1080NewScreen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_TextWaitPass1920x1080Unchanged)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

}  // namespace
}  // namespace qel::ocr

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qel::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](const char* name) { return reporter.ns(name) / 1e6; };
  std::printf(
      "\nfirst readings of 1280x720 windows never seen before, and the same window read again:\n");
  const qel::bench::TableRows engines(2, 14);
  engines.row("system engine", "first %8.1f ms   cache hit %8.1f ms",
              ms("BM_SystemEngine1280x720First/iterations:8/real_time"),
              ms("BM_SystemEngine1280x720CacheHit/iterations:16/real_time"));
  engines.row("local engine", "first %8.1f ms   cache hit %8.1f ms",
              ms("BM_LocalEngine1280x720First/iterations:8/real_time"),
              ms("BM_LocalEngine1280x720CacheHit/iterations:16/real_time"));
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  auto rss = [&](const char* name) { return reporter.counter(name, "peak_rss_mb"); };
  const char* kNew = "BM_TextWaitPass1920x1080NewScreen/iterations:4/real_time";
  const char* kSame = "BM_TextWaitPass1920x1080Unchanged/iterations:8/real_time";
  const char* kSeen = "BM_TextWaitSeesAppearingText1920x1080/iterations:6/real_time";
  std::printf("the default text wait on a 1920x1080 desktop of real programs (%d cores):\n", cores);
  const qel::bench::TableRows waits(2, 21);
  waits.row("one pass, new screen",
            "%8.1f ms  peak %6.0f MB  (target <= 1000 ms with 8 cores, <= 2500 ms with 2)",
            ms(kNew), rss(kNew));
  waits.row("one pass, unchanged", "%8.1f ms  peak %6.0f MB", ms(kSame), rss(kSame));
  waits.row("a text seen after it appears", "%8.1f ms  peak %6.0f MB  (target <= 1000 ms)",
            ms(kSeen), rss(kSeen));
  benchmark::Shutdown();
}
