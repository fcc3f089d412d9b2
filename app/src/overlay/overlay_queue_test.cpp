// The application's overlay requests: what is queued, what is dropped, and the "overlay" thread's
// order, drop and logging rules, driven with a fake clock and a fake host.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "overlay/overlay_queue.h"
#include "overlay/overlay_requests.h"
#include "config/user_settings.h"
#include "shared/app_state.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_fake_ms{1'000'000};
Clock::time_point fake_now() {
  return Clock::time_point(std::chrono::milliseconds(g_fake_ms.load()));
}

// The process-wide sender slot, filled once for this test binary; the test reads the queue itself.
OverlayReceiver& queue() {
  static OverlayReceiver* receiver = [] {
    auto [sender, r] = make_overlay_queue();
    set_overlay_sender(std::move(sender));
    return new OverlayReceiver(std::move(r));
  }();
  return *receiver;
}

// Takes every queued request off, as the "overlay" thread would (pending count included).
std::vector<OverlayRequest> drain() {
  std::vector<OverlayRequest> out;
  while (auto r = queue().try_receive()) {
    pending_overlay_requests().fetch_sub(1);
    out.push_back(std::move(*r));
  }
  return out;
}

// What the queue sends until it has sent `n` requests (or five seconds have passed).
std::vector<OverlayRequest> drain_at_least(size_t n) {
  std::vector<OverlayRequest> got;
  test::wait_until([&] {
    auto more = drain();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= n;
  });
  return got;
}

std::vector<std::string> methods(const std::vector<OverlayRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method);
  return out;
}

class OverlayRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QEL_OVERLAY_CAPTURE_VISIBLE");
    queue();
    set_overlay_clock(fake_now);
    g_fake_ms += 10'000;  // past every memo and throttle of an earlier test
    overlay_hide_all();
    drain();
  }
  void TearDown() override {
    set_overlay_clock(nullptr);
    unsetenv("QEL_OVERLAY_CAPTURE_VISIBLE");
  }
  static void advance(int64_t ms) { g_fake_ms += ms; }
};

TEST_F(OverlayRequests, CaptureVisibleOnlyForTheExactValueOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool marked;
  } cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"01", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("QEL_OVERLAY_CAPTURE_VISIBLE", c.value, 1);
    } else {
      unsetenv("QEL_OVERLAY_CAPTURE_VISIBLE");
    }
    send_overlay_request("show_banner", Json{{"text", "x"}, {"captureVisible", false}});
    send_overlay_request("hide_banner", Json::object());
    auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
      if (c.marked) {
        EXPECT_EQ(r.params.at("captureVisible"), true) << r.method;
      } else {
        EXPECT_NE(r.params.value("captureVisible", false), true) << r.method;
      }
    }
  }
}

TEST_F(OverlayRequests, SearchAreaMemoHoldsTheSameAreaFor1800Ms) {
  const Json area{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}};
  const Json other{{"x", 11}, {"y", 20}, {"width", 30}, {"height", 40}};
  overlay_show_search_area(area);
  advance(1000);
  overlay_show_search_area(area);  // held back
  overlay_show_search_area(other);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params,
            (Json{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}, {"durationMs", 2500}}));
  EXPECT_EQ(sent[1].params.at("x"), 11);

  advance(1800);
  overlay_show_search_area(other);  // exactly 1800 ms: still held back
  EXPECT_TRUE(drain().empty());
  advance(1);
  overlay_show_search_area(other);
  EXPECT_EQ(drain().size(), 1u);

  overlay_hide_all();
  drain();
  overlay_show_search_area(other);  // the hide cleared the memo
  EXPECT_EQ(methods(drain()), std::vector<std::string>{"show_search_area"});

  Json own_duration = area;
  own_duration["durationMs"] = 99;
  advance(150);  // another area moves the frame no sooner
  overlay_show_search_area(own_duration);
  EXPECT_EQ(drain().at(0).params.at("durationMs"), 2500);
}

// Two areas read in turn every display frame: the frame moves between them at most every 150 ms,
// and an area held back is shown at the first call after that.
TEST_F(OverlayRequests, SearchAreaFrameMovesAtMostEvery150Ms) {
  const Json a{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}};
  const Json b{{"x", 10}, {"y", 20}, {"width", 90}, {"height", 40}};
  const struct {
    int at_ms;
    const Json* area;
    bool sent;
  } steps[] = {{0, &a, true},    {8, &b, false},   {16, &a, false},  {149, &b, false},
               {150, &b, true},  {158, &a, false}, {299, &a, false}, {300, &a, true},
               {316, &b, false}, {450, &b, true},  {2251, &b, true}};
  int now = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at_ms) + " ms");
    advance(s.at_ms - now);
    now = s.at_ms;
    overlay_show_search_area(*s.area);
    auto sent = drain();
    ASSERT_EQ(sent.size(), s.sent ? 1u : 0u);
    if (s.sent) {
      EXPECT_EQ(sent[0].params.at("width"), s.area->at("width"));
    }
  }
}

TEST_F(OverlayRequests, MatchMarksKeepSixWithTheFirstStrongerAndAreThrottled) {
  std::vector<OverlayAreaF> ten(10, OverlayAreaF{1, 2, 3, 4});
  ten[0].x = std::nan("");
  overlay_show_match_marks(ten, "#00ff00", 1200);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  const Json& marks = sent[0].params.at("marks");
  ASSERT_EQ(marks.size(), 6u);
  EXPECT_EQ(marks[0], (Json{{"x", nullptr},
                            {"y", 2.0},
                            {"width", 3.0},
                            {"height", 4.0},
                            {"thickness", 3},
                            {"alpha", 230}}));
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(marks[i].at("thickness"), 2);
    EXPECT_EQ(marks[i].at("alpha"), 140);
  }
  EXPECT_EQ(sent[0].params.at("color"), "#00ff00");
  EXPECT_EQ(sent[0].params.at("durationMs"), 1200u);

  advance(100);
  overlay_show_match_marks({OverlayAreaF{1, 1, 1, 1}}, "#ff0000", 100);
  EXPECT_TRUE(drain().empty());
  overlay_show_match_marks({}, "#ff0000", 100);  // empty: nothing, and no new delay
  advance(50);                                   // 150 ms after the accepted call
  overlay_show_match_marks({OverlayAreaF{1, 1, 1, 1}}, "#ff0000", 100);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(OverlayRequests, ALongQueueDropsFramesMarksAndCuesButNotTheRest) {
  for (int i = 0; i < 6; ++i) send_overlay_request("show_banner", Json{{"text", "x"}});
  ASSERT_EQ(pending_overlay_requests().load(), 6u);
  overlay_show_search_area(Json{{"x", 1}, {"y", 1}, {"width", 5}, {"height", 5}});
  overlay_show_match_marks({OverlayAreaF{1, 1, 1, 1}}, "#ff0000", 100);
  overlay_show_input_cue(3.5, std::numeric_limits<double>::infinity(), "click", "#ff6a00");
  overlay_show_display_border();
  overlay_show_corner_marker("bottom-left");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[6].method, "show_display_border");
  EXPECT_EQ(sent[6].params, (Json{{"label", "Qelvane for Desktop"}}));
  EXPECT_EQ(sent[7].params, (Json{{"corner", "bottom-left"}}));

  // With a short queue the cue goes out, a non-finite coordinate as null.
  overlay_show_input_cue(3.5, std::numeric_limits<double>::infinity(), "click", "#ff6a00");
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params,
            (Json{{"x", 3.5}, {"y", nullptr}, {"kind", "click"}, {"color", "#ff6a00"}}));
}

TEST_F(OverlayRequests, BannerTimerHidesOnlyTheLatestBanner) {
  banner_hide_timer(0, banner_generation().load() + 5);  // not the latest: nothing
  EXPECT_TRUE(drain().empty());
  banner_hide_timer(0, banner_generation().load());
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "hide_banner");
  EXPECT_EQ(sent[0].params, Json::object());

  // A banner with an empty text still counts; its own timer hides it.
  const uint64_t before = banner_generation().load();
  overlay_show_banner("", 0);
  EXPECT_EQ(banner_generation().load(), before + 1);
  const std::vector<OverlayRequest> got = drain_at_least(2);
  EXPECT_EQ(methods(got), (std::vector<std::string>{"show_banner", "hide_banner"}));
  EXPECT_EQ(got[0].params, (Json{{"text", ""}}));
}

size_t threads_now() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += e.is_directory();
  return n;
}

// A macro that shows banners in a loop (each for a minute) starts no thread per banner and keeps
// no more of a long text than one line shows; the latest banner still hides at its own time.
TEST_F(OverlayRequests, ALoopOfBannersHoldsNoThreadEachAndLongTextsAreCut) {
  overlay_show_banner("warm", 0);  // the timer thread exists from here on
  const size_t warm = drain_at_least(2).size();
  ASSERT_EQ(warm, 2u);  // its show and its hide
  const size_t before = threads_now();
  struct Case {
    const char* what;
    std::string text;
    size_t sent_bytes;
  } cases[] = {
      {"short", "Saving", 6},
      {"1 MiB of x", std::string(1 << 20, 'x'), kMaxBannerTextBytes},
      {"accented letters across the cut",
       [] {
         std::string s = "x";
         while (s.size() < 10000) s += "\xC3\xA9";
         return s;
       }(),
       kMaxBannerTextBytes - 1},  // the two-byte letter at the cut stays whole or goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    overlay_show_banner(c.text, 60000);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params["text"].get<std::string>().size(), c.sent_bytes);
  }
  for (int i = 0; i < 2000; ++i) overlay_show_banner("step " + std::to_string(i), 60000);
  EXPECT_LE(threads_now(), before + 1);
  EXPECT_EQ(drain().size(), 2000u);
  // The latest banner's short time wins over the minute of the ones before it.
  overlay_show_banner("last", 50);
  const std::vector<OverlayRequest> got = drain_at_least(2);
  EXPECT_EQ(methods(got), (std::vector<std::string>{"show_banner", "hide_banner"}));
}

// The worker on a queue of its own, with the requests of the global queue moved over.
struct WorkerRun {
  std::vector<std::string> dispatched;
  std::vector<std::string> lines;
};

WorkerRun run_worker(std::vector<OverlayRequest> requests, bool fail,
                     std::vector<int64_t> failure_times_ms = {}) {
  WorkerRun run;
  auto [sender, receiver] = make_overlay_queue();
  for (auto& r : requests) {
    pending_overlay_requests().fetch_add(1);
    sender.send(std::move(r));
  }
  { OverlaySender gone = std::move(sender); }
  size_t clock_index = 0;
  OverlayWorkerHooks hooks;
  hooks.dispatch = [&](std::string_view method, const Json&) -> HostResult {
    run.dispatched.emplace_back(method);
    if (fail) return error("border_failed: worker did not ack");
    return Json(true);
  };
  hooks.log = [&]() -> OverlayLogSink {
    return [&](std::string_view kind, std::string_view text, std::string_view colour) {
      run.lines.push_back(std::string(kind) + "|" + std::string(text) + "|" + std::string(colour));
    };
  };
  hooks.now = [&] {
    const int64_t ms = clock_index < failure_times_ms.size() ? failure_times_ms[clock_index++] : 0;
    return Clock::time_point(std::chrono::milliseconds(ms));
  };
  run_overlay_worker_with(std::move(receiver), hooks);
  return run;
}

TEST_F(OverlayRequests, DrawsQueuedBeforeAHideAllAreDroppedAndCountedOnce) {
  send_overlay_request("show_banner", Json{{"text", "late"}});
  send_overlay_request("show_match_marks", Json::object());
  send_overlay_request("show_input_cue", Json::object());
  overlay_hide_all();
  send_overlay_request("show_display_border", Json::object());
  const WorkerRun run = run_worker(drain(), false);
  EXPECT_EQ(run.dispatched, (std::vector<std::string>{"hide_display_border", "hide_banner",
                                                      "show_display_border"}));
  EXPECT_EQ(run.lines,
            std::vector<std::string>{"info|overlay: 3 queued draw request(s) dropped at hide|"});
  EXPECT_EQ(pending_overlay_requests().load(), 0u);

  // Drops with no hide behind them wait for the next hide.
  send_overlay_request("show_banner", Json::object());
  overlay_hide_all();
  auto first = drain();
  first.pop_back();
  first.pop_back();  // keep only the stale draw
  send_overlay_request("show_banner", Json::object());
  overlay_hide_all();
  auto second = drain();
  first.insert(first.end(), second.begin(), second.end());
  const WorkerRun later = run_worker(std::move(first), false);
  EXPECT_EQ(later.lines,
            std::vector<std::string>{"info|overlay: 2 queued draw request(s) dropped at hide|"});
}

TEST_F(OverlayRequests, FailuresAreLoggedAtMostOncePerFiveSeconds) {
  struct Case {
    std::vector<int64_t> times;
    size_t lines;
  } cases[] = {
      {{0, 3000, 6000}, 2}, {{0, 4900, 5500}, 2}, {{0, 4999, 4999}, 1}, {{10000, 9000, 16000}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.times));
    std::vector<OverlayRequest> requests;
    for (size_t i = 0; i < c.times.size(); ++i) {
      requests.push_back({"show_banner", Json::object(), overlay_draw_generation().load()});
    }
    const WorkerRun run = run_worker(std::move(requests), true, c.times);
    ASSERT_EQ(run.lines.size(), c.lines);
    EXPECT_EQ(run.lines[0],
              "error|overlay: show_banner failed: border_failed: worker did not ack|red");
  }
}

TEST_F(OverlayRequests, OverlayTestHidesEverythingAndSaysSoAfterItsPause) {
  set_overlay_clock(nullptr);
  AppStateHandle state = make_app_state(default_settings(), std::nullopt);
  std::thread(overlay_test_thread, state).detach();
  std::vector<OverlayRequest> got;
  bool done = false;
  test::wait_until(
      [&] {
        auto more = drain();
        got.insert(got.end(), more.begin(), more.end());
        for (const LogEntry& e : state->run_log.get()) done = done || e.text == "overlay test done";
        return done;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(done);
  auto more = drain();
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(methods(got), (std::vector<std::string>{"hide_display_border", "hide_banner"}));
}

TEST(OverlayQueue, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_overlay_queue();
  { OverlayReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(OverlayRequest{"hide_banner", Json::object(), 0}));
}

}  // namespace
}  // namespace qel
