/*
 * Checks the settings watcher against real files in a private home, once as a running thread and
 * once step by step. The thread test changes settings.json and waits for the expected run log
 * line; the other calls settings_watch_step() directly, so it can also show when no reload
 * happens. The numbers rest on the default bridge port 50888, which puts the extension link on
 * 50889.
 */
#include "config/settings_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/private_home.h"
#include "shared/app_state.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsWatcher : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // This load also creates a missing keys.json, so stamps taken later in a test already include
    // that file.
    state_ = make_app_state(load_settings(), std::nullopt);
  }

  // Waits (bounded) until the run log holds a line with this text; answers the line.
  std::optional<LogEntry> wait_for_line(const std::string& text) {
    std::optional<LogEntry> line;
    test::wait_until(
        [&] {
          auto log = state_->run_log.lock();
          for (const auto& e : *log) {
            if (e.text == text) {
              line = e;
              break;
            }
          }
          return line.has_value();
        },
        10s);
    return line;
  }

  void set_port(uint64_t port) {
    ASSERT_TRUE(
        merge_settings_file(app_home() / "settings.json", Json{{"mcpBridgePort", port}}).ok());
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : state_->run_log.get()) out.push_back(e.text);
    return out;
  }

  AppStateHandle state_;
};

TEST_F(SettingsWatcher, ThreadPicksUpPortChangesAndSurvivesBrokenJson) {
  // Taken before the thread starts, so the change made by set_port() cannot slip into the
  // reference and be missed.
  SettingsFileStamps reference = settings_file_stamps();
  // At the end of the test the jthread requests a stop and joins; the token passed on wakes the
  // loop from its wait.
  std::jthread watcher([s = state_, reference](std::stop_token st) {
    settings_watch_loop(s, 100ms, st, reference);
  });

  set_port(50900);
  auto line = wait_for_line(
      "settings changed on disk: extension link port 50889 -> 50901 (bridge port + 1)");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->kind, "info");
  EXPECT_EQ(line->color, "");
  // The step logs first and swaps the settings afterwards, but holds the settings lock over both.
  EXPECT_EQ(settings_snapshot(*state_).mcpBridgePort, 50900);

  // JSON cut off in the middle: the load falls back to defaults, so the link port returns from
  // 50901 to 50889.
  write(app_home() / "settings.json", "{\"mcpBridgePort\": ");
  std::string warning;
  {
    // Reads the broken file the same way to obtain the parser's own message for the expected line.
    auto cur = read_json_file(app_home() / "settings.json");
    ASSERT_FALSE(cur.ok());
    warning = "settings: " + cur.error() + " \xE2\x80\x94 keeping defaults until it is fixed";
  }
  auto orange = wait_for_line(warning);
  ASSERT_TRUE(orange.has_value());
  EXPECT_EQ(orange->color, "orange");
  EXPECT_EQ(orange->kind, "info");
  ASSERT_TRUE(wait_for_line(
      "settings changed on disk: extension link port 50901 -> 50889 (bridge port + 1)"));
  EXPECT_EQ(settings_snapshot(*state_).mcpBridgePort, 50888);

  write(app_home() / "settings.json", R"({"mcpBridgePort": 50902})");
  EXPECT_TRUE(wait_for_line(
      "settings changed on disk: extension link port 50889 -> 50903 (bridge port + 1)"));
}

TEST_F(SettingsWatcher, StepReloadsOnlyOnChangesAndComparesLinkPorts) {
  SettingsFileStamps reference = settings_file_stamps();
  EXPECT_FALSE(settings_watch_step(*state_, reference));

  set_port(65535);
  EXPECT_TRUE(settings_watch_step(*state_, reference));
  EXPECT_EQ(settings_snapshot(*state_).mcpBridgePort, 65535);
  // The count is kept to show that the next two reloads add no line.
  size_t lines = log_texts().size();
  ASSERT_GE(lines, 1u);
  EXPECT_EQ(log_texts().back(),
            "settings changed on disk: extension link port 50889 -> 65535 (bridge port + 1)");

  set_port(65534);  // link port 65535 both times
  EXPECT_TRUE(settings_watch_step(*state_, reference));
  EXPECT_EQ(settings_snapshot(*state_).mcpBridgePort, 65534);
  EXPECT_EQ(log_texts().size(), lines);

  ASSERT_TRUE(
      merge_settings_file(app_home() / "settings.json", Json{{"storageMode", "zfile"}}).ok());
  EXPECT_TRUE(settings_watch_step(*state_, reference));
  EXPECT_EQ(settings_snapshot(*state_).storageMode, "zfile");
  EXPECT_EQ(log_texts().size(), lines);
  EXPECT_FALSE(settings_watch_step(*state_, reference));

  fs::remove(app_home() / "keys.json");  // a deleted file is a change; the load creates it again
  EXPECT_TRUE(settings_watch_step(*state_, reference));
  EXPECT_EQ(log_texts().back(), "settings: created " + (app_home() / "keys.json").string() +
                                    " with the free-tier placeholder");
}

}  // namespace
}  // namespace qel
