// A WebSocket server on 127.0.0.1 for tests: accepts connections one at a time on its own
// thread and hands each to the test as a WsStream.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "net/ws_stream.h"

namespace qel::test {

class TestWsServer {
 public:
  // port 0: any free port.
  explicit TestWsServer(uint16_t port = 0);
  ~TestWsServer();

  uint16_t port() const { return port_; }
  // The next accepted connection, or null after the timeout.
  std::unique_ptr<WsStream> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a text message arrives (or the timeout); answers it, or nullopt.
  static std::optional<std::string> read_text(
      WsStream& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int accepted() const;

 private:
  void loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  bool quit_ = false;
  int accepted_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<WsStream>> ready_;
  std::thread thread_;
};

}  // namespace qel::test
