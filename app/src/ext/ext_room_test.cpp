// Room for the browser extension on its link: web pages are refused at their handshake, programs
// of this user that connect and never say hello cannot take the places an extension's connection
// waits in, and admitted peers are bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "ext/ext_endpoint.h"
#include "ext/ext_session.h"
#include "ext/fake_extension_client.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

using ExtRoom = test::LinkFixture;

// A Chromium build's origin: an id this build does not know, so it shows the token as well.
const std::string kChromium = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// A page's socket is refused with 403 before it becomes a WebSocket, whatever its hello would
// say; an extension's origin and a program without one are upgraded.
TEST_F(ExtRoom, WebPagesAreRefusedAtTheirHandshake) {
  struct Case {
    std::string origin;
    bool upgraded;
  };
  const Case cases[] = {
      {"https://example.com", false},
      {"http://localhost:8000", false},
      {"http://127.0.0.1:50889", false},
      {"null", false},
      {"file://", false},
      {"moz-extension://0b4c-anything", true},
      {kChromium, true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    auto ws = WsStream::connect("127.0.0.1", port_, "/", "page", 5s, headers);
    EXPECT_EQ(ws.ok(), c.upgraded) << (ws.ok() ? "upgraded" : ws.error());
    if (!ws.ok()) {
      EXPECT_NE(ws.error().find("(HTTP 403)"), std::string::npos) << ws.error();
      EXPECT_TRUE(test::wait_until(
          [&] {
            return test::lines_told(*state_,
                                    "extension connection ended: handshake: a web page may not "
                                    "connect (Origin " +
                                        c.origin + ")") == 1;
          },
          10s));
    }
  }
}

// Peers that keep every place that waits for a hello taken, each connecting again as soon as it
// is sent away: programs of this user without an Origin, or a web page's sockets. The extension
// (Firefox by its origin, Chromium by its origin and the token) is admitted at every try.
TEST_F(ExtRoom, PeersThatNeverSayHelloDoNotKeepTheExtensionOut) {
  struct Flood {
    const char* what;
    std::string origin;
  };
  const Flood floods[] = {{"programs without an Origin", ""},
                          {"a web page", "https://page.example"}};
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    std::atomic<bool> over{false};
    std::atomic<size_t> held{0};
    std::vector<std::thread> squatters;
    // Joined however the case ends, a failed assertion included.
    struct JoinAll {
      std::vector<std::thread>& threads;
      std::atomic<bool>& over;
      ~JoinAll() {
        over = true;
        for (auto& t : threads) t.join();
      }
    } join_all{squatters, over};
    for (size_t i = 0; i < 2 * kMaxAwaitingHello; ++i) {
      squatters.emplace_back([&] {
        std::map<std::string, std::string> headers;
        if (!f.origin.empty()) headers["Origin"] = f.origin;
        while (!over) {
          auto ws = WsStream::connect("127.0.0.1", port_, "/", "squatter", 5s, headers);
          if (!ws.ok()) continue;
          ++held;
          // Silent until sent away.
          while (!over) {
            auto m = (*ws)->read_for(100ms);
            if (!m.ok() || (m->has_value() && (*m)->kind == WsMessage::kClose)) break;
          }
          --held;
        }
      });
    }
    if (f.origin.empty()) {
      EXPECT_TRUE(test::wait_until([&] { return held.load() == kMaxAwaitingHello; }, 20s))
          << held.load();
    }
    struct Try {
      const char* what;
      std::string origin;
      Json hello;
    };
    const Try tries[] = {
        {"Firefox", "moz-extension://0b4c-anything", test::hello("", false, "Firefox")},
        {"Chromium", kChromium, test::hello("tok-1", true, "Chrome")}};
    for (const Try& t : tries) {
      SCOPED_TRACE(t.what);
      for (int i = 0; i < 5; ++i) {
        auto c = test::ExtClient::connect(port_, t.origin);
        ASSERT_TRUE(c) << "try " << i << " was refused";
        ASSERT_TRUE(c->send(t.hello));
        EXPECT_TRUE(c->next_of("hello_ok", 10s)) << "try " << i;
        c->close();
      }
    }
    EXPECT_TRUE(wait_no_peers());
  }
}

// Each admitted peer holds a thread: beyond kMaxExtensionPeers a hello is refused with a reason,
// and a place given back admits the next.
TEST_F(ExtRoom, AdmittedPeersAreBounded) {
  std::vector<std::unique_ptr<test::ExtClient>> open;
  for (size_t i = 0; i < kMaxExtensionPeers; ++i) {
    auto c = admitted();
    ASSERT_TRUE(c) << "peer " << i;
    open.push_back(std::move(c));
  }
  for (int extra = 0; extra < 3; ++extra) {
    auto c = test::ExtClient::connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(test::hello("tok-1")));
    auto refused = c->next_of("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Json{{"type", "error"}, {"message", kTooManyPeers}}));
    EXPECT_TRUE(c->wait_closed());
  }
  EXPECT_EQ(state_->extension_peers.get().size(), kMaxExtensionPeers);
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::lines_told(*state_,
                                "extension connection ended: refused: 32 extension connections are "
                                "open already") == 3;
      },
      10s));
  open.front()->close();
  open.erase(open.begin());
  EXPECT_TRUE(test::wait_until(
      [&] { return state_->extension_peers.get().size() < kMaxExtensionPeers; }, 10s));
  EXPECT_TRUE(admitted());
}

}  // namespace
}  // namespace qel
