// The listener: a taken port, and a port change while a connection is open.
#include "ext/ext_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
