// Text waits of the built program on real screens: a miss answers at its time limit (not before,
// and not much after) on a fresh host at every screen size, and a macro's wait never finds the
// program's own echo of it in its window.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A terminal full of text on the left half: what a wait reads with both engines on every poll.
std::unique_ptr<ChildProgram> terminal_with_text(int width, Desk& desk) {
  const int cols = width / 2 / 7;
  auto term = std::make_unique<ChildProgram>(xterm_showing(
      {"-geometry", std::to_string(cols) + "x60+0+0", "-fa", "DejaVu Sans Mono", "-fs", "10"},
      "ls -l /usr/bin | head -n 70"));
  EXPECT_TRUE(wait_until([&] { return desk.has_client("XTerm"); }, 60s)) << "no xterm window";
  return term;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Every wait keeps to its limit: a miss never answers before it (no poll is skipped for lack of
// time) and at most 10% after it, also on the first call of a fresh host, which loads the
// recognition module and both engines while its time runs, and on large screens, where one
// reading of the whole display takes longer than the time left.
TEST(TextWait, AMissAnswersBetweenItsLimitAndTenPercentMoreOnAFreshHostAtEverySize) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}, {2560, 1440}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TestDisplay display({.width = w, .height = h, .window_manager = true});
    Desk desk;
    ASSERT_TRUE(desk.ok());
    auto term = terminal_with_text(w, desk);
    AppProcess app({"--native-host"});
    // The host is up (an unknown method loads no text recognition).
    Json up = call(app, {{"id", 1}, {"method", "no_such_method"}});
    ASSERT_TRUE(up.contains("error")) << up.dump();
    int id = 2;
    for (uint64_t limit : {3000u, 2000u, 1200u}) {
      SCOPED_TRACE("timeoutMs " + std::to_string(limit) + (id == 2 ? " (first call)" : ""));
      const auto sent = Clock::now();
      Json r = call(app, {{"id", id++},
                          {"method", "wait_for_text"},
                          {"params", {{"text", "NoSuchWordHere"}, {"timeoutMs", limit}}}});
      const double took = ms_since(sent);
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(r["result"]["found"], false) << r.dump();
      EXPECT_GE(r["result"]["elapsedMs"].get<uint64_t>(), limit) << r.dump();
      // The answer's own elapsedMs beside the time seen here tells the host's lateness from the
      // pipe's and the scheduler's.
      EXPECT_GE(took, double(limit)) << r.dump();
      EXPECT_LE(took, double(limit) * 1.1) << r.dump();
    }
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
  }
}

// The program's own window in view (it shows the Logs tab while a macro runs): the wait's log line
// "waiting for text '…' (up to … s)" and its status line hold the searched text, but they are the
// program's echo of the search, not the text appearing. What the program shows otherwise stays
// readable (its tabs), and a macro's script limit holds as the host's does.
TEST(TextWait, AMacroWaitIgnoresTheProgramsOwnEchoOfItButReadsItsTabs) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
  Desk desk;
  ASSERT_TRUE(desk.ok());
  mark_machine_measured();
  fs::path macro = display.home() / "echo.d.js";
  // Waits in the window with the local engine (it reads the quoted word without its quotes) and
  // with both on the whole screen (a second search also sees the first one's lines),
  // reads the window to show that the echo was there to be read, and finds a tab of the window
  // (its limit only bounds a failure: a busy machine makes the readings slow).
  std::ofstream(macro) << R"(
function timed(f) { var t0 = Date.now(); var r = f(); return [r, Date.now() - t0]; }
var win = null;
for (var i = 0; i < 100 && !win; i++) {
  win = qel.getVar('!APP_WINDOW', null);
  if (!win) qel.sleep(100);
}
var area = {x: win.x, y: win.y, width: win.width, height: win.height};
var a = timed(function () { return qel.ocr.findTexts('NoSuchWordHere', {scope: 'desktop', area: area, engine: 'ocrs', timeout: 20, required: false}); });
qel.log('first wait: ' + a[0].length + ' matches after ' + a[1] + ' ms');
var b = timed(function () { return qel.ocr.findTexts('NoSuchWordHere', {scope: 'desktop', timeout: 2, required: false}); });
qel.log('second wait: ' + b[0].length + ' matches after ' + b[1] + ' ms');
var seen = qel.ocr.read({area: area});
qel.log('window holds the echo: ' + (seen.indexOf('NoSuchWordHere') >= 0));
var tab = qel.ocr.findText('Settings', {scope: 'desktop', area: area, timeout: 30, required: false});
qel.log('tab found: ' + (tab ? 'yes' : 'no'));
)";
  use_free_ports();
  ChildProgram app({app_binary(), "--run", macro.string()});
  const fs::path log = app_data_folder() / "log.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        return std::regex_search(file_text(log), std::regex("echo\\.d\\.js (completed|failed)"));
      },
      180s))
      << file_text(log);
  const std::string text = file_text(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("first wait: (\\d+) matches after (\\d+) ms")))
      << text;
  EXPECT_EQ(m[1], "0") << text;
  EXPECT_GE(std::stod(m[2]), 20000) << text;
  EXPECT_LE(std::stod(m[2]), 22000) << text;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("second wait: (\\d+) matches after (\\d+) ms")))
      << text;
  EXPECT_EQ(m[1], "0") << text;
  EXPECT_GE(std::stod(m[2]), 2000) << text;
  EXPECT_LE(std::stod(m[2]), 2200) << text;
  EXPECT_NE(text.find("window holds the echo: true"), std::string::npos) << text;
  EXPECT_NE(text.find("tab found: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("echo.d.js completed"), std::string::npos) << text;
}

}  // namespace
}  // namespace qel::test
