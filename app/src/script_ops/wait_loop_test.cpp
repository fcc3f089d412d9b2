#include "script_ops/wait_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"

namespace qel {
namespace {

// A scripted host on a played clock: each poll "takes" what `cost` says (by default its whole
// slice) and answers what `answer` says; every call, with the status text seen during it, is kept.
struct ScriptedHost {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<Json> calls;
  std::vector<std::string> status_seen;
  std::function<uint64_t(const Json&)> cost = [](const Json& p) {
    return p["timeoutMs"].get<uint64_t>();
  };
  std::function<HostResult(size_t)> answer = [](size_t) -> HostResult {
    return Json{{"found", false}};
  };
  AppStateHandle state = make_app_state(default_settings(), std::nullopt);

  ScriptedHost() {
    state->host = HostRoad([this](std::string_view, const Json& params) {
      calls.push_back(params);
      status_seen.push_back(state->status_text.get());
      now += std::chrono::milliseconds(cost(params));
      return answer(calls.size() - 1);
    });
  }

  HostResult wait(const WaitInstance& w, Json params, uint64_t timeout_ms) {
    return wait_for_condition(w, *state, "color #ff0000", std::move(params), timeout_ms,
                              [this] { return now; });
  }
  std::vector<uint64_t> slices() const {
    std::vector<uint64_t> out;
    for (const Json& c : calls) out.push_back(c["timeoutMs"].get<uint64_t>());
    return out;
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->run_log.get()) out.push_back(e.text);
    return out;
  }
};

TEST(WaitLoop, ColourWaitOfOnePointTwoSecondsPollsInSlicesOf500_500_200) {
  ScriptedHost host;
  HostResult r =
      host.wait(kColorRegionsWait, Json{{"color", "#ff0000"}, {"timeoutMs", 1200}}, 1200);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(host.slices(), (std::vector<uint64_t>{500, 500, 200}));
  EXPECT_EQ((*r)["found"], false);
  EXPECT_EQ((*r)["elapsedMs"], 1200u);
  // The total is rounded up to whole seconds; the wait line is written once.
  EXPECT_EQ(host.status_seen, (std::vector<std::string>{"waiting 0/2 s for color #ff0000",
                                                        "waiting 0/2 s for color #ff0000",
                                                        "waiting 1/2 s for color #ff0000"}));
  EXPECT_EQ(host.log_texts(), (std::vector<std::string>{"waiting for color #ff0000 (up to 2 s)"}));
  EXPECT_EQ(host.state->status_text.get(), "");
}

TEST(WaitLoop, TimeoutZeroMakesOneCallWithoutStatusOrWaitLine) {
  ScriptedHost host;
  HostResult r = host.wait(kColorRegionsWait, Json{{"color", "#ff0000"}}, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(host.slices(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(host.status_seen, (std::vector<std::string>{""}));
  EXPECT_TRUE(host.log_texts().empty());
  EXPECT_TRUE(r->contains("elapsedMs"));
}

TEST(WaitLoop, StopBetweenSlicesEndsWithTheStopErrorAfterThePollInFlight) {
  ScriptedHost host;
  host.answer = [&](size_t) -> HostResult {
    host.state->stop_flag.store(true);
    return Json{{"found", false}};
  };
  HostResult r = host.wait(kImageWait, Json::object(), 10000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kStopError);
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.state->status_text.get(), "");
}

TEST(WaitLoop, StopAlreadySetMakesNoHostCall) {
  ScriptedHost host;
  host.state->stop_flag.store(true);
  HostResult r = host.wait(kTextWait, Json::object(), 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kStopError);
  EXPECT_TRUE(host.calls.empty());
}

TEST(WaitLoop, SuccessEndsAtOnceAndOnlyJsonTrueCounts) {
  struct Case {
    const char* name;
    WaitInstance wait;
    Json answer;
    size_t expected_calls;  // of a 3 s wait whose polls answer early
  } cases[] = {
      {"found true", kColorRegionsWait, Json{{"found", true}}, 1},
      {"found 1 is no success", kColorRegionsWait, Json{{"found", 1}}, 6},
      {"found text is no success", kTextWait, Json{{"found", "true"}}, 3},
      {"stilled true", kStillWait, Json{{"changed", false}, {"stilled", true}}, 1},
      {"changed true", kStillWait, Json{{"changed", true}}, 1},
      {"not an object", kImageWait, Json::array({true}), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.answer = [&](size_t) -> HostResult { return c.answer; };
    HostResult r = host.wait(c.wait, Json{{"intervalMs", 20}}, 3000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(host.calls.size(), c.expected_calls);
  }
}

TEST(WaitLoop, EarlyUnsuccessfulAnswerIsFollowedAtOnceAndTextWaitFitsOneSlice) {
  ScriptedHost host;
  host.cost = [](const Json&) { return 0; };  // the host answers at once, without success
  int polls = 0;
  host.answer = [&](size_t) -> HostResult {
    if (++polls == 3) host.now += std::chrono::milliseconds(2000);
    return Json{{"found", false}};
  };
  HostResult r = host.wait(kTextWait, Json::object(), 2000);
  ASSERT_TRUE(r.ok());
  // The third poll overran the whole time: no fourth call (a slice of 0 would be a whole search
  // started after the deadline); its answer is the wait's.
  EXPECT_EQ(host.slices(), (std::vector<uint64_t>{1200, 1200, 1200}));
  EXPECT_EQ((*r)["elapsedMs"], 2000u);

  ScriptedHost one;
  ASSERT_TRUE(one.wait(kTextWait, Json::object(), 1000).ok());
  EXPECT_EQ(one.slices(), (std::vector<uint64_t>{1000}));
  EXPECT_TRUE(one.log_texts().empty());
}

// A text reading can outlast a slice: every call carries the whole time left as `deadlineMs`, the
// other waits none.
TEST(WaitLoop, TextWaitSendsTheTimeLeftAsTheReadingDeadline) {
  ScriptedHost host;
  host.cost = [](const Json& p) { return p["timeoutMs"].get<uint64_t>() / 2 + 300; };
  ASSERT_TRUE(host.wait(kTextWait, Json::object(), 3000).ok());
  std::vector<uint64_t> deadlines;
  for (const Json& c : host.calls) deadlines.push_back(c["deadlineMs"].get<uint64_t>());
  // Calls at 0, 900 and 1800 ms (the last, as 1800 + 1200 reaches 3000).
  EXPECT_EQ(host.slices(), (std::vector<uint64_t>{1200, 1200, 1200}));
  EXPECT_EQ(deadlines, (std::vector<uint64_t>{3000, 2100, 1200}));

  ScriptedHost colour;
  ASSERT_TRUE(colour.wait(kColorRegionsWait, Json::object(), 1000).ok());
  for (const Json& c : colour.calls) EXPECT_FALSE(c.contains("deadlineMs")) << c.dump();
}

TEST(WaitLoop, HostErrorIsPassedOnUnchanged) {
  ScriptedHost host;
  host.answer = [](size_t) -> HostResult { return error("capture_failed: XGetImage: BadMatch"); };
  HostResult r = host.wait(kColorRegionsWait, Json::object(), 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "capture_failed: XGetImage: BadMatch");
  EXPECT_EQ(host.state->status_text.get(), "");
}

// The host restarts its still clock at every call: a slice shorter than stillMs could never see
// the area hold still for stillMs.
TEST(WaitLoop, MotionSliceHoldsStillTimePlusTwoIntervals) {
  EXPECT_EQ(wait_slice_cap(kStillWait, Json{{"stillMs", 1500}, {"intervalMs", 100}}), 1700u);
  EXPECT_EQ(wait_slice_cap(kStillWait, Json{{"stillMs", 300}, {"intervalMs", 20}}), 1500u);
  EXPECT_EQ(wait_slice_cap(kStillWait, Json{{"intervalMs", 20}}), 1500u);  // host default 800
  EXPECT_EQ(wait_slice_cap(kStillWait, Json{{"stillMs", 99999}, {"intervalMs", 20}}), 30040u);
  EXPECT_EQ(wait_slice_cap(kImageWait, Json{{"stillMs", 5000}}), 800u);

  ScriptedHost host;
  host.answer = [&](size_t) -> HostResult {
    // Still only when one call lasts the whole still time.
    const bool long_enough = host.calls.back()["timeoutMs"].get<uint64_t>() >= 2500;
    return Json{{"changed", false}, {"stilled", long_enough}};
  };
  HostResult r = host.wait(kStillWait, Json{{"stillMs", 2500}, {"intervalMs", 20}}, 6000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["stilled"], true);
  EXPECT_EQ(host.slices(), (std::vector<uint64_t>{2540}));
}

}  // namespace
}  // namespace qel
