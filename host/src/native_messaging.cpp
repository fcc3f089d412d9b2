#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"

namespace qel {
namespace {

// The largest message a browser sends to a native host. A longer announced length is refused
// before anything is allocated, so four bytes from the peer cannot exhaust memory.
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;
constexpr int kMaxNesting = 128;

bool read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void serve_native_messaging(int in_fd, int out_fd) {
  // A closed output pipe must end the loop, not the process.
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    unsigned char len_bytes[4];
    if (!read_exact(in_fd, len_bytes, 4)) return;
    uint32_t len = uint32_t(len_bytes[0]) | uint32_t(len_bytes[1]) << 8 |
                   uint32_t(len_bytes[2]) << 16 | uint32_t(len_bytes[3]) << 24;
    if (len == 0 || len > kMaxFrame) return;
    std::string body(len, '\0');
    if (!read_exact(in_fd, body.data(), len)) return;
    auto msg = parse_json(body, kMaxNesting);
    if (!msg) return;

    Json id = nullptr;
    std::string method;
    Json params = nullptr;
    if (msg->is_object()) {
      if (auto it = msg->find("id"); it != msg->end()) id = *it;
      if (auto it = msg->find("method"); it != msg->end() && it->is_string()) method = *it;
      if (auto it = msg->find("params"); it != msg->end()) params = *it;
    }
    HostResult r = host_dispatch(method, params);
    Json reply = {{"id", std::move(id)}};
    if (r) {
      reply["result"] = std::move(r).value();
    } else {
      reply["error"] = {{"message", r.error()}};
    }
    std::string out = json_text(reply);
    uint32_t n = static_cast<uint32_t>(out.size());
    unsigned char hdr[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    if (!write_all(out_fd, hdr, 4) || !write_all(out_fd, out.data(), out.size())) return;
  }
}

void serve_native_messaging() { serve_native_messaging(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace qel
