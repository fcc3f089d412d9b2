// The self-test of the built program against its own window on the test display: a macro's
// selfTest measures the strip the window paints, writes selftest.json and publishes its figures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Child {
 public:
  enum Machine { kMeasured, kNeverMeasured };
  explicit Child(const std::vector<std::string>& args, Machine machine = kMeasured) {
    if (machine == kMeasured) mark_machine_measured();
    app_ = ChildProgram::adopt(spawn_app(args));
  }

 private:
  ChildProgram app_;
};

TEST(SelfTestWindow, MacroSelfTestMeasuresTheWindowStripAndStoresItsResult) {
  TestDisplay::shared({.window_manager = true});
  fs::path macro = fs::path(std::getenv("HOME")) / "selftest_probe.d.js";
  {
    std::ofstream out(macro);
    // The run starts with the window; the measurement needs the window on screen, so the macro
    // first waits for the header's colour to show in the window's area (a search of the desktop
    // leaves the window out).
    out << "var win = null;\n"
           "for (var i = 0; i < 300 && !win; i++) { win = qel.getVar('!APP_WINDOW', null); if "
           "(!win) qel.sleep(100); }\n"
           "qel.findColor('#E3EEFC', {scope: 'desktop', timeout: 30, "
           "area: {x: win.x, y: win.y, width: win.width, height: win.height}});\n"
           "var r = qel.__bridge('selfTest', {});\n"
           "qel.log('probe result ' + JSON.stringify(r));\n"
           "qel.log('probe var ' + JSON.stringify(qel.getVar('!CAPTURE_FPS')));\n";
  }
  Child app({"--run", macro.string()});
  fs::path result_file = app_data_folder() / "selftest.json";
  fs::path log = app_data_folder() / "log.txt";
  ASSERT_TRUE(
      wait_until([&] { return read_text(log).find("probe var ") != std::string::npos; }, 60s))
      << read_text(log);
  std::string text = read_text(log);
  ASSERT_TRUE(fs::exists(result_file)) << text;
  EXPECT_NE(text.find("self-test: beacon colour #"), std::string::npos) << text;
  EXPECT_NE(text.find("self-test: beacon found at "), std::string::npos) << text;
  EXPECT_NE(text.find("self-test VERDICT: "), std::string::npos) << text;

  std::string stored = read_text(result_file);
  Json r = Json::parse(stored);
  EXPECT_EQ(stored, r.dump(2)) << "indented, sorted, no trailing newline";
  for (const char* key :
       {"os", "at", "scan_ms", "capture_fps", "gap_median_ms", "gap_p90_ms", "gap_max_ms",
        "stalls_gt50", "capture_lag_ms", "capture_lag_p90_ms", "capture_age_ms", "input_lag_ms",
        "round_trip_ms", "round_trip_p90_ms", "dropped_keys", "verdict"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
  EXPECT_EQ(r.size(), 16u);
  EXPECT_TRUE(r["capture_fps"].is_number_float());
  EXPECT_TRUE(r["dropped_keys"].is_number_integer());
  // The window echoes the keys it receives, so this machine's injected keys all arrive.
  EXPECT_EQ(r["dropped_keys"], 0) << text;
  EXPECT_GT(r["capture_fps"].get<double>(), 0) << "the bar was seen moving";
  // The macro got the same object and reads the published figure.
  auto after = [&](const std::string& tag) {
    size_t at = text.find(tag);
    if (at == std::string::npos) return Json();
    at += tag.size();
    return Json::parse(text.substr(at, text.find('\n', at) - at), nullptr, false);
  };
  Json seen = after("probe result ");
  ASSERT_TRUE(seen.is_object()) << text;
  EXPECT_EQ(seen["verdict"], r["verdict"]);
  EXPECT_EQ(seen["at"], r["at"]);
  Json var = after("probe var ");
  ASSERT_TRUE(var.is_number()) << text;
  EXPECT_EQ(var.get<double>(), r["capture_fps"].get<double>());
}

// A machine never measured: the window measures it by itself, and a macro named on the command
// line plays only afterwards, reading the published figures.
TEST(SelfTestWindow, FirstStartMeasuresBeforeTheNamedRunPlays) {
  TestDisplay::shared({.window_manager = true});
  fs::path macro = fs::path(std::getenv("HOME")) / "after_selftest.d.js";
  {
    std::ofstream out(macro);
    out << "qel.log('after var ' + JSON.stringify(qel.getVar('!CAPTURE_FPS')));\n";
  }
  fs::path result_file = app_data_folder() / "selftest.json";
  ASSERT_FALSE(fs::exists(result_file));
  Child app({"--run", macro.string()}, Child::kNeverMeasured);
  fs::path log = app_data_folder() / "log.txt";
  ASSERT_TRUE(
      wait_until([&] { return read_text(log).find("after var ") != std::string::npos; }, 90s))
      << read_text(log);
  std::string text = read_text(log);
  size_t first =
      text.find("first start on this machine: running the capture/input self-test in 2 s");
  size_t deferred = text.find("--run after_selftest.d.js: starts after the self-test");
  size_t verdict = text.find("self-test VERDICT: ");
  size_t played = text.find("after var ");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(deferred, std::string::npos) << text;
  ASSERT_NE(verdict, std::string::npos) << text;
  EXPECT_LT(verdict, played) << "the run waited for the self-test";
  ASSERT_TRUE(fs::exists(result_file));
  Json r = Json::parse(read_text(result_file));
  size_t at = played + std::string("after var ").size();
  Json var = Json::parse(text.substr(at, text.find('\n', at) - at), nullptr, false);
  EXPECT_EQ(var, r["capture_fps"]) << text;
}

// A window manager that does not show the new window (busy, here stopped): the window's frames
// go on all the same, so the first-start self-test ends with its failure, the named run plays
// after it, and the window appears once the window manager comes back.
TEST(SelfTestWindow, TheNamedRunPlaysWhileTheWindowManagerHoldsTheWindowBack) {
  TestDisplay& display = TestDisplay::shared({.window_manager = true});
  const pid_t wm = display.window_manager_pid();
  ASSERT_GT(wm, 0);
  Desk desk;
  ASSERT_TRUE(desk.ok());
  fs::path macro = fs::path(std::getenv("HOME")) / "while_held_back.d.js";
  std::ofstream(macro) << "qel.log('played while the window was held back');\n";
  fs::remove(app_data_folder() / "selftest.json");
  fs::path log = app_data_folder() / "log.txt";
  fs::remove(log);

  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{wm};
  Child app({"--run", macro.string()}, Child::kNeverMeasured);
  // The first start looks for its beacon twice before it gives up, each time with 20 scans of the
  // whole screen, which take long on a busy machine.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(log).find("played while the window was held back") != std::string::npos;
      },
      180s))
      << read_text(log);
  std::string text = read_text(log);
  size_t failed = text.find("self-test failed: ");
  EXPECT_NE(failed, std::string::npos) << "the self-test could not have seen the window\n" << text;
  EXPECT_LT(failed, text.find("played while the window was held back")) << text;
  EXPECT_FALSE(desk.has_client("qelvane-app"))
      << "the stopped window manager cannot have managed the window";

  ::kill(wm, SIGCONT);
  EXPECT_TRUE(wait_until([&] { return desk.has_client("qelvane-app"); }, 20s))
      << "the window did not appear once the window manager was back";
}

}  // namespace
}  // namespace qel::test
