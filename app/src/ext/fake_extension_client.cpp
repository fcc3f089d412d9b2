/*
 * Plays the browser's side of the extension link, so that tests can exercise the real endpoint
 * over a loopback WebSocket. The fixture writes a token file, starts the endpoint on its own
 * thread and waits for its listening line; only then can clients connect, say hello and read the
 * replies. A client's reads all pass through next, which also notices a closed link, and messages
 * that a search passes over are kept for later checks. State shared with the endpoint is watched
 * through the run log and the peer list, with timeouts.
 */
#include "ext/fake_extension_client.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/user_settings.h"
#include "ext/ext_endpoint.h"
#include "tests/support/test_display.h"

namespace qel::test {

using namespace std::chrono_literals;

// A failed connection is recorded as a test failure and gives null, so callers must check the
// pointer before using it.
std::unique_ptr<ExtClient> ExtClient::connect(uint16_t port, const std::string& origin) {
  std::map<std::string, std::string> headers;
  if (!origin.empty()) headers["Origin"] = origin;
  auto ws = WsStream::connect("127.0.0.1", port, "/", "ext-test", 5s, headers);
  if (!ws) {
    ADD_FAILURE() << "connect: " << ws.error();
    return nullptr;
  }
  auto c = std::make_unique<ExtClient>();
  c->ws_ = std::move(*ws);
  return c;
}

bool ExtClient::send(const Json& message) { return send_text(json_text(message)); }

bool ExtClient::send_text(const std::string& text) {
  return !closed_ && ws_->write_text(text).ok();
}

// Reading in slices of 50 ms lets the loop look at its deadline regularly. A read error and a
// close frame both mark the link closed for good; a quiet slice or a message that is not text just
// leads to another round.
std::optional<Json> ExtClient::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    auto r = ws_->read_for(50ms);
    if (!r || (r->has_value() && (*r)->kind == WsMessage::kClose)) {
      closed_ = true;
      break;
    }
    if (r->has_value() && (*r)->kind == WsMessage::kText) return Json::parse((*r)->data);
  }
  return std::nullopt;
}

// One deadline covers the whole search: if passed-over messages have used 4 of 10 seconds, the
// following read gets 6. Otherwise a steady stream of other messages could keep it waiting
// forever.
std::optional<Json> ExtClient::next_of(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (m->value("type", "") == type) return m;
    skipped.push_back(std::move(*m));
  }
}

bool ExtClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    // Reading is what discovers the close, so messages still arriving must be taken off the link
    // here; they are kept in skipped.
    if (auto m = next(100ms)) skipped.push_back(std::move(*m));
  }
  return closed_;
}

void ExtClient::close() {
  if (!closed_) ws_->close();
  closed_ = true;
}

Json hello(const std::string& token, bool runner, const std::string& browser,
           const std::string& version) {
  Json h = {{"type", "hello"},
            {"client", "qelvane-extension"},
            {"runner", runner},
            {"browser", browser},
            {"version", version}};
  // Without a token the key is left out altogether, which is a different hello from one with an
  // empty token.
  if (!token.empty()) h["token"] = token;
  return h;
}

void write_mcp_token(const std::string& token) {
  // The stream is a temporary, so the file is flushed and closed before the function returns.
  std::ofstream(TestDisplay::shared().home() / ".qelvane_mcp_token") << token << "\n";
}

bool log_has(const AppState& s, const std::string& text) {
  for (const auto& e : s.run_log.get()) {
    if (e.text == text) return true;
  }
  return false;
}

bool wait_log(const AppState& s, const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return log_has(s, text); }, timeout);
}

// Adds up three forms of a log line. For the line "x", the entries "x", "x (3 more like it not
// logged)" and "x: 5 more ..." give 1 + 4 + 5 = 10.
size_t lines_told(const AppState& s, const std::string& line) {
  // Reads the leading digits only and gives 0 when there are none.
  auto count_in = [](std::string_view rest) -> size_t {
    size_t n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') break;
      n = n * 10 + size_t(c - '0');
    }
    return n;
  };
  size_t n = 0;
  for (const auto& e : s.run_log.get()) {
    std::string_view t = e.text;
    if (t == line) {
      ++n;
    } else if (t.starts_with(line + " (")) {
      n += 1 + count_in(t.substr(line.size() + 2));
    } else if (t.starts_with(line + ": ")) {
      n += count_in(t.substr(line.size() + 2));
    }
  }
  return n;
}

void LinkFixture::SetUp() {
  TestDisplay::shared();
  write_mcp_token("tok-1");
  state_ = make_app_state(default_settings(), std::nullopt);
  port_ = free_loopback_port();
  ASSERT_NE(port_, 0);
  // The endpoint listens one above the bridge port, so the free port minus one is stored. This has
  // to happen before the thread starts and reads the setting.
  state_->settings.lock()->mcpBridgePort = static_cast<uint16_t>(port_ - 1);
  endpoint_ = std::thread([this] { run_extension_endpoint(state_, &quit_); });
  ASSERT_TRUE(wait_log(
      *state_, "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port_) + "/"));
}

// Threads of this process with this name (/proc/self/task/*/comm).
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  // With the error code, a directory that cannot be opened counts as no threads instead of
  // throwing. A thread that ends before its name is read gives an empty text and matches nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  return n;
}

void LinkFixture::TearDown() {
  quit_ = true;
  // The endpoint thread uses members of this fixture, so it must be joined before they are
  // destroyed. It was never started if SetUp failed early, hence the check.
  if (endpoint_.joinable()) endpoint_.join();
  // A run's threads poll the X server until just after the run ends; the display goes away with
  // the process, so let them finish first.
  EXPECT_TRUE(wait_until([] { return threads_named("macro") + threads_named("failsafe") == 0; },
                         std::chrono::seconds(30)));
}

// The two reads rely on hello_ok arriving before the first status. A wrong reply fails the test
// but still returns the client; only a failed connection gives null.
std::unique_ptr<ExtClient> LinkFixture::admitted(bool runner, const std::string& token) {
  auto c = ExtClient::connect(port_);
  if (!c) return nullptr;
  EXPECT_TRUE(c->send(hello(token, runner)));
  auto ok = c->next();
  EXPECT_TRUE(ok && (*ok)["type"] == "hello_ok") << (ok ? ok->dump() : "nothing");
  auto status = c->next();
  EXPECT_TRUE(status && (*status)["type"] == "status");
  return c;
}

bool LinkFixture::wait_no_peers(std::chrono::milliseconds timeout) {
  return wait_until([&] { return state_->extension_peers.lock()->empty(); }, timeout);
}

}  // namespace qel::test
