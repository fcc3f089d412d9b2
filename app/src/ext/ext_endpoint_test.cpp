// The listener: a taken port, and a port change while a connection is open.
#include "ext/ext_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext/ext_session.h"
#include "ext/test_extension_client.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

using ExtEndpoint = test::LinkFixture;

TEST_F(ExtEndpoint, PortChangeRebindsAndKeepsOpenConnections) {
  auto before = admitted();
  ASSERT_TRUE(before);
  const uint16_t next = test::free_loopback_port();
  ASSERT_NE(next, 0);
  state_->settings.lock()->mcpBridgePort = static_cast<uint16_t>(next - 1);
  ASSERT_TRUE(test::wait_log(
      *state_, "extension endpoint listening on ws://127.0.0.1:" + std::to_string(next) + "/"));
  auto after = test::ExtClient::connect(next);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->send(test::hello("tok-1")));
  EXPECT_TRUE(after->next_of("hello_ok"));
  // The connection from before the change still answers.
  ASSERT_TRUE(before->send({{"type", "ping"}}));
  EXPECT_TRUE(before->next_of("pong"));
}

// Lines of the run log that start with `prefix`.
size_t lines_starting(const AppState& s, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : s.run_log.get()) n += e.text.starts_with(prefix);
  return n;
}

// Whole seconds from `since` to now, rounded up: the throttle logs a kind at most once in each.
size_t seconds_since(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<size_t>(ms.count() / 1000 + 1);
}

// Peers that never say hello (no token needed) cannot take every thread and descriptor: at most
// kMaxAwaitingHello wait at once, further ones are closed at accept, and that is logged once a
// second with the count. Once they are gone the extension is admitted again.
TEST_F(ExtEndpoint, ConnectionsAwaitingTheirHelloAreCapped) {
  std::vector<std::unique_ptr<WsStream>> silent;
  for (size_t i = 0; i < kMaxAwaitingHello; ++i) {
    auto ws = WsStream::connect("127.0.0.1", port_, "/", "silent", 5s);
    ASSERT_TRUE(ws) << i << ": " << ws.error();
    silent.push_back(std::move(*ws));
  }
  const auto flood_began = std::chrono::steady_clock::now();
  const int extra = 20;
  for (int i = 0; i < extra; ++i) {
    auto ws = WsStream::connect("127.0.0.1", port_, "/", "extra", 5s);
    EXPECT_FALSE(ws) << "peer " << i << " beyond the cap was let in";
  }
  const size_t flood_seconds = seconds_since(flood_began);
  const std::string refused = "extension endpoint: connection refused: " +
                              std::to_string(kMaxAwaitingHello) +
                              " connections are still waiting for their hello";
  EXPECT_TRUE(test::wait_until([&] { return test::lines_told(*state_, refused) == size_t(extra); }, 10s))
      << test::lines_told(*state_, refused);
  EXPECT_LE(lines_starting(*state_, refused), flood_seconds + 1);

  silent.clear();  // dropped without a close frame: their sessions end and give back their places
  bool admitted_again = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!admitted_again && std::chrono::steady_clock::now() < deadline) {
    auto ws = WsStream::connect("127.0.0.1", port_, "/", "extension", 5s);
    if (ws && (*ws)->write_text(json_text(test::hello("tok-1"))).ok()) {
      auto reply = (*ws)->read_for(5s);
      admitted_again = reply && reply->has_value() && (*reply)->kind == WsMessage::kText &&
                       Json::parse((*reply)->data).value("type", "") == "hello_ok";
    }
    if (!admitted_again) std::this_thread::sleep_for(100ms);  // the places are given back meanwhile
  }
  EXPECT_TRUE(admitted_again);
}

// A peer refused again and again grows the log by one line a second, and every refusal is told.
TEST_F(ExtEndpoint, RefusedPeersAreLoggedAtMostOnceASecondWithTheCount) {
  const auto began = std::chrono::steady_clock::now();
  const int peers = 12;
  for (int i = 0; i < peers; ++i) {
    auto c = test::ExtClient::connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(test::hello("wrong")));
    ASSERT_TRUE(c->wait_closed());
  }
  const size_t seconds = seconds_since(began);
  const std::string rejected = "extension connection ended: rejected (origin/token)";
  EXPECT_TRUE(test::wait_until([&] { return test::lines_told(*state_, rejected) == size_t(peers); }, 10s))
      << test::lines_told(*state_, rejected);
  // One line for each second of the flood at most, and one telling the rest after it.
  EXPECT_LE(lines_starting(*state_, rejected), seconds + 1);
}

TEST(ExtEndpointTaken, PortInUseIsLoggedAndRetried) {
  test::TestDisplay::shared();
  auto state = make_app_state(default_settings(), std::nullopt);
  // Another program holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  state->settings.lock()->mcpBridgePort = static_cast<uint16_t>(port - 1);
  std::atomic<bool> quit{false};
  std::thread endpoint([&] { run_extension_endpoint(state, &quit); });
  const std::string line = "extension endpoint: cannot listen on port " + std::to_string(port) +
                           ": Address already in use (os error 98) (another app instance running?)";
  EXPECT_TRUE(test::wait_log(*state, line));
  // Once the port is free again the next attempt listens.
  ::close(holder);
  EXPECT_TRUE(test::wait_log(
      *state, "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/", 15s));
  quit = true;
  endpoint.join();
  size_t errors = 0;
  for (const auto& e : state->run_log.get()) errors += e.text == line;
  EXPECT_GE(errors, 1u);
  EXPECT_EQ(state->run_log.get().front().kind, "error");
}

}  // namespace
}  // namespace qel
