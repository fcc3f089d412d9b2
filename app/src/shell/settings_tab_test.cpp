/*
 * Drives the settings form the way a user does: a test puts text and switches into a MainWindow,
 * calls save_settings_form, and compares the status text, the shared state and settings.json on
 * disk. The port is the one input seen here to refuse a save, so its parsing is tested alone and
 * then against what loading accepts. The last two tests cover the click targets published as a run
 * variable and the overlay requests sent through the queue.
 */
#include "shell/settings_tab.h"

#include <gtest/gtest.h>

#include "config/user_settings.h"
#include "config/private_home.h"
#include "host/settings.h"
#include "overlay/overlay_queue.h"
#include "overlay/overlay_requests.h"
#include "tests/support/test_display.h"

#include <chrono>
#include <thread>

namespace qel::shell {
namespace {

// Blanks around the number and a single leading plus are dropped, and leading zeros stay decimal,
// so "00080" is 80. A value past uint16_t is refused rather than wrapped: 65536 gives no port, not
// 0. Zero itself parses here, although the save message asks for a port from 1.
TEST(PortText, ReadsDigitsWithOptionalPlusAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"50999", 50999},         {"  50999\t", 50999},
      {"+50999", 50999},        {"0", 0},
      {"65535", 65535},         {"00080", 80},
      {"", std::nullopt},       {"   ", std::nullopt},
      {"abc", std::nullopt},    {"-1", std::nullopt},
      {"65536", std::nullopt},  {"+", std::nullopt},
      {"++1", std::nullopt},    {"50 999", std::nullopt},
      {"999999", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the empty and all-blank inputs visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parse_port_text(c.text), c.port);
  }
}

// Each test gets default settings in a state without a log file. The port and corner texts start
// at values a save accepts, so a test can change one field without another field causing a
// refusal.
class SettingsForm : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    w_.state = make_app_state(default_settings(), std::nullopt);
    w_.port_text = "50888";
    w_.failsafe_corner_text = "top-left";
  }
  MainWindow w_;
};

TEST_F(SettingsForm, SaveWritesTheFormCopiesAndRefusesAnUnreadablePort) {
  w_.port_text = " +50999 ";
  // The blanks at both ends go, while the one inside the folder name has to survive.
  w_.macro_dir_text = "  /tmp/my macros  ";
  w_.failsafe_corner_text = "off";
  w_.mcp_enabled = false;
  save_settings_form(w_);
  EXPECT_EQ(w_.save_status_text, "Saved");
  Settings s = w_.state->settings.get();
  EXPECT_EQ(s.mcpBridgePort, 50999);
  EXPECT_EQ(s.macroDir, "/tmp/my macros");
  EXPECT_EQ(s.failsafeCorner, "off");
  EXPECT_FALSE(s.mcpBridgeEnabled);
  // The state was checked from a copy of the settings in memory; reading the file back shows that
  // the save reached the disk as well.
  auto file = read_json_file(settings_json_path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)["mcpBridgePort"], 50999);

  for (const char* bad : {"", "port", "-5", "70000"}) {
    SCOPED_TRACE(bad);
    w_.port_text = bad;
    // Changes a second, harmless field alongside the bad port. The old folder must remain
    // afterwards, which shows that a refused port stops the whole save and not just its own field.
    w_.macro_dir_text = "";
    save_settings_form(w_);
    EXPECT_EQ(w_.save_status_text, "Save failed: the bridge port must be a number from 1 to 65535");
    EXPECT_EQ(w_.port_text, bad) << "the field keeps what was typed";
    EXPECT_EQ(w_.state->settings.get().mcpBridgePort, 50999) << "nothing is saved";
    EXPECT_EQ(w_.state->settings.get().macroDir, "/tmp/my macros");
  }
}

// The form takes a port exactly when loading settings.json takes it; a refused one saves nothing.
TEST_F(SettingsForm, SaveRefusesThePortsLoadingRefuses) {
  // The values sit on both sides of the limits: 0 and 1 at the bottom, 65535 and 65536 at the top.
  for (uint32_t port : {0u, 1u, 80u, 1024u, 50888u, 65534u, 65535u, 65536u, 99999u}) {
    SCOPED_TRACE(port);
    Settings loaded;
    // 4242 is not among the tried ports, so finding the tried port here afterwards means that
    // loading accepted it. With 65536 even a value cut down to 16 bits, 0, would not compare
    // equal.
    loaded.mcpBridgePort = 4242;
    read_settings_json(loaded, Json{{"mcpBridgePort", port}});
    const bool loading_takes = loaded.mcpBridgePort == port;

    // Puts the marker port back each round, since an accepted port from the round before would
    // otherwise still be there and hide a save that changed nothing.
    w_.state->settings.lock()->mcpBridgePort = 4242;
    w_.port_text = std::to_string(port);
    // A "Saved" left from the previous round would be counted as this round's answer.
    w_.save_status_text.clear();
    save_settings_form(w_);
    const bool form_takes = w_.save_status_text == "Saved";
    EXPECT_EQ(form_takes, loading_takes) << w_.save_status_text;
    EXPECT_EQ(w_.state->settings.get().mcpBridgePort, form_takes ? port : 4242u);
    if (!form_takes) {
      EXPECT_EQ(w_.save_status_text,
                "Save failed: the bridge port must be a number from 1 to 65535");
    }
  }
}

// The form shows what the settings hold, and saving it unchanged gives back the same settings.
TEST_F(SettingsForm, FillsEveryCopyFromTheSettingsAndSavesThemBack) {
  struct Case {
    const char* what;
    Settings settings;
  } cases[] = {{"the defaults", default_settings()}, {"every copy changed", default_settings()}};
  Settings& changed = cases[1].settings;
  changed.mcpBridgeEnabled = false;
  changed.mcpBridgePort = 65535;
  changed.playDesktopAnimations = false;
  changed.macroDir = (home_ / "my macros").string();
  changed.failsafeCorner = "off";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MainWindow w;
    // Both switches start opposite to the settings, so a fill that forgets one of them leaves a
    // visible difference.
    w.mcp_enabled = !c.settings.mcpBridgeEnabled;
    w.animations_enabled = !c.settings.playDesktopAnimations;
    fill_settings_form(w, c.settings);
    EXPECT_EQ(w.mcp_enabled, c.settings.mcpBridgeEnabled);
    EXPECT_EQ(w.port_text, std::to_string(c.settings.mcpBridgePort));
    EXPECT_EQ(w.animations_enabled, c.settings.playDesktopAnimations);
    EXPECT_EQ(w.macro_dir_text, c.settings.macroDir);
    EXPECT_EQ(w.failsafe_corner_text, c.settings.failsafeCorner);

    // Saved over settings that differ in every copy, the form brings back its own.
    Settings other = c.settings;
    // Starting from a copy and changing just the five form values means that the full comparison
    // after the save also catches a change to a setting outside the form.
    other.mcpBridgeEnabled = !other.mcpBridgeEnabled;
    other.mcpBridgePort = 50999;
    other.playDesktopAnimations = !other.playDesktopAnimations;
    other.macroDir = (home_ / "elsewhere").string();
    other.failsafeCorner = c.settings.failsafeCorner == "off" ? "top-left" : "off";
    w.state = make_app_state(other, std::nullopt);
    save_settings_form(w);
    ASSERT_EQ(w.save_status_text, "Saved");
    EXPECT_EQ(w.state->settings.get(), c.settings);
    auto file = read_json_file(settings_json_path());
    ASSERT_TRUE(file) << file.error();
    // Walks the form's own list of keys, so a setting added to form_copies is compared on disk
    // without a change here.
    for (const FormCopy& copy : form_copies()) {
      SCOPED_TRACE(copy.key);
      EXPECT_EQ((*file)[std::string(copy.key)],
                settings_to_json(c.settings)[std::string(copy.key)]);
    }
  }
}

// "Save settings" writes the five settings the form edits and nothing else: whatever else the
// user or the browser extension put into settings.json (an aiProvider object with its label, the
// extension's own keys, a model the record holds otherwise) and keys.json stay as they were.
TEST_F(SettingsForm, SaveKeepsWhatTheFormDoesNotEdit) {
  struct Case {
    const char* what;
    const char* settings;
  } cases[] = {
      {"a local provider object with a label",
       R"({"aiProvider": {"provider": "local", "label": "Mock", "model": "m1", "baseURL": "http://127.0.0.1:9/v1"},
           "mcpBridgePort": 50888, "failsafeCorner": "top-left"})"},
      {"the maker's service as the extension writes it",
       R"({"aiProvider": {"provider": "qelvane", "tier": "pro", "apiKey": "k-123", "installId": "abc",
                          "label": "Qelvane PRO", "extVersion": "3.4.5"},
           "qelvaneTier": "pro", "ocrEngine": 2, "displayHint": "HDMI-1"})"},
      {"extension keys and a keys object beside the settings",
       R"({"storageMode": "zfile", "anthropicModel": "claude-x", "ocrEngine": "local",
           "keys": {"anthropic": "from-settings"}, "_comment": ["mine"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(settings_json_path(), c.settings);
    // The exact spacing matters: this file is compared as raw text afterwards, so even a rewrite
    // with the same content would fail.
    write(keys_json_path(), "{\n  \"_comment\": \"mine\",\n  \"local\": \"secret\"\n}\n");
    Settings loaded = load_settings();
    w_.state = make_app_state(loaded, std::nullopt);
    // Taken from the file and not from the loaded settings, so that keys which loading does not
    // carry are part of the comparison too.
    const Json before = *read_json_file(settings_json_path());
    const std::string keys_before = read(keys_json_path());
    w_.mcp_enabled = false;
    w_.port_text = "50999";
    w_.animations_enabled = false;
    w_.macro_dir_text = (home_ / "mine").string();
    w_.failsafe_corner_text = "off";
    save_settings_form(w_);
    ASSERT_EQ(w_.save_status_text, "Saved");
    auto after = read_json_file(settings_json_path());
    ASSERT_TRUE(after) << after.error();
    // The expected file is the old one with five keys set. In the first case the port 50888 is
    // replaced; in the second, which has no port, the key is added.
    Json expected = before;
    expected["mcpBridgeEnabled"] = false;
    expected["mcpBridgePort"] = 50999;
    expected["playDesktopAnimations"] = false;
    expected["macroDir"] = (home_ / "mine").string();
    expected["failsafeCorner"] = "off";
    EXPECT_EQ(*after, expected) << after->dump(2);
    EXPECT_EQ(read(keys_json_path()), keys_before);
    // The lookup of the macro folder has to follow the folder just saved.
    EXPECT_EQ(macros_dir(), home_ / "mine");
  }
}

// Publishing stores one JSON value in the run variables under "!TEST_TARGETS", holding the targets
// with size and hit, and the typed text. A target not yet clicked has a null hit, which keeps it
// apart from a hit at offset zero.
TEST_F(SettingsForm, TestTargetsPublishFreshSetsAndHits) {
  w_.click_targets = fresh_click_targets();
  w_.target_text = "";
  publish_test_targets(w_);
  Json v = w_.state->run_vars.get().at("!TEST_TARGETS");
  ASSERT_EQ(v["targets"].size(), 5u);
  std::vector<double> sizes;
  for (const auto& t : v["targets"]) {
    EXPECT_TRUE(t["hit"].is_null());
    sizes.push_back(t["size"].get<double>());
  }
  // Order counts as well as content, since a target is addressed by its index: largest first.
  EXPECT_EQ(sizes, (std::vector<double>{48, 32, 24, 16, 12}));
  EXPECT_EQ(v["text"], "");

  w_.click_targets[1].result = Json::array({1.0, -2.0});
  w_.target_text = "hello 123";
  publish_test_targets(w_);
  // The value is fetched again because v is a copy and does not follow a later publish.
  v = w_.state->run_vars.get().at("!TEST_TARGETS");
  EXPECT_EQ(v["targets"][1]["hit"], Json::array({1.0, -2.0}));
  EXPECT_EQ(v["text"], "hello 123");
}

// The corner goes as the form shows it, saved or not; the overlay side refuses "off" itself.
TEST_F(SettingsForm, TestOverlayShowsEveryOverlayThenHidesThem) {
  // The test keeps the receiving end itself, with no overlay worker, so it sees the requests in
  // the order they were sent.
  auto [sender, receiver] = make_overlay_queue();
  set_overlay_sender(sender);
  w_.failsafe_corner_text = "off";
  test_overlay(w_);
  std::vector<OverlayRequest> got;
  bool done = false;
  // The requests may still be arriving after test_overlay returns. Each poll empties the queue and
  // then looks for the closing log line, for ten seconds at the longest.
  test::wait_until(
      [&] {
        while (auto r = receiver.try_receive()) got.push_back(std::move(*r));
        for (const LogEntry& e : w_.state->run_log.get())
          done = done || e.text == "overlay test done";
        return done;
      },
      std::chrono::seconds(10));
  // A request can arrive after a poll has emptied the queue but before it sees the log line, so
  // the queue is emptied once more below.
  ASSERT_TRUE(done);
  while (auto r = receiver.try_receive()) got.push_back(std::move(*r));
  std::vector<std::string> methods;
  for (const auto& r : got) methods.push_back(r.method);
  // Asserted rather than expected, because the checks below index into the received requests by
  // position.
  ASSERT_EQ(methods,
            (std::vector<std::string>{"show_display_border", "show_search_area", "show_match_marks",
                                      "show_input_cue", "show_corner_marker", "hide_display_border",
                                      "hide_banner"}));
  EXPECT_EQ(got[1].params["x"], 200);
  EXPECT_EQ(got[1].params["height"], 250);
  EXPECT_EQ(got[2].params["marks"].size(), 2u);
  EXPECT_EQ(got[2].params["color"], "#E11D48");
  EXPECT_EQ(got[3].params["kind"], "click");
  EXPECT_EQ(got[4].params["corner"], "off");
  EXPECT_EQ(w_.state->settings.get().failsafeCorner, "top-left") << "nothing is saved";
}

}  // namespace
}  // namespace qel::shell
