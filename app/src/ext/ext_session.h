// One browser-extension connection: the WebSocket handshake, the admission of the peer's hello,
// then turns of one bounded read and the connection's outgoing work (queued messages, new run-log
// lines, macro-call results, status, run results).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calls/macro_calls.h"
#include "ext/ext_release.h"
#include "host/json.h"
#include "net/ws_stream.h"
#include "platform/result.h"
#include "shared/app_state.h"
#include "shared/log_throttle.h"

namespace qel {

// Every pass of a session waits at most this long for the peer.
inline constexpr std::chrono::milliseconds kExtensionTurn{150};
// A peer that has not been admitted this long after set-up is sent away.
inline constexpr std::chrono::seconds kHelloDeadline{5};
// Run-log lines forwarded per turn at most.
inline constexpr size_t kLogLinesPerTurn = 200;

// Connections accepted but not yet admitted at most at once: each costs a thread and four
// descriptors for up to kHelloDeadline, and a peer needs no token to make them. Connections whose
// opening request shows a browser extension's Origin have places of their own, as many again, so
// that programs waiting without a hello (no browser sends a WebSocket without an Origin) cannot
// keep the extension out.
inline constexpr size_t kMaxAwaitingHello = 16;

// Admitted peers at most at once: each holds a thread for as long as it stays. A browser has a
// few (the extension's background and its side panels); a hello beyond them is refused.
inline constexpr size_t kMaxExtensionPeers = 32;
inline constexpr const char* kTooManyPeers =
    "busy: 32 extension connections are open already; close one and connect again";

// What the listener and its connection threads share: the counts of connections still waiting for
// their hello (those with an extension's Origin apart), and the throttle of the lines about peers
// that were sent away (a peer that is refused again and again must not grow log.txt without end).
struct ExtensionGate {
  std::atomic<size_t> awaiting_hello{0};
  std::atomic<size_t> awaiting_extension_hello{0};
  LogThrottle refusals;
};

// A connection's place among those awaiting their hello: taken by the listener at accept (none
// when kMaxAwaitingHello of its kind are taken), given back at admission or when the session
// ends. `extension_origin`: the place is one of those kept for an extension's Origin.
class HelloSlot {
 public:
  static std::optional<HelloSlot> take(std::shared_ptr<ExtensionGate> gate,
                                       bool extension_origin = false);
  HelloSlot(HelloSlot&& o) noexcept
      : gate_(std::move(o.gate_)), held_(o.held_), extension_origin_(o.extension_origin_) {
    o.held_ = false;
  }
  HelloSlot& operator=(HelloSlot&&) = delete;
  HelloSlot(const HelloSlot&) = delete;
  HelloSlot& operator=(const HelloSlot&) = delete;
  ~HelloSlot() { release(); }
  void release();
  bool held() const { return held_; }
  ExtensionGate& gate() const { return *gate_; }

 private:
  HelloSlot(std::shared_ptr<ExtensionGate> gate, bool extension_origin)
      : gate_(std::move(gate)), extension_origin_(extension_origin) {}
  std::atomic<size_t>& count() const {
    return extension_origin_ ? gate_->awaiting_extension_hello : gate_->awaiting_hello;
  }
  std::shared_ptr<ExtensionGate> gate_;
  bool held_ = true;
  bool extension_origin_ = false;
};

// State of one session, private to its thread. The macro-call fields (connection id, last
// forwarded log line, pending run_done, call in flight) are the base.
struct ExtensionSession : MacroCallSession {
  AppStateHandle state;
  std::unique_ptr<WsStream> ws;
  std::string origin;  // the handshake's Origin header; empty when missing or not printable
  bool origin_allowed = false;
  std::string token;  // the MCP token at set-up; never logged or sent
  std::chrono::steady_clock::time_point started{};
  bool admitted = false;
  std::optional<ExtensionConnectionGuard> guard;
  std::string status_fingerprint_text;
  std::chrono::steady_clock::time_point status_sent_at{};
  HelloSlot* slot = nullptr;  // given back at admission
};

// The body of a connection's thread: serves it and logs "extension connection ended: {}" for
// every error except a peer that left before the handshake finished. Owns `fd`.
// With a slot (the listener's connections), the lines of sessions that end before admission go
// through the gate's throttle.
void extension_connection_thread(AppStateHandle state, int fd);
void extension_connection_thread_in(AppStateHandle state, int fd, HelloSlot slot);
VoidResult serve_extension_connection(AppStateHandle state, int fd, HelloSlot* slot = nullptr);

// One text frame of compact JSON, sent at once.
VoidResult send_json_message(WsStream& ws, const Json& message);

// "chrome-extension://" with one of the built-in extension ids (trailing "/" ignored), or
// "moz-extension://" with anything after it.
bool is_allowed_extension_origin(std::string_view origin);

// "chrome-extension://" or "moz-extension://" with anything after it: a browser extension's page.
bool is_extension_origin(std::string_view origin);
// Every browser sends an Origin with a WebSocket, and a page's is its scheme, host and port (or the
// opaque "null" of sandboxed, data: and file: pages): any Origin but an extension's is a web page,
// whose handshake is refused at once. A program that sends none is not a page.
bool is_web_page_origin(std::string_view origin);

// The Origin header as the session keeps it: empty when any byte is not a visible ASCII character
// or a tab.
std::string printable_origin(std::string_view header);

struct HelloVerdict {
  bool accepted = false;
  bool dev = false;  // "devBrowser" true with the client "qelvane-extension"
};
// A development hello alone admits nobody: it needs the token or an allowed origin like any other
// (a web page may open a WebSocket to the loopback address and claim to be a development build).
HelloVerdict judge_hello(const Json& hello, bool origin_allowed, const std::string& token);

// "{browser} v{version}" with the defaults "browser" and "?".
std::string hello_label(const Json& hello);
// The "browser extension connected (...)" line.
std::string connected_line(bool origin_allowed, bool dev, const std::string& label,
                           bool side_panel);

}  // namespace qel
