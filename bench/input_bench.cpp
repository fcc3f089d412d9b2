// Typing throughput through send_key_sequence: characters per second delivered, in order and
// none lost, to a probe window on a private Xvfb. ASCII goes through the keymap; the other text
// goes through spare keycodes remapped on the fly.
#include <benchmark/benchmark.h>

#include <string>

#include "host/input.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace {

using namespace qel;

test::ProbeWindow* g_probe = nullptr;

std::string text_of(const std::vector<test::ProbeEvent>& ev) {
  std::string s;
  for (const auto& e : ev) {
    if (e.kind == test::ProbeEvent::kKeyPress) s += e.text;
  }
  return s;
}

void type_and_check(benchmark::State& st, const std::string& text, size_t chars) {
  for (auto _ : st) {
    g_probe->clear_events();
    auto r = send_key_sequence(text);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    if (!g_probe->wait_for([&](const auto& ev) { return text_of(ev).size() >= text.size(); })) {
      st.SkipWithError("characters were lost");
      return;
    }
    if (g_probe->typed_text() != text) {
      st.SkipWithError("characters arrived wrong or out of order");
      return;
    }
  }
  st.counters["chars_per_s"] =
      benchmark::Counter(double(chars) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_TypeAscii(benchmark::State& st) {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "The quick brown fox, 0123456789 ~!@#$%^&*()_+ ";
  text.resize(1000);
  type_and_check(st, text, 1000);
}

void BM_TypeForeign(benchmark::State& st) {
  const std::u32string pool = U"éèàçüöäßñøåæ€中文字😀жизньΩαβγ";
  std::u32string t;
  for (int i = 0; t.size() < 200; ++i) t += pool[(i * 7) % pool.size()];
  type_and_check(st, input::u32_to_utf8(t), t.size());
}

BENCHMARK(BM_TypeAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TypeForeign)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qel::test::TestDisplay display;
  qel::test::ProbeWindow probe({.x = 10, .y = 10, .width = 200, .height = 100});
  if (!probe.focus()) return 1;
  g_probe = &probe;
  (void)qel::send_key_sequence("${KEY_SHIFT}");  // the receiver loads its keymap
  probe.wait_for([](const auto& ev) { return ev.size() >= 2; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
