#include "failsafe/failsafe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

// Key and pointer states the test sets while the watcher polls them.
class FakeInputs : public FailsafeInputs {
 public:
  bool esc_down() override {
    ++polls;
    return esc.load();
  }
  std::optional<std::pair<double, double>> pointer() override {
    std::lock_guard lk(mu);
    return point;
  }
  void move(std::optional<std::pair<double, double>> p) {
    std::lock_guard lk(mu);
    point = p;
  }
  // Lets the watcher take at least two more looks.
  void settle() {
    const int start = polls.load();
    ASSERT_TRUE(wait_for([&] { return polls.load() >= start + 2; }));
  }
  static bool wait_for(const std::function<bool()>& done) {
    return test::wait_until(done, std::chrono::seconds(4));
  }
  bool esc_pressed_since_last() override { return tap.exchange(false); }
  std::atomic<bool> esc{false};
  std::atomic<bool> tap{false};  // a press the state reads never showed (down and up between polls)
  std::atomic<int> polls{0};
  std::mutex mu;
  std::optional<std::pair<double, double>> point = std::make_pair(500.0, 500.0);
};

struct FailsafeFixture : ::testing::Test {
  FailsafeFixture() {
    state->host = HostRoad([this](std::string_view method, const Json&) -> HostResult {
      if (method == "get_display_list") {
        return Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
      }
      if (method == "send_text") ++releases;
      return Json(nullptr);
    });
  }
  ~FailsafeFixture() override {
    state->running_flag.store(false);
    if (watcher.joinable()) watcher.join();
  }
  void start(const std::string& corner = "top-left") {
    state->settings.lock()->failsafeCorner = corner;
    state->running_flag.store(true);
    generation = advance_run_generation();
    watcher = std::thread([this] { failsafe_watch_with(state, generation, inputs); });
    const int before = inputs.polls.load();
    ASSERT_TRUE(FakeInputs::wait_for([&] { return inputs.polls.load() >= before + 2; }));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const LogEntry& e : state->run_log.get()) out.push_back(e.text + " [" + e.color + "]");
    return out;
  }

  AppStateHandle state = make_app_state(default_settings(), std::nullopt);
  FakeInputs inputs;
  std::thread watcher;
  uint64_t generation = 0;
  std::atomic<int> releases{0};
};

TEST_F(FailsafeFixture, EscPressAbortsTheRunOnceWithItsLineAndReleasesKeys) {
  start();
  inputs.esc.store(true);
  ASSERT_TRUE(FakeInputs::wait_for([&] { return state->stop_flag.load(); }));
  watcher.join();
  EXPECT_EQ(stop_reason(*state), "Esc pressed");
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{"FAILSAFE: Esc pressed — run aborted, held keys released [red]"}));
  EXPECT_EQ(releases.load(), 9);
}

TEST_F(FailsafeFixture, EscHeldAtTheStartOrRightAfterTheMacrosOwnEscDoesNotTrigger) {
  inputs.esc.store(true);  // already down when the run starts
  start();
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  inputs.esc.store(false);
  inputs.settle();
  state->last_key_input.set(std::chrono::steady_clock::now());  // the macro typed KEY_ESC
  inputs.esc.store(true);
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  // Held on past the grace window: still nothing; released and pressed again: it triggers.
  std::this_thread::sleep_for(std::chrono::milliseconds(kOwnEscGraceMs + 50));
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  inputs.esc.store(false);
  inputs.settle();
  inputs.esc.store(true);
  ASSERT_TRUE(FakeInputs::wait_for([&] { return state->stop_flag.load(); }));
  EXPECT_EQ(stop_reason(*state), "Esc pressed");
}

// A tap between two polls counts as a press; one right after the macro's own Esc does not, and a
// press before the run's start is forgotten.
TEST_F(FailsafeFixture, EscTapsBetweenPollsCountAsPresses) {
  inputs.tap.store(true);  // before the start
  start();
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  state->last_key_input.set(std::chrono::steady_clock::now());  // the macro typed KEY_ESC
  inputs.tap.store(true);
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(kOwnEscGraceMs + 50));
  inputs.tap.store(true);
  ASSERT_TRUE(FakeInputs::wait_for([&] { return state->stop_flag.load(); }));
  watcher.join();
  EXPECT_EQ(stop_reason(*state), "Esc pressed");
}

TEST_F(FailsafeFixture, CornerTriggersOnEntryWithinTwelvePoints) {
  struct Case {
    double x, y;
    bool triggers;
  } cases[] = {{13, 0, false}, {0, 13, false}, {12, 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    state->stop_flag.store(false);
    state->run_log.set({});
    inputs.move(std::make_pair(500.0, 500.0));
    start();
    inputs.move(std::make_pair(c.x, c.y));
    const int seen = inputs.polls.load();
    FakeInputs::wait_for(
        [&] { return state->stop_flag.load() || inputs.polls.load() >= seen + 4; });
    EXPECT_EQ(state->stop_flag.load(), c.triggers);
    // A watcher that triggered ends by itself, after its line and the key release: the stop flag
    // is raised first, so its line may not be written yet.
    if (state->stop_flag.load()) watcher.join();
    if (c.triggers) {
      EXPECT_EQ(stop_reason(*state), "mouse moved into the top-left corner");
      EXPECT_EQ(lines(), (std::vector<std::string>{
                             "FAILSAFE: mouse moved into the top-left corner — run aborted, held "
                             "keys released [red]"}));
    }
    state->running_flag.store(false);
    if (watcher.joinable()) watcher.join();
  }
}

TEST_F(FailsafeFixture, PointerRestingInTheCornerMustLeaveFirstAndOffDisarms) {
  inputs.move(std::make_pair(5.0, 7.0));
  start();
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  inputs.move(std::nullopt);  // a failed reading changes nothing
  inputs.settle();
  inputs.move(std::make_pair(5.0, 7.0));
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  inputs.move(std::make_pair(40.0, 7.0));
  inputs.settle();
  inputs.move(std::make_pair(5.0, 7.0));
  ASSERT_TRUE(FakeInputs::wait_for([&] { return state->stop_flag.load(); }));
  state->running_flag.store(false);
  watcher.join();

  state->stop_flag.store(false);
  inputs.move(std::make_pair(500.0, 500.0));
  start("off");
  inputs.move(std::make_pair(0.0, 0.0));
  inputs.settle();
  EXPECT_FALSE(state->stop_flag.load());
  inputs.esc.store(true);  // Esc still works
  ASSERT_TRUE(FakeInputs::wait_for([&] { return state->stop_flag.load(); }));
}

// A run that ends and a new one that starts within one poll: the old watcher must not stay on.
TEST_F(FailsafeFixture, WatcherEndsWithItsOwnRunEvenWhenTheNextRunIsAlreadyRunning) {
  start();
  (void)advance_run_generation();  // the next run started; `running` never read false
  watcher.join();                  // returns: the watcher saw its run end
  EXPECT_TRUE(state->run_log.get().empty());
  EXPECT_FALSE(state->stop_flag.load());
}

}  // namespace
}  // namespace qel
