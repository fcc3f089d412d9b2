/*
 * Listens on the loopback address from its own thread, carries out the server side of each opening
 * handshake there and queues the finished stream until next() takes it. mu_ guards the queue, the
 * connection count and the quit flag. Handshakes run one after another, so a slow client holds up
 * those behind it.
 */
#include "net/fake_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qel::test {

TestWsServer::TestWsServer(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("test ws server: cannot listen");
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TestWsServer::~TestWsServer() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  // Joined before the close, so that loop() never polls a closed descriptor.
  thread_.join();
  close(fd_);
}

void TestWsServer::loop() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (quit_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the quit check even when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto ws = WsStream::accept(c, std::chrono::seconds(5),
                               [](const WsHandshakeRequest&) { return ok_status(); });
    std::lock_guard lk(mu_);
    // Counts failed handshakes too, so accepted() can exceed the number of streams next() hands
    // out.
    ++accepted_;
    if (ws.ok()) ready_.push_back(std::move(ws).value());
    cv_.notify_all();
  }
}

std::unique_ptr<WsStream> TestWsServer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !ready_.empty(); })) return nullptr;
  auto ws = std::move(ready_.front());
  ready_.pop_front();
  return ws;
}

int TestWsServer::accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

std::optional<std::string> TestWsServer::read_text(WsStream& ws,
                                                   std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Short slices let the deadline be checked between reads; binary messages are read and
    // skipped.
    auto m = ws.read_for(std::chrono::milliseconds(50));
    if (!m.ok()) return std::nullopt;
    if (m->has_value() && (*m)->kind == WsMessage::kText) return (*m)->data;
    if (m->has_value() && (*m)->kind == WsMessage::kClose) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qel::test
