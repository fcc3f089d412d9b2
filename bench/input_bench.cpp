// Typing throughput and latency through send_key_sequence, on a private Xvfb under openbox.
//
// - Into the probe window: ASCII through the keymap, foreign text through spare keycodes.
// - Into real programs (a plain Xlib receiver with an input context and Xutf8LookupString, and
//   xterm): a 200-character text with 27 distinct characters outside the keymap, a 2,000-character
//   text with 72 distinct ones (a long foreign text: more distinct characters than two places per
//   spare keycode hold), and a single "é", measured from the request to the last character's
//   arrival, with `xdotool type --delay 0` typing the same into the same program in the same run.
//   "warm": the spare keycodes still hold the characters from the previous iteration; "cold":
//   each iteration waits (untimed) until they are emptied again.
// Each case counts the characters lost (missing or wrong, against the text sent).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "host/inject_input.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "tests/support/typing_receivers.h"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

test::ProbeWindow* g_probe = nullptr;
test::TypingReceiver* g_receivers[2] = {nullptr, nullptr};  // xlib, xterm
int g_empty_keycodes = 0;

struct Summary {
  double chars_per_s = 0;
  double ms = 0;
  double lost = 0;  // characters lost per iteration, mean
  size_t chars = 0;
};
std::map<std::string, Summary> g_summary;

int empty_keycodes() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  int empty = 0;
  for (int kc = 0; kc <= max_kc - min_kc; ++kc) {
    bool none = true;
    for (int i = 0; i < per; ++i) none = none && map[kc * per + i] == NoSymbol;
    empty += none;
  }
  XFree(map);
  XCloseDisplay(d);
  return empty;
}

// Characters of `want` that did not arrive in place: its length less the longest common
// subsequence with what arrived.
size_t lost_chars(const std::string& want, const std::string& got) {
  std::u32string a = input::utf8_to_u32(want), b = input::utf8_to_u32(got);
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return a.size() - prev[b.size()];
}

// `length` characters from `pool` (characters outside the keymap), every fourth an ASCII letter.
std::string foreign_text(const std::u32string& pool, size_t length) {
  const std::u32string ascii = U"thequickbrownfoxjumpsoverlazydog";
  std::u32string t;
  for (size_t i = 0, k = 0; t.size() < length; ++i) {
    t += i % 4 == 3 ? ascii[i % ascii.size()] : pool[(k++ * 7) % pool.size()];
  }
  return input::u32_to_utf8(t);
}

// 200 characters: 27 distinct ones outside the keymap.
std::string foreign_text() { return foreign_text(U"éèàçüöäßñøåæ€中文字😀жизньΩαβγł", 200); }

// 2,000 characters: 72 distinct ones outside the keymap, of Latin, Greek, Cyrillic, CJK, Hangul
// and the astral planes.
std::string long_foreign_text() {
  const std::u32string pool =
      U"éèàçüöäßñøåæ€ÀÉÎÕÜ½αβγδεζηθλμπσφωΩжизньЖЁЯшщъ中文字日本語한국어😀🚀🌍𝄞ąęłńśźżğışŭĉÿŵ";
  return foreign_text(pool, 2000);
}

void type_into_probe(benchmark::State& st, const std::string& text, size_t chars) {
  if (!g_probe->focus()) {
    st.SkipWithError("the probe window did not take the focus");
    return;
  }
  for (auto _ : st) {
    g_probe->clear_events();
    auto r = send_key_sequence(input::make_x11_synthesizer, text);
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

void BM_ProbeAscii(benchmark::State& st) {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "The quick brown fox, 0123456789 ~!@#$%^&*()_+ ";
  text.resize(1000);
  type_into_probe(st, text, 1000);
}

void BM_ProbeForeign(benchmark::State& st) {
  std::string text = foreign_text();
  type_into_probe(st, text, input::utf8_to_u32(text).size());
}

// Clicks into the receiver as a user would and waits until the window manager has focused it.
bool focus(test::TypingReceiver& rx) {
  int x = 0, y = 0;
  if (!rx.centre(x, y)) return false;
  std::vector<InputStep> click = {step::MouseMove{x, y}, step::ButtonDown{MouseButton::Left},
                                  step::ButtonUp{MouseButton::Left}};
  // The window manager may still be working through the mapping notifications of an earlier
  // xdotool run (it rebinds its keys on each, and xdotool remaps a keycode for every character)
  // and hold the pointer meanwhile: click again until it has caught up, and say how long it took.
  auto t0 = Clock::now();
  bool ok = false;
  while (!ok && Clock::now() - t0 < std::chrono::seconds(20)) {
    (void)inject_input(click, input::make_x11_synthesizer);
    ok = test::wait_until([&] { return test::active_window() == rx.window(); },
                          std::chrono::seconds(2));
  }
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok && waited > 1) {
    std::fprintf(stderr, "(the window manager took %.0f s to focus the %s)\n", waited, rx.name());
  }
  if (ok) return true;
  // After xdotool's 2,000-character text the window manager needs minutes: the X focus is given
  // to the receiver directly instead, which is all that typing needs.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XSetInputFocus(d, rx.window(), RevertToParent, CurrentTime);
  XSync(d, False);
  ok = test::wait_until([&] {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    return w == rx.window();
  });
  XCloseDisplay(d);
  std::fprintf(stderr,
               "(the window manager was still busy after %.0f s; the %s was focused directly)\n",
               waited, rx.name());
  return ok;
}

enum Tool { kProgram, kXdotool };
enum Start { kWarm, kCold };

// One case: `text` typed by the tool into receiver `which`, timed from the request to the arrival
// of the last character (or, when characters are lost, the last one that arrived).
void BM_Receiver(benchmark::State& st, std::string name, int which, Tool tool, Start start,
                 std::string text) {
  test::TypingReceiver& rx = *g_receivers[which];
  if (!focus(rx)) {
    st.SkipWithError("the receiver did not take the focus");
    return;
  }
  const size_t chars = input::utf8_to_u32(text).size();
  size_t lost = 0;
  double seconds = 0;
  // xdotool leaves its scratch keycodes mapped for a moment, and the program's are emptied after a
  // pause: the spares start empty for every xdotool run, and for the cold runs.
  const bool wait_empty = tool == kXdotool || start == kCold;
  for (auto _ : st) {
    if (wait_empty) test::wait_until([] { return empty_keycodes() == g_empty_keycodes; });
    const size_t before = rx.size();
    auto t0 = Clock::now();
    if (tool == kProgram) {
      auto r = send_key_sequence(input::make_x11_synthesizer, text);
      if (!r) {
        st.SkipWithError(r.error().c_str());
        return;
      }
    } else {
      pid_t pid = test::spawn({"xdotool", "type", "--delay", "0", text});
      if (pid < 0 || test::wait_exit(pid) != 0) {
        st.SkipWithError("xdotool failed (is the xdotool package installed?)");
        return;
      }
    }
    auto last = rx.wait_settled(before + text.size(), std::chrono::milliseconds(300),
                                std::chrono::seconds(30));
    double s = std::chrono::duration<double>(last - t0).count();
    st.SetIterationTime(s);
    seconds += s;
    lost += lost_chars(text, rx.text().substr(before));
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["chars_per_s"] = benchmark::Counter(chars * n / seconds);
  st.counters["ms"] = benchmark::Counter(seconds * 1000 / n);
  st.counters["lost"] = benchmark::Counter(lost / n);
  g_summary[name] = {chars * n / seconds, seconds * 1000 / n, lost / n, chars};
}

// The program's cases first: xdotool's leave the window manager busy for a long while, its long
// text for minutes, so that comes last.
void register_receiver_cases() {
  const char* names[2] = {"xlib", "xterm"};
  const std::string foreign = foreign_text();
  const std::string long_foreign = long_foreign_text();
  auto add = [&](int which, const std::string& name, Tool tool, Start start,
                 const std::string& text, int iterations) {
    const std::string full = std::string("BM_") + names[which] + "/" + name;
    benchmark::RegisterBenchmark(full.c_str(), BM_Receiver, full, which, tool, start, text)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  };
  for (int which = 0; which < 2; ++which) {
    add(which, "program/foreign200/warm", kProgram, kWarm, foreign, 20);
    add(which, "program/foreign200/cold", kProgram, kCold, foreign, 10);
    add(which, "program/foreign2000/warm", kProgram, kWarm, long_foreign, 10);
    add(which, "program/foreign2000/cold", kProgram, kCold, long_foreign, 5);
    add(which, "program/e/warm", kProgram, kWarm, "é", 20);
    add(which, "program/e/cold", kProgram, kCold, "é", 10);
  }
  for (int which = 0; which < 2; ++which) {
    add(which, "xdotool/foreign200", kXdotool, kCold, foreign, 3);
    add(which, "xdotool/e", kXdotool, kCold, "é", 3);
  }
  for (int which = 0; which < 2; ++which)
    add(which, "xdotool/foreign2000", kXdotool, kCold, long_foreign, 1);
}

BENCHMARK(BM_ProbeAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeForeign)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: the program's X connection outlives main.
  auto& display = qel::test::TestDisplay::shared({.window_manager = true});
  g_empty_keycodes = empty_keycodes();
  qel::test::ProbeWindow probe({.x = 10, .y = 10, .width = 200, .height = 100});
  qel::test::XimReceiver xlib(QEL_XIM_RECEIVER, 300, 100);
  qel::test::XtermReceiver xterm(display.home(), 300, 400);
  for (qel::test::TypingReceiver* rx : {static_cast<qel::test::TypingReceiver*>(&xlib),
                                        static_cast<qel::test::TypingReceiver*>(&xterm)}) {
    if (!qel::test::wait_until([&] { return rx->window() != 0; }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the %s did not come up\n", rx->name());
      return 1;
    }
  }
  g_probe = &probe;
  g_receivers[0] = &xlib;
  g_receivers[1] = &xterm;
  register_receiver_cases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nInto real programs, from the request to the last character's arrival (goals: "
      "foreign200 at least 1000 chars/s and foreign2000 at least 5000 chars/s, each with 0 "
      "lost; one \"é\" under 10 ms; xdotool typing the same in this run):\n");
  const qel::bench::TableRows rows(2, 40);
  for (const auto& [name, s] : g_summary) {
    rows.row(name, "%9.0f chars/s  %8.2f ms  lost %.1f of %zu", s.chars_per_s, s.ms, s.lost,
             s.chars);
  }
  return 0;
}
