// A WebSocket connection read in turns: each read waits at most a given time and then answers
// "nothing yet" with the connection intact, so a loop can do its other work between reads
// without a second thread. Used by both links (client to the MCP bridge, server for the browser
// extension); one thread owns one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qel {

struct WsMessage {
  enum Kind { kText, kBinary, kClose } kind = kText;
  std::string data;
};

// What the server side saw of the opening handshake.
struct WsHandshakeRequest {
  std::string target;
  std::map<std::string, std::string> headers;   // names lower-cased; the last of repeated ones
  std::map<std::string, size_t> header_counts;  // how often each (lower-cased) name came
};

class WsStream {
 public:
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  // Client: TCP to host:port with no-delay, then the opening handshake for `target` with a
  // User-Agent. Redirect answers are not followed: only a 101 opens the link.
  // `headers` go into the handshake request as well (a test peer's Origin). `vet`, when given,
  // looks at the connected socket (its descriptor) before a byte is sent on it; an error text
  // ends the attempt with that text.
  static Result<std::unique_ptr<WsStream>> connect(
      const std::string& host, uint16_t port, const std::string& target,
      const std::string& user_agent, std::chrono::milliseconds timeout,
      const std::map<std::string, std::string>& headers = {},
      const std::function<VoidResult(int)>& vet = {});

  // Server: takes an accepted TCP socket (descriptor), reads the opening handshake within
  // `timeout`, lets `admit` look at it (an error text refuses the upgrade with 403) and accepts.
  static Result<std::unique_ptr<WsStream>> accept(
      int fd, std::chrono::milliseconds timeout,
      const std::function<VoidResult(const WsHandshakeRequest&)>& admit);

  // Waits at most `wait` for one message. nullopt: nothing arrived yet (the read stays pending
  // and goes on in the next call). Pings are answered with a pong of the same payload.
  Result<std::optional<WsMessage>> read_for(std::chrono::milliseconds wait);

  // Sends one text message; waits for it to go out (at most `timeout`).
  VoidResult write_text(const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a close frame (no status code); failures are ignored.
  void close();

  // Sends a ping with this payload (tests play the peer with it).
  VoidResult ping(const std::string& payload);
  // Pings answered and pongs received so far.
  uint64_t pongs_sent() const;
  uint64_t pongs_received() const;

 private:
  struct Impl;
  explicit WsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel
