// Banner texts of every length, shown by the built program: in native-messaging mode and from a
// macro in the window. However long the text, the banner shows one line cut to the panel's width
// and the program goes on answering.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/ports.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kPanel = 0x0B3B8C;

// The run of panel-coloured pixels across row `y` of the root: first and last x, or {-1, -1}.
std::pair<int, int> panel_span(Display* d, int y) {
  const int w = DisplayWidth(d, DefaultScreen(d));
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, y, unsigned(w), 1, AllPlanes, ZPixmap);
  if (!img) return {-1, -1};
  int first = -1, last = -1;
  for (int x = 0; x < w; ++x) {
    if ((XGetPixel(img, x, 0) & 0xffffff) == kPanel) {
      if (first < 0) first = x;
      last = x;
    }
  }
  XDestroyImage(img);
  return {first, last};
}

std::string repeated(std::string_view unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// In native-messaging mode: every text answers "shown", the panel is on screen at the width the
// text asks for (the work area less its margins at most), and the next call still answers.
TEST(BannerText, LongTextsAreCutToThePanelAndTheHostGoesOn) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, 0xEEEEEE);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const int screen_w = DisplayWidth(d, DefaultScreen(d));
  AppProcess app({"--native-host"});
  struct Case {
    const char* what;
    std::string text;
    bool full;  // wider than the screen: the panel takes the whole width less the margins
  };
  const Case cases[] = {
      {"short", "Saving the report", false},
      {"3,500 x: its width overflows 16 bits", repeated("x", 3500), true},
      {"65,536 x", repeated("x", 65536), true},
      {"150,000 x", repeated("x", 150000), true},
      {"1 MiB of x", repeated("x", 1 << 20), true},
      {"1 MiB of accented letters", repeated("\xC3\xA9", 1 << 20), true},
      {"1 MiB of CJK", repeated("\xE6\xBC\xA2", 1 << 20), true},
      {"1 MiB of blanks and words", repeated("a b ", 1 << 20), true},
      {"1 MiB of line breaks", repeated("ab\n", 1 << 20), true},
      {"short again", "Done", false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = app.call(
        json_text(Json{{"id", ++id}, {"method", "show_banner"}, {"params", {{"text", c.text}}}}));
    ASSERT_TRUE(reply) << "the host ended";
    auto body = parse_json(*reply);
    ASSERT_TRUE(body) << *reply;
    EXPECT_EQ((*body)["result"], (Json{{"shown", true}})) << *reply;
    // The panel's rows 36..100 from the top; its middle row (below the rounded corners) carries
    // the colour at both ends.
    std::pair<int, int> span{-1, -1};
    const int margin = 20;
    EXPECT_TRUE(wait_until(
        [&] {
          span = panel_span(d, 36 + 32);
          if (span.first < 0) return false;
          const int width = span.second - span.first + 1;
          return c.full ? width >= screen_w - 2 * margin - 2 : width < 1000;
        },
        10s))
        << span.first << ".." << span.second;
    EXPECT_GE(span.first, margin - 1);
    EXPECT_LE(span.second, screen_w - margin);
    auto version = app.call(
        json_text(Json{{"id", ++id}, {"method", "get_version"}, {"params", Json::object()}}));
    ASSERT_TRUE(version) << "the host ended after the banner";
  }
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  XCloseDisplay(d);
}

// From a macro in the window: a banner of 1 MiB shows, and the program is still running.
TEST(BannerText, AMegabyteBannerFromAMacroLeavesTheWindowRunning) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, 0xEEEEEE);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  mark_machine_measured();
  const uint16_t port = free_loopback_port();
  const fs::path home = std::getenv("HOME");
  fs::create_directories(home / "Desktop" / "qelvane");
  std::ofstream(home / "Desktop" / "qelvane" / "settings.json")
      << "{\"mcpBridgePort\": " << (port - 1) << "}";
  const fs::path macro = home / "long_banner.d.js";
  std::ofstream(macro) << "qel.banner('x'.repeat(1 << 20), {seconds: 60});\nqel.log('banner "
                          "asked');\nqel.sleep(30000);\n";
  const size_t from = app_log_text().size();
  ChildProgram app({app_binary(), "--run", macro.string()});
  ASSERT_TRUE(app.started());
  auto gone = [&] { return app.ended(); };
  const bool shown = wait_until(
      [&] {
        if (gone()) return true;
        auto [first, last] = panel_span(d, 36 + 32);
        return first >= 0 && last - first > 1000;
      },
      60s);
  EXPECT_TRUE(shown);
  // The drawing is done when the panel shows; a broken connection would have ended it by now.
  XSync(d, False);
  EXPECT_FALSE(wait_until(gone, 2s)) << "ended with status " << app.status().value_or(0);
  const std::string log = app_log_text();
  EXPECT_NE(log.find("banner asked", std::min(from, log.size())), std::string::npos);
  app.end();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel::test
