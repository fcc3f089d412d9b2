// The built application reaches a bridge on loopback and carries out its tool calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/json.h"
#include "net/test_ws_server.h"
#include "tests/e2e/app_process.h"
#include "tests/support/test_display.h"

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
  pid_t pid = test::spawn({test::app_binary()});
  ASSERT_GT(pid, 0);
  struct Kill {
    pid_t p;
    ~Kill() {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  } kill_at_end{pid};

  auto ws = bridge.next(30s);
  ASSERT_TRUE(ws) << "the app did not connect";
  auto hello = test::TestWsServer::read_text(*ws);
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(*hello)["token"], "t-9");
  ASSERT_TRUE(ws->write_text(R"({"type":"hello_ok","label":"test bridge","clientName":"agent"})").ok());
  ASSERT_TRUE(ws->write_text(json_text(Json{
      {"type", "tool_call"}, {"id", 42}, {"tool", "run_macro"},
      {"args", {{"script", "qel.log('from the agent'); qel.setVar('n', 2); qel.log('n=' + qel.getVar('n'));"}}}})).ok());
  auto result = test::TestWsServer::read_text(*ws, 30s);
  ASSERT_TRUE(result);
  Json r = Json::parse(*result);
  EXPECT_EQ(r["id"], 42);
  std::string text = r["text"];
  EXPECT_EQ(text.rfind("Run completed OK.\n--- log ---\n", 0), 0u) << text;
  EXPECT_NE(text.find("[echo] from the agent"), std::string::npos) << text;
  EXPECT_NE(text.find("[echo] n=2"), std::string::npos) << text;
}

// The MCP bar's STOP stops the run of a tool call: it is there while a call is in progress and
// gone again once the call has answered. The window's own frame report names the button when it
// was drawn.
TEST(McpApp, StopIsShownOnlyWhileAToolCallRuns) {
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
  // A frame with the MCP bar (its connected label drawn) and whether STOP was in it.
  auto bar_shows_stop = [&](bool stop) {
    return test::wait_until(
        [&] {
          Json f = frame();
          return f.contains("marks") && f["marks"].contains("tab Files") &&
                 f["marks"].contains("mcp stop") == stop;
        },
        20s);
  };

  test::mark_machine_measured();
  pid_t pid = test::spawn({test::app_binary()});
  ASSERT_GT(pid, 0);
  struct Kill {
    pid_t p;
    ~Kill() {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  } kill_at_end{pid};
  auto ws = bridge.next(30s);
  ASSERT_TRUE(ws) << "the app did not connect";
  ASSERT_TRUE(test::TestWsServer::read_text(*ws));
  ASSERT_TRUE(ws->write_text(R"({"type":"hello_ok","label":"test bridge","clientName":"agent"})").ok());
  EXPECT_TRUE(bar_shows_stop(false)) << frame().dump();

  // The run waits for a file the test writes once STOP has been seen.
  fs::path go = test::app_data_folder() / "files" / "go.txt";
  ASSERT_TRUE(ws->write_text(json_text(Json{
      {"type", "tool_call"}, {"id", 7}, {"tool", "run_macro"},
      {"args", {{"script", "while (!qel.files.exists('go.txt')) qel.sleep(50); qel.log('released');"}}}})).ok());
  EXPECT_TRUE(bar_shows_stop(true)) << frame().dump();
  fs::create_directories(go.parent_path());
  std::ofstream(go) << "go";
  auto result = test::TestWsServer::read_text(*ws, 30s);
  ASSERT_TRUE(result);
  EXPECT_NE(Json::parse(*result)["text"].get<std::string>().find("[echo] released"), std::string::npos) << *result;
  EXPECT_TRUE(bar_shows_stop(false)) << frame().dump();
  unsetenv("QEL_LAYOUT_REPORT");
}

}  // namespace
}  // namespace qel
