// The built application reaches a bridge on loopback and carries out its tool calls.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "host/json.h"
#include "net/fake_ws_server.h"
#include "tests/e2e/app_process.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(McpApp, TheRunningAppAnswersToolCalls) {
  test::TestDisplay::shared({.window_manager = true});
  test::TestWsServer bridge;
  fs::path home = fs::path(std::getenv("HOME")) / "Desktop" / "qelvane";
  fs::create_directories(home);
  std::ofstream(home / "settings.json") << json_text(Json{{"mcpBridgePort", bridge.port()}});
  std::ofstream(fs::path(std::getenv("HOME")) / ".qelvane_mcp_token") << "t-9";

  test::mark_machine_measured();
  test::ChildProgram app({test::app_binary()});
  ASSERT_TRUE(app.started());

  auto ws = bridge.next(30s);
  ASSERT_TRUE(ws) << "the app did not connect";
  auto hello = test::TestWsServer::read_text(*ws);
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(*hello)["token"], "t-9");
  ASSERT_TRUE(
      ws->write_text(R"({"type":"hello_ok","label":"test bridge","clientName":"agent"})").ok());
  ASSERT_TRUE(ws->write_text(json_text(Json{{"type", "tool_call"},
                                            {"id", 42},
                                            {"tool", "run_macro"},
                                            {"args",
                                             {{"script",
                                               "qel.log('from the agent'); qel.setVar('n', 2); "
                                               "qel.log('n=' + qel.getVar('n'));"}}}}))
                  .ok());
  auto result = test::TestWsServer::read_text(*ws, 30s);
  ASSERT_TRUE(result);
  Json r = Json::parse(*result);
  EXPECT_EQ(r["id"], 42);
  std::string text = r["text"];
  EXPECT_EQ(text.rfind("Run completed OK.\n--- log ---\n", 0), 0u) << text;
  EXPECT_NE(text.find("[echo] from the agent"), std::string::npos) << text;
  EXPECT_NE(text.find("[echo] n=2"), std::string::npos) << text;
}

// The window titled `title` on the test display and its client area's root origin.
struct ClientWindow {
  Window id = 0;
  int x = 0, y = 0, width = 0;
};
std::optional<ClientWindow> find_window(Display* d, const char* title) {
  std::vector<Window> todo{DefaultRootWindow(d)};
  while (!todo.empty()) {
    Window w = todo.back();
    todo.pop_back();
    char* name = nullptr;
    bool match = XFetchName(d, w, &name) && name && std::strcmp(name, title) == 0;
    if (name) XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      ClientWindow c{w, 0, 0, a.width};
      Window child;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &c.x, &c.y, &child);
      return c;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) todo.push_back(kids[i]);
      if (kids) XFree(kids);
    }
  }
  return std::nullopt;
}

// The MCP bar's STOP is there as long as the link is connected: before any tool call, while one
// runs and after it has answered. A click on it with no run going makes the stop request and turns
// the link off; the bar goes with the link. The window's own frame report names the button when
// it was drawn.
TEST(McpApp, StopIsShownWhileTheLinkIsConnected) {
  test::TestDisplay::shared({.window_manager = true});
  test::TestWsServer bridge;
  fs::path home = fs::path(std::getenv("HOME")) / "Desktop" / "qelvane";
  fs::create_directories(home);
  std::ofstream(home / "settings.json") << json_text(Json{{"mcpBridgePort", bridge.port()}});
  std::ofstream(fs::path(std::getenv("HOME")) / ".qelvane_mcp_token") << "t-9";
  fs::path report = fs::path(std::getenv("HOME")) / "layout-report.json";
  setenv("QEL_LAYOUT_REPORT", report.c_str(), 1);
  auto frame = [&]() -> Json {
    std::ifstream in(report);
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = Json::parse(ss.str(), nullptr, false);
    return j.is_discarded() || !j.is_object() ? Json::object() : j;
  };
  // A frame of the window (its tab bar drawn) whose MCP bar shows `line` ("mcp peer": the
  // peer's name, "mcp calls": the calls in progress, nullptr: no bar) and whether STOP was in it.
  auto bar_shows = [&](const char* line, bool stop) {
    return test::wait_until(
        [&] {
          Json f = frame();
          if (!f.contains("marks") || !f["marks"].contains("tab Files")) return false;
          const Json& m = f["marks"];
          bool bar = m.contains("mcp peer") || m.contains("mcp calls");
          return (line ? m.contains(line) : !bar) && m.contains("mcp stop") == stop;
        },
        60s);  // a loaded machine draws the first frames slowly
  };

  test::mark_machine_measured();
  test::ChildProgram app({test::app_binary()});
  ASSERT_TRUE(app.started());
  auto ws = bridge.next(30s);
  ASSERT_TRUE(ws) << "the app did not connect";
  ASSERT_TRUE(test::TestWsServer::read_text(*ws));
  ASSERT_TRUE(
      ws->write_text(R"({"type":"hello_ok","label":"test bridge","clientName":"agent"})").ok());
  EXPECT_TRUE(bar_shows("mcp peer", true)) << "connected, no call yet: " << frame().dump();

  // The run waits for a file the test writes once STOP has been seen.
  fs::path go = test::app_data_folder() / "files" / "go.txt";
  ASSERT_TRUE(
      ws
          ->write_text(json_text(Json{
              {"type", "tool_call"},
              {"id", 7},
              {"tool", "run_macro"},
              {"args",
               {{"script",
                 "while (!qel.files.exists('go.txt')) qel.sleep(50); qel.log('released');"}}}}))
          .ok());
  EXPECT_TRUE(bar_shows("mcp calls", true)) << "a call in progress: " << frame().dump();
  fs::create_directories(go.parent_path());
  std::ofstream(go) << "go";
  auto result = test::TestWsServer::read_text(*ws, 30s);
  ASSERT_TRUE(result);
  EXPECT_NE(Json::parse(*result)["text"].get<std::string>().find("[echo] released"),
            std::string::npos)
      << *result;
  EXPECT_TRUE(bar_shows("mcp peer", true)) << "the call has answered: " << frame().dump();

  // STOP with no run going: the stop request all the same, the setting off and saved, the link
  // closed, and the bar gone with it.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  auto win = find_window(d, "Qelvane for Desktop 2.1.43");
  ASSERT_TRUE(win);
  Json f = frame();
  ASSERT_TRUE(f["marks"].contains("mcp stop")) << f.dump();
  const Json& r = f["marks"]["mcp stop"];
  double ppp = win->width / f["size"][0].get<double>();
  int cx = win->x + int((r[0].get<double>() + r[2].get<double>()) / 2 * ppp);
  int cy = win->y + int((r[1].get<double>() + r[3].get<double>()) / 2 * ppp);
  XTestFakeMotionEvent(d, -1, cx, cy, CurrentTime);
  XSync(d, False);
  // The window reads the pointer's arrival in one frame and the press in a later one: the
  // button's tooltip shows that the pointer has arrived.
  EXPECT_TRUE(
      test::wait_until([&] { return frame().dump().find("Tooltip") != std::string::npos; }, 10s))
      << frame().dump();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(
      100ms);  // the spacing of a real click: press and release in separate frames
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_TRUE(test::wait_until(
      [] { return test::app_log_text().find("Stop requested") != std::string::npos; }, 10s))
      << test::app_log_text();
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::ifstream in(home / "settings.json");
        std::stringstream ss;
        ss << in.rdbuf();
        Json saved = Json::parse(ss.str(), nullptr, false);
        return saved.is_object() && saved.value("mcpBridgeEnabled", true) == false;
      },
      10s));
  EXPECT_FALSE(test::TestWsServer::read_text(*ws, 10s)) << "the link is still open";
  EXPECT_TRUE(bar_shows(nullptr, false)) << "the bar outlived the link: " << frame().dump();
  unsetenv("QEL_LAYOUT_REPORT");
}

}  // namespace
}  // namespace qel
