// The bridge link hands the desktop and the token to whoever listens at the bridge port: a
// listener of another local user is refused before a byte goes out, and the status and the log
// say so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "mcp/mcp_client.h"
#include "net/fake_ws_server.h"
#include "tests/support/other_user.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// A listener of another user on 127.0.0.1 in a child process. It tells its port on `ready`, then
// (when `accepts`) takes every connection and counts the bytes they send, or leaves them in its
// queue; once `stop` closes it answers the count on `told`. Only system calls: a forked child.
struct Squatter {
  int ready[2], stop[2], told[2];
  pid_t pid = -1;
  uint16_t port = 0;

  bool start(const test::OtherUser& user, bool accepts) {
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 ||
        ::pipe2(told, O_CLOEXEC) != 0) {
      return false;
    }
    pid = user.spawn_as([this, accepts] {
      // The parent's ends: held here too, a closed `stop` would never be seen.
      ::close(ready[0]);
      ::close(stop[1]);
      ::close(told[0]);
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(l, 16) != 0 || ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        return 1;
      }
      uint16_t p = ntohs(a.sin_port);
      if (::write(ready[1], &p, sizeof p) != sizeof p) return 1;
      pollfd fds[32];
      int nfds = 2;
      fds[0] = {stop[0], POLLIN, 0};
      fds[1] = {l, short(accepts ? POLLIN : 0), 0};
      unsigned long bytes = 0;
      for (;;) {
        if (::poll(fds, nfds_t(nfds), -1) < 0) continue;
        if (fds[0].revents) break;
        if ((fds[1].revents & POLLIN) && nfds < 32) {
          int c = ::accept(l, nullptr, nullptr);
          if (c >= 0) fds[nfds++] = {c, POLLIN, 0};
        }
        for (int i = 2; i < nfds; ++i) {
          if (!fds[i].revents) continue;
          char buf[4096];
          ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
          if (got > 0) bytes += size_t(got);
          if (got <= 0) fds[i].events = 0;
        }
      }
      return ::write(told[1], &bytes, sizeof bytes) == sizeof bytes ? 0 : 1;
    });
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(told[1]);
    return pid > 0 && ::read(ready[0], &port, sizeof port) == sizeof port;
  }

  // The bytes the squatter received; -1 when it could not tell.
  long finish() {
    ::close(stop[1]);
    unsigned long bytes = 0;
    bool got = ::read(told[0], &bytes, sizeof bytes) == sizeof bytes;
    ::close(told[0]);
    ::close(ready[0]);
    int status = test::wait_child(pid);
    return got && status == 0 ? long(bytes) : -1;
  }
};

TEST(McpBridgeOwner, AnotherUsersListenerGetsNothingAndIsNamed) {
  test::TestDisplay::shared();
  test::OtherUser other;
  if (!other.usable()) GTEST_SKIP() << other.why_not();
  std::ofstream(test::TestDisplay::shared().home() / ".qelvane_mcp_token") << "secret-tok\n";
  struct Case {
    const char* what;
    bool accepts;
  };
  const Case cases[] = {
      {"a squatter that accepts at once", true},
      {"a squatter that leaves the connection in its queue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Squatter squatter;
    ASSERT_TRUE(squatter.start(other, c.accepts));
    auto state = make_app_state(default_settings(), std::nullopt);
    state->settings.lock()->mcpBridgePort = squatter.port;
    std::atomic<bool> quit{false};
    std::thread client([&] { run_mcp_bridge_client(state, &quit); });
    const std::string status = "disconnected (refused the bridge on port " +
                               std::to_string(squatter.port) +
                               ": its socket belongs to another user (uid " +
                               std::to_string(other.uid()) + "); nothing was sent to it)";
    EXPECT_TRUE(test::wait_until([&] { return state->mcp_status.get() == status; }, 20s))
        << state->mcp_status.get();
    size_t logged = 0;
    for (const auto& e : state->run_log.get())
      logged += e.kind == "mcp" && e.text == "[MCP] " + status;
    EXPECT_EQ(logged, 1u);
    quit = true;
    client.join();
    EXPECT_EQ(squatter.finish(), 0) << "the other user's socket was sent bytes";
  }
}

// The user's own bridge on the same kind of socket is still connected and greeted.
TEST(McpBridgeOwner, ThisUsersBridgeIsGreeted) {
  test::TestDisplay::shared();
  test::TestWsServer bridge;
  auto state = make_app_state(default_settings(), std::nullopt);
  state->settings.lock()->mcpBridgePort = bridge.port();
  std::atomic<bool> quit{false};
  std::thread client([&] { run_mcp_bridge_client(state, &quit); });
  auto ws = bridge.next(20s);
  ASSERT_TRUE(ws);
  auto hello = test::TestWsServer::read_text(*ws);
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(*hello)["type"], "hello");
  quit = true;
  client.join();
}

}  // namespace
}  // namespace qel
