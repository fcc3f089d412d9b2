#include "mcp/mcp_client.h"
#include "mcp/tool_call_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "net/fake_ws_server.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::TestWsServer;

class McpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    state_ = make_app_state(default_settings(), std::nullopt);
  }
  void TearDown() override {
    quit_ = true;
    if (client_.joinable()) client_.join();
  }
  void start_client(uint16_t port) {
    state_->settings.lock()->mcpBridgePort = port;
    client_ = std::thread([this] { run_mcp_bridge_client(state_, &quit_); });
  }
  bool wait_status(const std::string& want, std::chrono::milliseconds t = 10s) {
    return test::wait_until([&] { return state_->mcp_status.get() == want; }, t);
  }
  std::vector<std::string> mcp_lines() {
    std::vector<std::string> out;
    for (const auto& e : state_->run_log.get()) {
      if (e.kind == "mcp") out.push_back(e.text);
    }
    return out;
  }
  Json call(WsStream& ws, const Json& msg) {
    EXPECT_TRUE(ws.write_text(json_text(msg)).ok());
    auto reply = TestWsServer::read_text(ws);
    EXPECT_TRUE(reply.has_value());
    return reply ? Json::parse(*reply) : Json();
  }

  AppStateHandle state_;
  std::atomic<bool> quit_{false};
  std::thread client_;
};

TEST_F(McpSession, HelloToolCallsAndBridgeMessages) {
  std::ofstream(test::TestDisplay::shared().home() / ".qelvane_mcp_token") << "  tok-123\n";
  TestWsServer bridge;
  start_client(bridge.port());
  auto ws = bridge.next();
  ASSERT_TRUE(ws);
  auto hello = TestWsServer::read_text(*ws);
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(*hello), Json::parse(R"({"type":"hello","token":"tok-123",
      "client":"qelvane-desktop-app","version":"2.1.43","nalvorVersion":"2.1.43"})"));

  // A tool call before any hello_ok is carried out; its id comes back unchanged.
  for (const Json& id : {Json(7), Json("abc"), Json::parse(R"({"z":1,"a":[2]})")}) {
    Json r = call(*ws, {{"type", "tool_call"}, {"id", id}, {"tool", "get_ai_settings"}});
    EXPECT_EQ(
        r,
        Json(
            {{"type", "tool_result"},
             {"id", id},
             {"text",
              R"({"app":"qelvane-desktop-app","cv_scope":"desktop","note":"no AI provider in the desktop app"})"}}));
  }
  Json failed = call(*ws, {{"type", "tool_call"},
                           {"tool", "Run_Macro"},
                           {"clientName", ""},
                           {"args", {{"why", "check casing"}}}});
  EXPECT_EQ(failed["id"], Json());
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed["text"].get<std::string>().rfind(
                "Error: tool 'Run_Macro' is not available in the Qelvane desktop app", 0),
            0u);
  auto lines = mcp_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[MCP] : Run_Macro \xE2\x80\x94 check casing"),
            lines.end());

  // hello_ok without a client name: label "MCP client", status names the client "?".
  ASSERT_TRUE(ws->write_text(R"({"type":"hello_ok","label":"Bridge","bridgeVersion":"1.2"})").ok());
  EXPECT_TRUE(wait_status("connected as Bridge (bridge 1.2, client ?)"));
  EXPECT_EQ(state_->mcp_label.get(), "MCP client");
  ASSERT_TRUE(ws->write_text(R"({"type":"hello_ok","label":"B","clientName":"   "})").ok());
  EXPECT_TRUE(wait_status("connected as B (bridge ?, client    )"));
  EXPECT_EQ(state_->mcp_label.get(), "MCP client");

  // Ignored: other casings, binary frames, text that is no JSON. The link goes on.
  ASSERT_TRUE(ws->write_text(R"({"type":"Cancel"})").ok());
  ASSERT_TRUE(ws->write_text("not json").ok());
  ASSERT_TRUE(ws->ping("beat").ok());
  Json after = call(*ws, {{"type", "tool_call"}, {"id", 1}, {"tool", "get_ai_settings"}});
  EXPECT_EQ(after["id"], 1);
  EXPECT_FALSE(state_->stop.load());
  EXPECT_EQ(ws->pongs_received(), 1u);

  ASSERT_TRUE(ws->write_text(R"({"type":"cancel"})").ok());
  EXPECT_TRUE(test::wait_until([&] { return state_->stop.load(); }));
  EXPECT_EQ(stop_reason(*state_), "MCP cancel");

  // The bridge goes away: the status says so once, and the client comes back.
  ws->close();
  EXPECT_TRUE(wait_status("disconnected (bridge closed the connection)"));
  auto again = bridge.next(5s);
  ASSERT_TRUE(again) << "no reconnection";
  EXPECT_TRUE(TestWsServer::read_text(*again).has_value());
  EXPECT_EQ(state_->mcp_label.get(), "");

  // Switched off: the bridge sees a close frame; the status becomes "off" without a log line.
  size_t before = mcp_lines().size();
  state_->settings.lock()->mcpBridgeEnabled = false;
  EXPECT_FALSE(TestWsServer::read_text(*again, 5s).has_value());
  EXPECT_TRUE(wait_status("off"));
  EXPECT_EQ(mcp_lines().size(), before);
}

TEST_F(McpSession, NoBridgeIsReportedOnce) {
  uint16_t port;
  {
    TestWsServer probe;
    port = probe.port();
  }  // a port nobody listens on any more
  start_client(port);
  std::string hint =
      "disconnected (no bridge on that port \xE2\x80\x94 start it with: npx qelvane-mcp-bridge (or "
      "the Claude Code MCP config))";
  ASSERT_TRUE(wait_status(hint));
  // Let a second attempt happen: the unchanged status is not logged again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(mcp_lines(), std::vector<std::string>{"[MCP] " + hint});
}

TEST_F(McpSession, TwoCallsRunSideBySide) {
  TestWsServer bridge;
  start_client(bridge.port());
  auto ws = bridge.next();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(TestWsServer::read_text(*ws));
  // Two run_status calls in one go: both answered, each exactly once.
  ASSERT_TRUE(ws->write_text(R"({"type":"tool_call","id":1,"tool":"run_status"})").ok());
  ASSERT_TRUE(ws->write_text(R"({"type":"tool_call","id":2,"tool":"get_authoring_guide"})").ok());
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = TestWsServer::read_text(*ws);
    ASSERT_TRUE(r);
    ids.insert(Json::parse(*r)["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  EXPECT_FALSE(TestWsServer::read_text(*ws, 500ms).has_value());
  EXPECT_TRUE(state_->mcp_calls.get().calls.empty());
  EXPECT_EQ(state_->mcp_calls.get().next_seq, 2u);
}

size_t threads_of_this_process() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += e.is_directory();
  return n;
}

// An agent that sends dozens of calls at once gets every one answered exactly once and none
// refused: kToolCallWorkers run at any moment (each holds a thread), the rest wait their turn;
// once they are answered, the threads are gone again.
TEST_F(McpSession, ManyCallsAtOnceAreAllAnsweredOnAFewThreads) {
  TestWsServer bridge;
  start_client(bridge.port());
  auto ws = bridge.next();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(TestWsServer::read_text(*ws));
  // The first screenshot starts the capture's own helper threads, which stay. Count from after
  // it, so that only the call threads are measured.
  ASSERT_TRUE(
      ws->write_text(json_text(Json{{"type", "tool_call"}, {"id", -1}, {"tool", "screenshot"}}))
          .ok());
  ASSERT_TRUE(TestWsServer::read_text(*ws, 120s));
  ASSERT_TRUE(test::wait_until([&] { return tool_calls_in_flight() == 0; }, 10s));
  size_t threads_before = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const size_t now = threads_of_this_process();
        const bool settled = now == threads_before;
        threads_before = now;
        return settled;
      },
      10s));
  std::atomic<bool> flooding{true};
  std::atomic<size_t> peak_running{0}, peak_threads{0};
  std::thread watch([&] {
    while (flooding) {
      peak_running = std::max(peak_running.load(), tool_call_queue().running());
      peak_threads = std::max(peak_threads.load(), threads_of_this_process());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Screenshots take turns on one file, so the calls pile up behind each other.
  const int calls = 120;
  for (int id = 0; id < calls; ++id) {
    ASSERT_TRUE(
        ws->write_text(json_text(Json{{"type", "tool_call"}, {"id", id}, {"tool", "screenshot"}}))
            .ok());
  }
  std::set<int> ids;
  for (int i = 0; i < calls; ++i) {
    auto r = TestWsServer::read_text(*ws, 120s);
    ASSERT_TRUE(r) << "answers so far: " << i;
    Json m = Json::parse(*r);
    EXPECT_TRUE(ids.insert(m["id"].get<int>()).second) << *r;
    EXPECT_FALSE(m.value("isError", false)) << m.value("text", "");
    EXPECT_TRUE(m.contains("base64Image")) << m.value("text", "");
  }
  flooding = false;
  watch.join();
  EXPECT_EQ(ids.size(), size_t(calls));
  EXPECT_LE(peak_running.load(), kToolCallWorkers);
  // The watcher comes on top of the call threads; without the bound there would be one thread
  // for every call.
  EXPECT_LE(peak_threads.load(), threads_before + 2 * kToolCallWorkers);
  EXPECT_TRUE(test::wait_until([&] { return tool_calls_in_flight() == 0; }, 10s));
  EXPECT_TRUE(test::wait_until(
      [&] { return threads_of_this_process() <= threads_before + kToolCallWorkers / 2; }, 10s))
      << threads_of_this_process() << " threads, " << threads_before << " before";
  EXPECT_TRUE(state_->mcp_calls.get().calls.empty());
}

TEST(McpHint, ErrorTexts) {
  EXPECT_EQ(bridge_error_hint("x Connection refused y").rfind("no bridge on that port", 0), 0u);
  std::string ascii(200, 'a');
  EXPECT_EQ(bridge_error_hint(ascii), std::string(160, 'a'));
  EXPECT_EQ(bridge_error_hint(std::string(160, 'b')), std::string(160, 'b'));
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(bridge_error_hint(wide), cut);
}

}  // namespace
}  // namespace qel
