// The built program's extension link: a WebSocket client on 127.0.0.1 plays the browser extension
// against the running application.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/json.h"
#include "net/ws_stream.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/ext_peer.h"
#include "tests/support/ports.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program once and checks a whole session over its extension link. Settings and
// token are written under HOME before the start, and the log then shows when the port is open.
// After that a client says hello, reads the status and has a script run, whose effect is looked
// for both in the reply and in the log.
fs::path home() { return fs::path(std::getenv("HOME")); }

TEST(ExtLink, ExtensionConnectsAndRunsAScriptInTheApp) {
  TestDisplay::shared({.window_manager = true});
  const uint16_t port = free_app_ports().link;
  // The setting holds the port below the link's, so 1026 here gives 1025, still above the
  // privileged range.
  ASSERT_GT(port, 1025);
  fs::create_directories(home() / "Desktop" / "qelvane");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(home() / "Desktop" / "qelvane" / "settings.json")
      << "{\"mcpBridgePort\": " << (port - 1) << "}";
  std::ofstream(home() / ".qelvane_mcp_token") << "e2e-token\n";

  mark_machine_measured();
  ChildProgram app = ChildProgram::adopt(spawn_app({}));
  ASSERT_TRUE(app.started());
  const std::string listening =
      "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/";
  // The result is kept, not asserted here, so that a program that never listens is still ended
  // before the test fails.
  bool up = wait_until([&] { return app_log_text().find(listening) != std::string::npos; }, 30s);
  if (up) {
    auto ws = WsStream::connect("127.0.0.1", port, "/", "e2e", 5s);
    ASSERT_TRUE(ws) << ws.error();
    ASSERT_TRUE((*ws)
                    ->write_text(json_text(Json{{"type", "hello"},
                                                {"client", "qelvane-extension"},
                                                {"token", "e2e-token"},
                                                {"browser", "Chrome"},
                                                {"version", "9"}}))
                    .ok());
    // Replies must be awaited in the order they arrive: next_of drops a status that comes before
    // hello_ok.
    EXPECT_TRUE(next_of(**ws, "hello_ok"));
    auto status = next_of(**ws, "status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["settings"]["mcpBridgePort"], port - 1);

    // The first start may still be busy with its self-test: ask again until the run starts.
    std::optional<Json> done;
    // Twenty tries of up to 3 s each give about a minute. The reply's id is not compared, so a
    // late answer to an earlier try counts too.
    for (int attempt = 0; attempt < 20 && !done; ++attempt) {
      ASSERT_TRUE((*ws)
                      ->write_text(json_text(Json{{"type", "run_script"},
                                                  {"id", attempt},
                                                  {"name", "e2e"},
                                                  {"script", "qel.log('e2e ' + 6 * 7);"}}))
                      .ok());
      auto reply = next_of(**ws, "run_done", 3s);
      if (reply) done = reply;
    }
    ASSERT_TRUE(done) << app_log_text();
    EXPECT_EQ((*done)["ok"], true) << *done;
    EXPECT_NE(app_log_text().find("browser extension connected (token, Chrome v9)"),
              std::string::npos);
    // The product is taken before the joining, giving "e2e 42", text the script's source does not
    // contain, so an echo of the source cannot pass.
    EXPECT_NE(app_log_text().find("e2e 42"), std::string::npos);
    (*ws)->close();
  }
  app.end();
  ASSERT_TRUE(up) << app_log_text();
}

}  // namespace
}  // namespace qel::test
