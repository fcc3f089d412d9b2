// Both OCR engines on the rendered UI windows of bench/ocr_fixture/ui_windows.json (1280x720):
// time per image, and the share of drawn words read exactly at their place.
//
//   build with -DQEL_BUILD_BENCH=ON, run build/.../ocr_bench; the models come from
//   $QELVANE_OCR_MODELS or the folder scripts/ocr-models installed them into.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "ocr/ocr.h"
#include "ocr/test_text_image.h"

namespace qel::ocr {
namespace {

struct Window {
  std::vector<uint8_t> png;
  std::vector<testing::DrawnWord> words;
};

const std::vector<Window>& fixture() {
  static std::vector<Window> windows = [] {
    std::ifstream in(QEL_OCR_FIXTURE);
    Json doc = Json::parse(in);
    std::vector<Window> out;
    for (const auto& w : doc["windows"]) {
      testing::TextCanvas canvas(w["width"], w["height"], 0xffffff);
      for (const auto& item : w["items"]) {
        if (item["kind"] == "fill")
          canvas.fill_rect(item["x"], item["y"], item["w"], item["h"], item["color"]);
        else
          canvas.draw_text(item["x"], item["y"], item["text"], item["size"], item["color"], item["bold"]);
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

void run_engine(benchmark::State& state, const char* engine) {
  if (!std::getenv("QELVANE_OCR_MODELS")) setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  const auto& windows = fixture();
  std::vector<Json> params;
  for (const auto& w : windows) {
    Json p{{"content", base64_encode(w.png)}};
    if (engine) p["engine"] = engine;
    params.push_back(std::move(p));
  }
  // Accuracy once over the whole fixture (this also loads the engine outside the timing).
  size_t hits = 0, total = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    auto r = ocr_image_op(params[i]);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    hits += words_exact(*r, windows[i].words);
    total += windows[i].words.size();
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = ocr_image_op(params[i++ % params.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.counters["words"] = double(total);
  state.counters["exact_pct"] = 100.0 * double(hits) / double(total);
}

void BM_SystemEngine1280x720(benchmark::State& state) { run_engine(state, nullptr); }
void BM_LocalEngine1280x720(benchmark::State& state) { run_engine(state, "ocrs"); }
BENCHMARK(BM_SystemEngine1280x720)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_LocalEngine1280x720)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();

}  // namespace
}  // namespace qel::ocr

BENCHMARK_MAIN();
