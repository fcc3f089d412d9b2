// The tests' browser extension: a WebSocket client on 127.0.0.1 that speaks the link's JSON, and a
// fixture that runs the extension endpoint of a fresh application state on a free port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "net/ws_stream.h"
#include "shared/app_state.h"
#include "tests/support/ports.h"

namespace qel::test {

class ExtClient {
 public:
  // Connects with this Origin header (none when empty).
  static std::unique_ptr<ExtClient> connect(uint16_t port, const std::string& origin = "");

  bool send(const Json& message);
  bool send_text(const std::string& text);
  // The next text message, or nullopt once `timeout` passes or the link is gone.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message of this type; the messages passed over are kept in `skipped`.
  std::optional<Json> next_of(const std::string& type,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the application closes the link; false when it is still open after `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const { return closed_; }
  void close();

  std::vector<Json> skipped;

 private:
  std::unique_ptr<WsStream> ws_;
  bool closed_ = false;
};

// A hello of the sibling extension.
Json hello(const std::string& token = "", bool runner = false,
           const std::string& browser = "Chrome", const std::string& version = "1.0");

// Writes the MCP token file of the test home.
void write_mcp_token(const std::string& token);

// Text lines of the run log (kind and text) for searching.
bool log_has(const AppState& s, const std::string& text);
bool wait_log(const AppState& s, const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How many lines like `line` the run log tells of, counting those that the refusal throttle left
// out: "<line>" is one, "<line> (<n> more like it not logged)" 1 + n, "<line>: <n> more ..." n.
size_t lines_told(const AppState& s, const std::string& line);

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connected, hello sent, hello_ok and the first status read.
  std::unique_ptr<ExtClient> admitted(bool runner = false, const std::string& token = "tok-1");
  // Waits until no peer is left (the sessions of closed clients have released their connection).
  bool wait_no_peers(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  AppStateHandle state_;
  uint16_t port_ = 0;  // the extension link's port
  std::atomic<bool> quit_{false};
  std::thread endpoint_;
};

}  // namespace qel::test
