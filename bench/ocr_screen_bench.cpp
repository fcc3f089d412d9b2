// Text recognition of whole 1920x1080 displays of real programs: Debian's xterm and the Mousepad
// editor on a dark desktop (openbox, private Xvfb), text typed into both through XTest. For each
// screenshot, in the same run: the words read exactly (inside the window they were typed into)
// and the seconds per screen of the system engine (first reading, and again on the unchanged
// screen), the local engine and the `tesseract` command on the same PNG; then the time from a
// line appearing in the terminal to wait_for_text seeing it.
//
//   scripts/bench runs it; alone: build-bench/host/ocr_screen_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "bench_report.h"
#include "peak_rss.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/test_desktop_scene.h"
#include "tests/support/test_display.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;
using testing::DesktopScene;

struct Screen {
  std::vector<uint8_t> png;
  fs::path file;
  std::vector<testing::SceneWindow> windows;  // with the lines typed so far
};

struct World {
  std::unique_ptr<DesktopScene> scene;
  std::vector<Screen> screens;
};

World& world() {
  static World* w = [] {
    auto* out = new World();
    qel::test::TestDisplay::shared({.width = 1920, .height = 1080, .window_manager = true});
    if (!std::getenv("QELVANE_OCR_MODELS"))
      setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    out->scene = std::make_unique<DesktopScene>();
    auto shoot = [&](const char* name) {
      auto png = encode_png(DesktopScene::screenshot(), std::nullopt);
      if (!png) throw std::runtime_error(png.error());
      fs::path file = fs::temp_directory_path() /
                      ("qel-ocr-screen-" + std::to_string(::getpid()) + "-" + name + ".png");
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      out->screens.push_back(Screen{std::move(*png), file, out->scene->windows()});
    };
    shoot("typed");
    // More text: a longer terminal session and a fuller editor page.
    for (const char* line : {"rsync -av src/ backup/ finished with 0 errors",
                             "Total transferred 18342 bytes at 912 bytes per second",
                             "next job starts at 17:45 on Monday"})
      out->scene->type_line("terminal", line);
    for (const char* line : {"Agenda items are listed below", "Review the open tickets first",
                             "Ask Maria about the travel budget"})
      out->scene->type_line("editor", line);
    shoot("fuller");
    return out;
  }();
  return *w;
}

// The `tesseract` command's TSV words as an OCR result (lines by block, paragraph and line).
Json read_tesseract_tsv(const std::string& tsv) {
  Json lines = Json::array();
  std::istringstream in(tsv);
  std::string row, key;
  std::getline(in, row);  // header
  while (std::getline(in, row)) {
    std::vector<std::string> f;
    std::stringstream cells(row);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    if (f.size() < 12 || f[0] != "5" || f[11].empty()) continue;
    std::string k = f[2] + "/" + f[3] + "/" + f[4];
    if (k != key || lines.empty()) lines.push_back(Json{{"text", ""}, {"words", Json::array()}});
    key = k;
    lines.back()["words"].push_back(Json{{"text", f[11]},
                                         {"rect",
                                          {{"x", std::stod(f[6])},
                                           {"y", std::stod(f[7])},
                                           {"width", std::stod(f[8])},
                                           {"height", std::stod(f[9])}}}});
  }
  return Json{{"lines", lines}};
}

Result<Json> tesseract_cli(const fs::path& png) {
  std::string cmd = "tesseract '" + png.string() + "' stdout tsv 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return error("popen tesseract failed");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return error("tesseract exited with status " + std::to_string(status));
  return read_tesseract_tsv(out);
}

void count_words(benchmark::State& state, const Json& result, const Screen& s, size_t& hits,
                 size_t& total) {
  (void)state;
  for (const auto& w : s.windows) {
    auto expected = testing::expected_words(w.lines);
    hits += testing::words_read(result, expected, w.rect);
    total += expected.size();
  }
}

enum class Reader { kSystemFirst, kSystemUnchanged, kLocalFirst, kLocalUnchanged, kTesseractCli };

void run_reader(benchmark::State& state, Reader reader) {
  World& w = world();
  const Screen& s = w.screens.at(size_t(state.range(0)));
  Json params{{"content", base64_encode(s.png)}};
  const bool local = reader == Reader::kLocalFirst || reader == Reader::kLocalUnchanged;
  if (local) params["engine"] = "ocrs";
  // Loads the local models; for the unchanged-screen rows, the screen has been read once before.
  if (reader != Reader::kTesseractCli) (void)ocr_image_op(params);
  size_t hits = 0, total = 0;
  bench::restart_peak_rss();
  for (auto _ : state) {
    if (reader == Reader::kSystemFirst || reader == Reader::kLocalFirst) {
      state.PauseTiming();
      forget_system_ocr_readings();
      forget_local_ocr_readings();
      state.ResumeTiming();
    }
    Result<Json> r = reader == Reader::kTesseractCli ? tesseract_cli(s.file) : ocr_image_op(params);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    hits = total = 0;
    count_words(state, *r, s, hits, total);
  }
  state.counters["words"] = double(total);
  state.counters["exact_pct"] = total ? 100.0 * double(hits) / double(total) : 0;
  // This process's peak over the readings; for the CLI, the largest child's (the CLI's own).
  state.counters["peak_rss_mb"] =
      reader == Reader::kTesseractCli ? bench::children_peak_rss_mb() : bench::peak_rss_mb();
}

void BM_System1920x1080First(benchmark::State& s) { run_reader(s, Reader::kSystemFirst); }
void BM_System1920x1080Unchanged(benchmark::State& s) { run_reader(s, Reader::kSystemUnchanged); }
void BM_Local1920x1080First(benchmark::State& s) { run_reader(s, Reader::kLocalFirst); }
void BM_Local1920x1080Unchanged(benchmark::State& s) { run_reader(s, Reader::kLocalUnchanged); }
void BM_TesseractCli1920x1080(benchmark::State& s) { run_reader(s, Reader::kTesseractCli); }
BENCHMARK(BM_System1920x1080First)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_System1920x1080Unchanged)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_Local1920x1080First)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_Local1920x1080Unchanged)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_TesseractCli1920x1080)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A wait for a text that is not there yet; the line is typed into the terminal; timed from the
// moment the keys are sent (the terminal draws at once) to the wait's answer.
void BM_TextAppearsToWaitSees(benchmark::State& state) {
  World& w = world();
  int n = 0;
  bench::restart_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    std::string word = "MARK-" + std::to_string(100 + n++);
    auto waiting = std::async(std::launch::async, [&] {
      return ocr_dispatch("wait_for_text", Json{{"text", word}, {"timeoutMs", 15000}});
    });
    // The wait is polling the screen without the word when it appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    state.ResumeTiming();
    w.scene->type_line("terminal", "job " + word + " done", /*wait_still=*/false);
    auto r = waiting.get();
    if (!r || !(*r)["found"].get<bool>()) {
      state.SkipWithError(r ? "not found" : r.error().c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = bench::peak_rss_mb();
}
BENCHMARK(BM_TextAppearsToWaitSees)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace qel::ocr

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qel::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  qel::bench::TableRows(0, 0).row(
      "text appearing in the terminal to wait_for_text seeing it:",
      "%.3f s (target <= 1.0 s), peak %.0f MB",
      reporter.ns("BM_TextAppearsToWaitSees/iterations:4/real_time") / 1e9,
      reporter.counter("BM_TextAppearsToWaitSees/iterations:4/real_time", "peak_rss_mb"));
  std::printf("\nper 1920x1080 screen of xterm and Mousepad on a dark desktop:\n");
  for (int s : {0, 1}) {
    const std::string a = "/" + std::to_string(s) + "/iterations:";
    reporter.ratio(("system first reading / tesseract CLI, screen " + std::to_string(s)).c_str(),
                   "BM_System1920x1080First" + a + "4/real_time",
                   "BM_TesseractCli1920x1080" + a + "2/real_time", "system <= 1.0 s");
    reporter.ratio(("local engine / tesseract CLI, screen " + std::to_string(s)).c_str(),
                   "BM_Local1920x1080First" + a + "4/real_time",
                   "BM_TesseractCli1920x1080" + a + "2/real_time", "local <= 2.0 s");
  }
  benchmark::Shutdown();
}
