// The listener: a taken port, and a port change while a connection is open.
#include "ext/ext_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext/ext_session.h"
#include "ext/fake_extension_client.h"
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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since);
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
  const std::string refused =
      "extension endpoint: connection refused: " + std::to_string(kMaxAwaitingHello) +
      " connections are still waiting for their hello";
  EXPECT_TRUE(
      test::wait_until([&] { return test::lines_told(*state_, refused) == size_t(extra); }, 10s))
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
  EXPECT_TRUE(
      test::wait_until([&] { return test::lines_told(*state_, rejected) == size_t(peers); }, 10s))
      << test::lines_told(*state_, rejected);
  // One line for each second of the flood at most, and one telling the rest after it.
  EXPECT_LE(lines_starting(*state_, rejected), seconds + 1);
}

// A peer made the raw way in a child process, as this user or as `nobody`: the WebSocket opening
// request with the given header lines, then (when upgraded) one masked text frame. Its answer, as
// the child's exit status.
enum PeerOutcome { kRefused = 0, kHelloOk = 1, kUpgradedOnly = 2, kNoOtherUser = 3 };
constexpr uid_t kNobody = 65534;

// Connects to 127.0.0.1:port; -1 on failure. Only system calls: it runs in a forked child.
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Reads what arrives within `ms` (until the peer closes, or `until` shows up).
std::string raw_read(int fd, int ms, std::string_view until) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (got.find(until) != std::string::npos) break;
  }
  return got;
}

bool drop_to(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// Everything is built before the fork; the child only makes system calls.
PeerOutcome raw_peer(uint16_t port, bool other_user, const std::string& headers,
                     const std::string& hello) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
      headers + "\r\n";
  std::string frame = "\x81";
  if (hello.size() < 126) {
    frame += char(0x80 | hello.size());
  } else {
    frame += char(0x80 | 126);
    frame += char(hello.size() >> 8);
    frame += char(hello.size() & 0xff);
  }
  frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
  frame += hello;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (other_user && !drop_to(kNobody)) ::_exit(kNoOtherUser);
    int fd = raw_connect(port);
    if (fd < 0) ::_exit(kRefused);
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) ::_exit(kRefused);
    std::string answer = raw_read(fd, 5000, "\r\n\r\n");
    if (answer.rfind("HTTP/1.1 101", 0) != 0) ::_exit(kRefused);
    if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) ::_exit(kUpgradedOnly);
    std::string reply = raw_read(fd, 5000, "hello_ok");
    ::_exit(reply.find("hello_ok") != std::string::npos ? kHelloOk : kUpgradedOnly);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kNoOtherUser;
  return PeerOutcome(WEXITSTATUS(status));
}

// The link drives this user's desktop: a connection from a socket of another user is refused at
// accept, whatever origin or token it shows, while this user's Firefox build is still admitted by
// its origin alone. Two Origin headers are refused from anybody.
TEST_F(ExtEndpoint, PeersOfOtherUsersAndTwoOriginsAreRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's connection needs root (setresuid to nobody)";
  const std::string firefox = json_text(test::hello("", false, "Firefox"));
  const std::string with_token = json_text(test::hello("tok-1"));
  struct Case {
    const char* what;
    bool other_user;
    std::string headers;
    std::string hello;
    PeerOutcome want;
  };
  const Case cases[] = {
      {"this user, Firefox origin, no token", false, "Origin: moz-extension://abc\r\n", firefox,
       kHelloOk},
      {"this user, no origin, the token", false, "", with_token, kHelloOk},
      {"this user, an evil origin then the Firefox one", false,
       "Origin: http://evil\r\nOrigin: moz-extension://abc\r\n", firefox, kRefused},
      {"this user, the Firefox origin twice", false,
       "Origin: moz-extension://abc\r\norigin: moz-extension://abc\r\n", firefox, kRefused},
      {"another user, Firefox origin, no token", true, "Origin: moz-extension://abc\r\n", firefox,
       kRefused},
      {"another user, the token", true, "", with_token, kRefused},
      {"another user, an evil origin then the Firefox one", true,
       "Origin: http://evil\r\nOrigin: moz-extension://abc\r\n", firefox, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerOutcome got = raw_peer(port_, c.other_user, c.headers, c.hello);
    if (got == kNoOtherUser) GTEST_SKIP() << "cannot become the user nobody (uid 65534) here";
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::lines_told(*state_,
                                "extension endpoint: connection refused: the peer belongs to "
                                "another user (uid 65534)") == 3;
      },
      10s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::lines_told(
                   *state_, "extension connection ended: handshake: more than one Origin header") ==
               2;
      },
      10s));
}

// Silent peers of another user hold no place that waits for a hello: the extension is admitted at
// once while as many of them as there are places stay connected.
TEST_F(ExtEndpoint, SilentPeersOfAnotherUserDoNotKeepTheExtensionOut) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's connection needs root (setresuid to nobody)";
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const size_t peers = kMaxAwaitingHello + 16;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (!drop_to(kNobody)) ::_exit(kNoOtherUser);
    size_t open = 0;
    for (size_t i = 0; i < peers; ++i) open += raw_connect(port_) >= 0;
    char n = char(open == peers);
    (void)::write(ready[1], &n, 1);
    (void)::read(done[0], &n, 1);  // holds them until the test is done
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ::close(done[0]);
  char all = 0;
  ASSERT_EQ(::read(ready[0], &all, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(all, 1);
  auto c = test::ExtClient::connect(port_, "moz-extension://abc");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(test::hello("", false, "Firefox")));
  EXPECT_TRUE(c->next_of("hello_ok", 5s));
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoOtherUser)
    GTEST_SKIP() << "cannot become nobody";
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
