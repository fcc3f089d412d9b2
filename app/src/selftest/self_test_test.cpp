#include "selftest/self_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "script_ops/host_call.h"
#include "config/private_home.h"

namespace qel {
namespace {

TEST(RegionReader, KeepsNumericRectanglesAndSkipsTheRest) {
  Json answer = Json::parse(
      R"({"regions":[{"x":10.7,"y":-3.5,"width":20,"height":8},{"x":1,"y":2},5,
                     {"x":1e30,"y":-1e30,"width":"3","height":4},
                     {"x":-7,"y":3,"width":4,"height":12}]})");
  auto rects = region_rects_of(HostResult(answer));
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (RegionRect{10, -3, 20, 8}));
  EXPECT_EQ(rects[1], (RegionRect{-7, 3, 4, 12}));

  EXPECT_TRUE(region_rects_of(HostResult(Json::parse(R"({"regions":[]})"))).empty());
  EXPECT_TRUE(region_rects_of(HostResult(Json::parse(R"({"found":true})"))).empty());
  EXPECT_TRUE(region_rects_of(HostResult(error("no display"))).empty());

  Json huge = Json::parse(R"([{"x":1e30,"y":-1e30,"width":1,"height":1}])");
  auto it = huge.cbegin();
  auto r = read_region_rects(it, huge.cend());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->y, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(read_region_rects(it, huge.cend()));
}

TEST(SampleStats, MedianIsTheUpperMiddleAndP90ClampsToTheLast) {
  struct Case {
    std::vector<double> in;
    double median, p90, max;
  } cases[] = {
      {{}, 0, 0, 0},
      {{7}, 7, 7, 7},
      {{4, 1}, 4, 4, 4},
      {{5, 1, 3}, 3, 5, 5},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 10, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, 10, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto st = sample_stats(c.in);
    EXPECT_EQ(st.median, c.median);
    EXPECT_EQ(st.p90, c.p90);
    EXPECT_EQ(st.max, c.max);
  }
}

TEST(SelfTestVerdict, FirstRuleThatAppliesWins) {
  const std::string drops =
      "input path drops key presses — fix the input grant/focus before trusting timing macros";
  const std::string delay =
      "screen updates have measurable delay: timing macros must account for !CAPTURE_LAG_MS and "
      "!CAPTURE_GAP_MS; these measurements do not identify the capture backend";
  const std::string live =
      "capture and input are near-live: timing macros can use their native leads";
  struct Case {
    const char* name;
    int dropped;
    double lag_p90, rate, scan;
    std::string text;
    bool near_live, also;
  } cases[] = {
      {"all fast", 0, 10, 60, 2, live, true, false},
      {"slow scan only", 0, 10, 60, 9, self_test_scan_text(9), false, false},
      {"slow scan and a drop", 1, 10, 60, 9, drops, false, true},
      {"lag p90 41", 0, 41, 60, 2, delay, false, false},
      {"lag p90 exactly 40", 0, 40, 60, 2, live, true, false},
      {"rate 49.9", 0, 0, 49.9, 2, delay, false, false},
      {"frozen capture", 0, 0, 0, 2, delay, false, false},
      {"frozen capture, six drops", 6, 0, 0, 8.5, drops, false, true},
      {"scan exactly 8", 0, 0, 60, 8, live, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = self_test_verdict(c.dropped, c.lag_p90, c.rate, c.scan);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.near_live, c.near_live);
    EXPECT_EQ(v.also_scan, c.also);
  }
  EXPECT_EQ(self_test_scan_text(9),
            "every screen read costs ~9 ms (a display frame, !SCAN_MS) — at most ~111 reads/s: a "
            "polling macro must read once per frame and combine its probes");
  EXPECT_NE(self_test_scan_text(0).find("at most ~1000 reads/s"), std::string::npos);
}

TEST(BeaconFrame, StepsWrapsStampsAndNotesArrowUpOncePerFrame) {
  SelfTestState st;
  st.beacon_colour = {1, 2, 3};
  st.status = "locating the beacon";
  Instant t{};
  std::vector<uint32_t> offsets;
  for (int i = 0; i < 101; ++i) offsets.push_back(step_beacon_frame(st, false, 1.5f, t).bar_offset);
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_EQ(offsets[1], 4u);
  EXPECT_EQ(offsets[99], 396u);
  EXPECT_EQ(offsets[100], 0u);
  EXPECT_EQ(st.pixels_per_point, 1.5f);
  EXPECT_FALSE(st.key_arrival);

  auto f = step_beacon_frame(st, true, 1.5f, t + std::chrono::milliseconds(5));
  EXPECT_TRUE(f.flip);
  EXPECT_EQ(f.colour, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(f.status, "locating the beacon");
  ASSERT_TRUE(st.key_arrival);
  EXPECT_EQ(*st.key_arrival, t + std::chrono::milliseconds(5));
  EXPECT_TRUE(step_beacon_frame(st, false, 1.5f, t).flip) << "a frame without ArrowUp keeps it";
  EXPECT_EQ(*st.key_arrival, t + std::chrono::milliseconds(5));

  SelfTestState trim;
  for (uint64_t i = 0; i < 400; ++i)
    step_beacon_frame(trim, false, 1, t + std::chrono::milliseconds(i));
  EXPECT_EQ(trim.frame_stamps.size(), 400u);
  step_beacon_frame(trim, false, 1, t + std::chrono::milliseconds(400));
  ASSERT_EQ(trim.frame_stamps.size(), 301u);
  EXPECT_EQ(trim.frame_stamps.front().at, t + std::chrono::milliseconds(100));
  EXPECT_EQ(trim.frame_counter, 401u);
}

class SelfTestRun : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    state_ = make_app_state(default_settings(), std::nullopt);
  }
  void TearDown() override { TempHome::TearDown(); }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : state_->run_log.get()) out.push_back(e.text);
    return out;
  }
  AppStateHandle state_;
};

TEST_F(SelfTestRun, PublishCopiesOnlyTheKeysTheResultHas) {
  state_->run_vars.lock()->insert_or_assign("!INPUT_LAG_MS", Json(99.0));
  publish_capture_metrics(
      *state_,
      Json{{"capture_fps", 60.0}, {"gap_p90_ms", nullptr}, {"stalls_gt50", 2}, {"verdict", "x"}});
  auto vars = state_->run_vars.get();
  EXPECT_EQ(vars.at("!CAPTURE_FPS"), Json(60.0));
  EXPECT_EQ(vars.at("!CAPTURE_GAP_MS"), Json(nullptr));
  EXPECT_EQ(vars.at("!CAPTURE_STALLS"), Json(2));
  EXPECT_EQ(vars.at("!INPUT_LAG_MS"), Json(99.0)) << "a missing key leaves its variable";
  EXPECT_FALSE(vars.count("!SCAN_MS"));
  publish_capture_metrics(*state_, Json::array({1, 2}));
  EXPECT_EQ(state_->run_vars.get().size(), vars.size());
}

TEST_F(SelfTestRun, SecondStartIsRefusedWithoutTouchingAnything) {
  state_->self_test.lock()->claimed = true;
  std::atomic<int> calls{0};
  state_->host = HostRoad([&](std::string_view, const Json&) -> HostResult {
    ++calls;
    return Json::object();
  });
  auto r = run_self_test(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "self-test already running");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(state_->run_log.get().empty());
}

// Every candidate colour already on screen: the fewest regions win, the earliest among equals;
// then no strip ever shows, so the measurement gives up after its attempts.
TEST_F(SelfTestRun, BeaconColourChoiceAndFailureWhenTheStripIsNeverSeen) {
  std::map<std::string, int> on_screen = {{"#00F078", 3}, {"#00C8FF", 2}, {"#FF2EA6", 5},
                                          {"#FFE600", 2}, {"#2E5BFF", 4}, {"#FF8A00", 9}};
  std::mutex mu;
  std::vector<Json> seen;
  state_->host = HostRoad([&](std::string_view method, const Json& p) -> HostResult {
    std::lock_guard lk(mu);
    seen.push_back(p);
    if (method != "wait_for_color_regions") return error("unexpected " + std::string(method));
    bool measuring = state_->self_test.lock()->measuring;
    Json regions = Json::array();
    if (!measuring) {
      for (int i = 0; i < on_screen[p["color"].get<std::string>()]; ++i) {
        regions.push_back({{"x", 10 * i}, {"y", 0}, {"width", 5}, {"height", 12}});
      }
    }
    return Json{{"regions", regions}};
  });
  state_->self_test.lock()->last_measurement = Json{{"old", true}};
  auto r = run_self_test(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the self-test bar and its fixed anchor are not uniquely visible — keep the full app "
            "strip visible");
  auto log = log_texts();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "self-test: beacon colour #00C8FF (2 look-alike regions on screen before "
                      "painting it)"),
            log.end());
  EXPECT_EQ(log.back(), "self-test failed: " + r.error());
  auto st = state_->self_test.get();
  EXPECT_FALSE(st.measuring);
  EXPECT_FALSE(st.claimed);
  EXPECT_TRUE(st.status.empty());
  EXPECT_FALSE(st.last_measurement) << "a failed run leaves no last result";
  EXPECT_EQ(st.beacon_colour, (std::array<uint8_t, 3>{0x00, 0xC8, 0xFF}));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "selftest.json"));
  EXPECT_TRUE(state_->run_vars.get().empty());
  // The colour scans use the documented parameters: one immediate scan of the default area.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], (Json{{"color", "#00F078"},
                           {"tolerance", 24},
                           {"minWidth", 4},
                           {"minHeight", 12},
                           {"timeoutMs", 0},
                           {"intervalMs", 15}}));
  // Six colour choices, then 20 attempts of two scans each.
  EXPECT_EQ(seen.size(), 6u + 40u);
}

// A window as a busy machine shows it: its frames come late and far apart, and each reaches the
// screen a while after it was painted. The fake host answers colour scans from the frame on screen
// at the time of the scan: the strip's bar and anchor at (100, 200), its echo block at the right.
class SlowWindow {
 public:
  struct Pace {
    std::chrono::milliseconds first_frame;  // from the start of measuring to the first frame
    std::chrono::milliseconds interval;     // between frames
    std::chrono::milliseconds on_screen;    // from painting a frame to the screen showing it
    bool visible = true;                    // false: painted, but never on screen (held back)
  };
  SlowWindow(AppState& s, Pace pace) : s_(s), pace_(pace), painter_([this] { paint(); }) {
    s_.host = HostRoad([this](std::string_view method, const Json& p) { return host(method, p); });
  }
  ~SlowWindow() {
    stop_ = true;
    painter_.join();
    s_.host = HostRoad();
  }
  int frames() const { return frames_; }

 private:
  struct Shown {
    uint32_t offset;
    bool flip;
    Instant at;  // when the screen shows it
  };
  void paint() {
    std::optional<Instant> since;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto st = s_.self_test.lock();
      if (!st->measuring) {
        since.reset();
        continue;
      }
      const Instant now = std::chrono::steady_clock::now();
      if (!since) since = now;
      if (now - *since < pace_.first_frame || (last_ && now - *last_ < pace_.interval)) continue;
      last_ = now;
      BeaconFrame f = step_beacon_frame(*st, arrow_.exchange(false), 1.0f, now);
      ++frames_;
      std::lock_guard lk(mu_);
      shown_.push_back({f.bar_offset, f.flip, now + pace_.on_screen});
      beacon_ = colour_hex(f.colour);
    }
  }
  HostResult host(std::string_view method, const Json& p) {
    if (method == "send_mouse_event") return Json::object();
    if (method == "send_text") {
      arrow_ = true;
      return Json::object();
    }
    if (method != "wait_for_color_regions") return error("unexpected " + std::string(method));
    // Read before the frames' lock: the painter takes the two the other way round.
    const bool measuring = s_.self_test.lock()->measuring;
    std::lock_guard lk(mu_);
    const Instant now = std::chrono::steady_clock::now();
    const Shown* on = nullptr;
    for (const Shown& f : shown_) {
      if (f.at <= now) on = &f;
    }
    Json regions = Json::array();
    const std::string colour = p["color"];
    auto add = [&](int64_t x, int64_t y, int64_t w, int64_t h) {
      if (w < p["minWidth"].get<int64_t>() || h < p["minHeight"].get<int64_t>()) return;
      if (p.contains("searchArea")) {
        const Json& a = p["searchArea"];
        if (x < a["x"].get<int64_t>() || y < a["y"].get<int64_t>() ||
            x + w > a["x"].get<int64_t>() + a["width"].get<int64_t>() ||
            y + h > a["y"].get<int64_t>() + a["height"].get<int64_t>()) {
          return;
        }
      }
      regions.push_back({{"x", x}, {"y", y}, {"width", w}, {"height", h}});
    };
    if (on && pace_.visible && measuring) {
      if (colour == beacon_) {
        add(100 + on->offset, 216, 8, 24);
        add(100, 248, 8, 8);
      }
      if (colour == (on->flip ? "#2ED2FF" : "#FF961E")) add(532, 216, 40, 24);
    }
    return Json{{"regions", regions}};
  }

  AppState& s_;
  Pace pace_;
  std::atomic<bool> stop_{false}, arrow_{false};
  std::atomic<int> frames_{0};
  std::optional<Instant> last_;
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::string beacon_;
  std::thread painter_;
};

// The first frame after the opening pause, then a frame every 120 ms (the bar stands still between
// the two scans of a look), each on screen 40 ms after it was painted: the measurement waits for
// the frames instead of giving up, and measures what such a window delivers.
TEST_F(SelfTestRun, MeasuresAWindowWhoseFramesComeLateAndFarApart) {
  struct Case {
    const char* name;
    SlowWindow::Pace pace;
  } cases[] = {
      {"first frame after 1.5 s",
       {std::chrono::milliseconds(1500), std::chrono::milliseconds(30),
        std::chrono::milliseconds(10)}},
      {"a frame every 120 ms",
       {std::chrono::milliseconds(0), std::chrono::milliseconds(120),
        std::chrono::milliseconds(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->run_log.lock()->clear();
    SlowWindow window(*state_, c.pace);
    state_->run_vars.lock()->erase("!CAPTURE_FPS");
    // A run deferred behind the self-test starts the moment the slot is free, and reads the
    // figures at once: they are published by then.
    std::atomic<bool> done{false}, released_unpublished{false};
    std::thread watch([&] {
      bool claimed = false;
      while (!done) {
        auto st = state_->self_test.get();
        if (st.claimed) claimed = true;
        if (claimed && !st.claimed && !st.measuring) {
          if (!state_->run_vars.get().count("!CAPTURE_FPS")) released_unpublished = true;
          break;
        }
      }
    });
    auto r = run_self_test(*state_);
    done = true;
    watch.join();
    EXPECT_FALSE(released_unpublished) << "the slot was free before !CAPTURE_FPS was published";
    ASSERT_TRUE(r) << r.error() << "\n" << ::testing::PrintToString(log_texts());
    EXPECT_EQ((*r)["dropped_keys"], 0);
    const double fps = (*r)["capture_fps"].get<double>();
    const double interval = static_cast<double>(c.pace.interval.count());
    EXPECT_GT(fps, 0.5 * 1000 / interval) << "the bar was seen moving with the frames";
    EXPECT_LE(fps, 1000 / interval + 1);
    EXPECT_GE((*r)["capture_lag_ms"].get<double>(), static_cast<double>(c.pace.on_screen.count()));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "selftest.json"));
  }
}

// A window that paints but never shows (a window manager holding it back): the first start looks
// a second time, says in the log what it saw, and fails as the measurement does; other starts
// look once. The claim is held across both rounds, so no run deferred behind it starts between.
TEST_F(SelfTestRun, AnUnseenBeaconIsLookedForOnceMoreWithTheReason) {
  for (int retries : {0, 1}) {
    SCOPED_TRACE(retries);
    state_->run_log.lock()->clear();
    SlowWindow window(*state_, {std::chrono::milliseconds(0), std::chrono::milliseconds(16),
                                std::chrono::milliseconds(0), false});
    std::atomic<bool> released_between{false}, done{false};
    // The claim is let go for good together with the failure's log line, under the same lock: a
    // claim seen free before that line is in the log was let go between the rounds. (Judged by
    // `done` instead, a watch woken as the run ends, which on a machine with no idle core preempts
    // the run's thread before it can set `done`, took the end for a release between.)
    auto ended = [&] {
      for (const auto& e : state_->run_log.get())
        if (e.text.rfind("self-test failed: ", 0) == 0) return true;
      return false;
    };
    std::thread watch([&] {
      bool measured = false;
      while (!done) {
        auto st = state_->self_test.get();
        if (st.measuring) measured = true;
        if (measured && !st.claimed && !ended()) released_between = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto r = run_self_test(*state_, retries);
    done = true;
    watch.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the self-test bar and its fixed anchor are not uniquely visible — keep the full app "
              "strip visible");
    auto log = log_texts();
    auto count = [&](const std::string& start) {
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count("self-test: beacon not found in "), 1 + retries)
        << ::testing::PrintToString(log);
    EXPECT_EQ(count("self-test: measuring once more"), retries);
    EXPECT_EQ(count("self-test failed: "), 1);
    EXPECT_EQ(log.back(), "self-test failed: " + r.error());
    for (const auto& l : log) {
      if (l.rfind("self-test: beacon not found in ", 0) == 0) {
        EXPECT_NE(l.find("20 looks saw no bar of the beacon colour"), std::string::npos) << l;
      }
    }
    EXPECT_GT(window.frames(), 0);
    EXPECT_FALSE(released_between) << "the claim was let go between the two rounds";
    EXPECT_FALSE(state_->self_test.get().claimed);
  }
}

}  // namespace
}  // namespace qel
