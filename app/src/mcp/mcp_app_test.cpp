// The built application reaches a bridge on loopback and carries out its tool calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace qel
