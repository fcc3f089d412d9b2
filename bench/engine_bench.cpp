// Macro engine costs: a run from its start to the first op answered (target under 20 ms), and one
// bridge op round trip from script to a trivial op and back (target under 10 us).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "script_ops/dispatcher.h"
#include "engine/run.h"
#include "script_ops/op_args.h"

namespace qel {
namespace {

std::atomic<bool> g_pinged{false};

BridgeResult op_bench_ping(EngineContext&, const Json&) {
  g_pinged.store(true);
  return Json(nullptr);
}
// The answer of a pixel read of the largest patch (16384 pixels), without the screen: a light
// background with a dark band, as a game strip shows it.
BridgeResult op_bench_colors(EngineContext&, const Json& args) {
  const int n = int(number_or_zero(args, "n"));
  Json colors = Json::array();
  for (int i = 0; i < n; ++i)
    colors.push_back(i % 7 == 0 ? std::string("#535353") : std::string("#f7f7f7"));
  return Json{{"x", 0},
              {"y", 0},
              {"width", 128},
              {"height", n / 128},
              {"colors", std::move(colors)},
              {"captureTimeMs", 1.0}};
}
QEL_BRIDGE_OPS(bench_ops, {{"benchPing", op_bench_ping}, {"benchColors", op_bench_colors}});

AppStateHandle bench_state() {
  unsetenv("DISPLAY");  // no X server: the failsafe watcher reads nothing
  Settings s = default_settings();
  s.failsafeCorner = "off";
  return make_app_state(s, std::nullopt);
}

void wait_idle(const AppState& s) {
  while (s.running_flag.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void BM_RunStartToFirstOp(benchmark::State& st) {
  AppStateHandle state = bench_state();
  for (auto _ : st) {
    g_pinged.store(false);
    const auto t0 = std::chrono::steady_clock::now();
    if (!start_macro_run_plain(state, "bench.d.js", "qel.__bridge('benchPing', {});")) {
      st.SkipWithError("run refused");
      break;
    }
    while (!g_pinged.load()) std::this_thread::yield();
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    st.PauseTiming();
    wait_idle(*state);
    state->run_log.set({});
    st.ResumeTiming();
  }
}
BENCHMARK(BM_RunStartToFirstOp)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs `src`, which ends with qel.result(milliseconds per op), and reports that time for the
// iteration; false (with the reason) when the run gave no figure.
bool time_one(benchmark::State& st, AppStateHandle& state, const std::string& src) {
  if (!start_macro_run_plain(state, "bench.d.js", src)) {
    st.SkipWithError("run refused");
    return false;
  }
  wait_idle(*state);
  const Json per_op_ms = state->run_result.get();
  if (!per_op_ms.is_number()) {
    st.SkipWithError("no result");
    return false;
  }
  st.SetIterationTime(per_op_ms.get<double>() / 1000.0);
  state->run_log.set({});
  return true;
}

// offsetTrace is a real op that does nothing and writes no log line: what remains is the prelude's
// JSON.stringify, the native, the dispatcher and the answer's JSON.parse.
void BM_BridgeRoundTrip(benchmark::State& st) {
  AppStateHandle state = bench_state();
  const int n = 200000;
  for (auto _ : st) {
    const std::string src = "var t0 = __qel_now(); for (var i = 0; i < " + std::to_string(n) +
                            "; i++) qel.__bridge('offsetTrace', {ax: i, ay: 2});"
                            "qel.result((__qel_now() - t0) / " +
                            std::to_string(n) + ");";
    if (!time_one(st, state, src)) break;
  }
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

// A pixel answer's way into the script: 16384 colours answered by an op and walked once.
void BM_PixelAnswer16k(benchmark::State& st) {
  AppStateHandle state = bench_state();
  const int n = 300;
  for (auto _ : st) {
    const std::string src =
        "var t0 = __qel_now(), dark = 0; for (var i = 0; i < " + std::to_string(n) +
        "; i++) { var p = qel.__bridge('benchColors', {n: 16384}), c = p.colors;"
        " for (var k = 0; k < c.length; k++) if (c[k] !== '#f7f7f7') dark++; }"
        "qel.result((__qel_now() - t0) / " +
        std::to_string(n) + ");";
    if (!time_one(st, state, src)) break;
  }
}
BENCHMARK(BM_PixelAnswer16k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
