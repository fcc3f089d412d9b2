// Sessions of the extension link against a real WebSocket client on 127.0.0.1.
#include "ext/ext_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ext/fake_extension_client.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ExtClient;
using test::hello;
using test::LinkFixture;

using ExtSession = LinkFixture;

// The cases run one after another on the same state, so each closes its client and waits until the
// peer list is empty. Without that wait the next case could still find the old peer and fail the
// check for exactly one.
TEST_F(ExtSession, AdmitsByTokenOrFirefoxOriginAndLabelsHow) {
  struct Case {
    const char* name;
    std::string origin;
    Json hello;
    std::string line;
  };
  // This hello carries both a valid token and devBrowser, and the expected line names only "dev
  // browser": the development label takes the place of "token", while the token is still what
  // admits the peer.
  Json dev = hello("tok-1", true, "Chrome", "3.2");
  dev["devBrowser"] = true;
  // Only type and token are set, so the label falls back to its defaults and reads "browser v?".
  Json bare = {{"type", "hello"}};
  bare["token"] = "tok-1";
  const Case cases[] = {
      {"token", "", hello("tok-1", false, "Chrome", "3.2"),
       "browser extension connected (token, Chrome v3.2)"},
      {"firefox origin without token", "moz-extension://0b4c-anything/",
       hello("", true, "Firefox", "3.2"),
       "browser extension connected (Firefox v3.2, side panel \xE2\x80\x94 can play browser "
       "macros)"},
      {"development hello with the token", "", dev,
       "browser extension connected (dev browser, Chrome v3.2, side panel \xE2\x80\x94 can play "
       "browser macros)"},
      {"defaults of browser and version", "", bare,
       "browser extension connected (token, browser v?)"},
  };
  // Ids start at 1 and go up by one for each admission on the same state, so the four cases expect
  // 1, 2, 3 and 4.
  uint64_t expected_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ExtClient::connect(port_, c.origin);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.hello));
    auto ok = client->next();
    ASSERT_TRUE(ok);
    // The whole object is compared, so an extra member in the reply fails the test as much as a
    // wrong version does.
    EXPECT_EQ(*ok,
              (Json{{"type", "hello_ok"}, {"appVersion", "2.1.43"}, {"hostVersion", "2.1.43"}}));
    auto status = client->next();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "status");
    // The first turn sends a status again: the session's fingerprint starts empty.
    auto again = client->next_of("status");
    EXPECT_TRUE(again);
    EXPECT_TRUE(test::wait_log(*state_, c.line));
    ++expected_id;
    auto peers = state_->extension_peers.get();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].connection_id, expected_id);
    client->close();
    EXPECT_TRUE(wait_no_peers());
  }
  // A close frame from the peer ends its session without a line.
  for (const auto& e : state_->run_log.get()) {
    EXPECT_EQ(e.text.find("extension connection ended"), std::string::npos) << e.text;
  }
}

// A refusal must leave three traces: one error message before the close, a line in the run log,
// and no entry among the peers. Every case gets the same error text, so a peer cannot tell from it
// which check it failed.
TEST_F(ExtSession, RefusesWrongTokenUnknownOriginAndBareDevelopmentHello) {
  Json dev = hello("", false);
  dev["devBrowser"] = true;
  Json dev_text = hello("", false);
  dev_text["devBrowser"] = "true";
  struct Case {
    const char* name;
    std::string origin;
    Json hello;
  };
  const Case cases[] = {
      {"wrong token", "", hello("tok-2")},
      {"chromium extension of an unknown id", "chrome-extension://abcdefghijklmnopabcdefghijklmnop",
       hello()},
      {"development hello without token", "", dev},
      {"devBrowser as text", "", dev_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases. Searching only from this index on keeps a refusal line of an
    // earlier case from satisfying the wait of a later one.
    size_t before = state_->run_log.get().size();
    auto client = ExtClient::connect(port_, c.origin);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.hello));
    auto refused = client->next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              (Json{{"type", "error"},
                    {"message", "not authorized: unknown origin and bad or missing token"}}));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(test::wait_until([&] {
      auto log = state_->run_log.get();
      for (size_t i = before; i < log.size(); ++i) {
        // Logged at once, or told a second later when the throttle held it back.
        if (log[i].text.starts_with("extension connection ended: rejected (origin/token)"))
          return true;
      }
      return false;
    }));
    EXPECT_TRUE(state_->extension_peers.get().empty());
  }
  // After four refusals the counter has not moved: a connection id is drawn for admitted peers
  // only.
  EXPECT_EQ(state_->connection_seq.load(), 0u);
}

TEST_F(ExtSession, WithoutTokenFileOnlyAnAllowedOriginIsAdmitted) {
  // A session takes its token at set-up, so the token has to be written before the client
  // connects.
  test::write_mcp_token("");
  auto client = ExtClient::connect(port_);
  ASSERT_TRUE(client);
  Json h = hello();
  h["token"] = "";
  ASSERT_TRUE(client->send(h));
  auto refused = client->next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["type"], "error");
  EXPECT_TRUE(client->wait_closed());

  auto firefox = ExtClient::connect(port_, "moz-extension://x");
  ASSERT_TRUE(firefox);
  ASSERT_TRUE(firefox->send(hello()));
  auto ok = firefox->next();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["type"], "hello_ok");
}

// Both a silent peer and one that keeps talking without a hello are sent away after 5 s.
TEST_F(ExtSession, PeerWithoutHelloIsClosed) {
  auto silent = ExtClient::connect(port_);
  auto chatty = ExtClient::connect(port_);
  ASSERT_TRUE(silent && chatty);
  std::atomic<bool> done{false};
  // The thread uses locals of this test by reference and must be joined before they go away. Until
  // the join the test uses EXPECT and not ASSERT, because an early return would destroy a joinable
  // std::thread, which ends the process.
  std::thread junk([&] {
    int n = 0;
    while (!done && !chatty->closed()) {
      // Faster than the session's 150 ms turn, so that it never has an idle pass.
      if (!chatty->send_text(n++ % 2 ? "not json" : "{\"type\":\"ping\"}")) break;
      std::this_thread::sleep_for(40ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->wait_closed(15s));
  // Messages before admission get no reply.
  EXPECT_TRUE(silent->skipped.empty());
  auto no_hello_lines = [&] {
    return test::lines_told(*state_, "extension connection ended: no hello");
  };
  // The chatty peer's session ends as well although it never had an idle pass.
  EXPECT_TRUE(test::wait_until([&] { return no_hello_lines() == 2u; }, 15s));
  done = true;
  junk.join();
  // The time is read after both end lines were counted, so the lower bound holds for the later of
  // the two sessions. The 15 s limits above only leave room for a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(chatty->wait_closed(5s));
  EXPECT_TRUE(state_->extension_peers.get().empty());
}

TEST_F(ExtSession, ForwardsNewLogLinesInOrderWithoutGapsAndOnlyAfterSetUp) {
  // Logged before any client exists, this line must not be forwarded: a session starts from the
  // log's position at its set-up.
  append_run_log(*state_, "info", "before the connection");
  auto client = ExtClient::connect(port_);
  ASSERT_TRUE(client);
  // Lines between set-up and admission come after admission; more than one turn's batch.
  ASSERT_TRUE(test::wait_until([&] { return state_->log_seq.load() >= 1; }));
  std::this_thread::sleep_for(50ms);  // let the session finish its set-up before these lines
  // With at most 200 lines per turn, these 450 need at least three turns, so the test crosses two
  // batch borders.
  for (int i = 0; i < 450; ++i) append_run_log(*state_, "echo", "line " + std::to_string(i));
  ASSERT_TRUE(client->send(hello("tok-1")));
  std::vector<Json> logs;
  // 451 is the 450 echo lines plus the line logged when the peer is admitted. Messages of other
  // types, such as hello_ok and status, arrive in between and are passed over.
  while (logs.size() < 451) {
    auto m = client->next();
    ASSERT_TRUE(m) << "after " << logs.size() << " lines";
    if ((*m)["type"] == "log") logs.push_back(*m);
  }
  for (const Json& m : logs) EXPECT_NE(m["text"], "before the connection");
  // Neighbours must differ by exactly one, which rules out a gap, a repeat and a swap in one
  // check, also where one batch ends and the next begins.
  for (size_t i = 1; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i]["seq"].get<uint64_t>(), logs[i - 1]["seq"].get<uint64_t>() + 1);
  }
  std::vector<std::string> texts;
  for (const Json& m : logs) texts.push_back(m["text"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "line 0"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "line 0") + 450,
            std::find(texts.begin(), texts.end(), "line 449") + 1);
  const Json& one = logs.back();
  for (const char* key : {"time", "kind", "text", "color", "run", "callId"}) {
    EXPECT_TRUE(one.contains(key)) << key;
  }
}

TEST_F(ExtSession, OutboxEntriesReachOnlyTheirConnectionWhileBothGetTheLog) {
  auto a = admitted();
  auto b = admitted();
  ASSERT_TRUE(a && b);
  auto peers = state_->extension_peers.get();
  ASSERT_EQ(peers.size(), 2u);
  // The entry for the first peer is queued between two for the second, so a session has to pick
  // out its own entries and keep their order, not just take the front of the outbox.
  queue_extension_message(*state_, peers[1].connection_id, Json{{"type", "stop"}, {"n", 1}});
  queue_extension_message(*state_, peers[0].connection_id, Json{{"type", "stop"}, {"n", 2}});
  queue_extension_message(*state_, peers[1].connection_id, Json{{"type", "stop"}, {"n", 3}});
  append_run_log(*state_, "info", "for both");
  // Stop messages and log lines may arrive in either order, so reading goes on until both are
  // seen. A second without a message only starts another round; the 10 s deadline ends the loop.
  auto got = [](test::ExtClient& c, int count) {
    std::vector<int> ns;
    bool saw_line = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((static_cast<int>(ns.size()) < count || !saw_line) &&
           std::chrono::steady_clock::now() < deadline) {
      auto m = c.next(1s);
      if (!m) continue;
      if ((*m)["type"] == "stop") ns.push_back((*m)["n"]);
      if ((*m)["type"] == "log" && (*m)["text"] == "for both") saw_line = true;
    }
    EXPECT_TRUE(saw_line);
    return ns;
  };
  EXPECT_EQ(got(*b, 2), (std::vector<int>{1, 3}));
  EXPECT_EQ(got(*a, 1), (std::vector<int>{2}));
  // Entries leave the outbox once their session has taken them, so nothing may remain after both
  // clients have read theirs.
  EXPECT_TRUE(state_->outbox.get().empty());
}

TEST_F(ExtSession, DroppedConnectionIsLoggedAndReleased) {
  {
    auto client = admitted();
    ASSERT_TRUE(client);
    // Destroyed without a close frame.
  }
  EXPECT_TRUE(wait_no_peers());
  EXPECT_TRUE(test::wait_until([&] {
    // Only the prefix is compared, because the rest of the line depends on how the broken
    // connection shows itself to the session.
    for (const auto& e : state_->run_log.get()) {
      if (e.text.starts_with("extension connection ended: ")) return true;
    }
    return false;
  }));
}

TEST_F(ExtSession, PeerThatLeavesDuringTheHandshakeLogsNothing) {
  // A TCP connection closed before any request line.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // A client that speaks plain HTTP instead is logged.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The length leaves out the string's terminating NUL, which is not part of the request. The
  // request is complete but asks for no upgrade, so the handshake fails instead of staying
  // unfinished.
  ASSERT_EQ(::write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& e : state_->run_log.get()) {
      if (e.text.starts_with("extension connection ended: handshake: ")) return true;
    }
    return false;
  }));
  ::close(fd);
  for (const auto& e : state_->run_log.get()) {
    EXPECT_EQ(e.text.find("Handshake not finished"), std::string::npos) << e.text;
  }
}

}  // namespace
}  // namespace qel
