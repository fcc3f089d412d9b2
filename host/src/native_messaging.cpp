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

// Reads and drops n bytes: the body of a frame that is not kept.
bool skip_exact(int fd, uint64_t n) {
  char buf[65536];
  while (n > 0) {
    const size_t part = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (!read_exact(fd, buf, part)) return false;
    n -= part;
  }
  return true;
}

// One frame: the 32-bit little-endian length, then the text. A text the length cannot carry (4 GiB
// and more) would wrap it and leave the peer reading garbage: an error of the same id goes instead.
bool write_frame(int fd, const Json& id, std::string out) {
  if (out.size() > UINT32_MAX) {
    const size_t size = out.size();
    out = json_text(Json{{"id", id},
                         {"error",
                          {{"message", "reply_too_large: the answer has " + std::to_string(size) +
                                           " bytes, more than one message carries (4 GiB)"}}}});
  }
  const uint32_t n = static_cast<uint32_t>(out.size());
  unsigned char hdr[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return write_all(fd, hdr, 4) && write_all(fd, out.data(), out.size());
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
    if (len == 0) return;
    if (len > kMaxFrame) {
      // Refused unread (its id is inside it) and skipped, so the next message is read from its
      // own start: the peer learns why, and the host goes on.
      const std::string why = "bad_request: a message of " + std::to_string(len) +
                              " bytes is longer than the " + std::to_string(kMaxFrame) +
                              " bytes (64 MiB) a host message may have";
      if (!write_frame(out_fd, nullptr,
                       json_text(Json{{"id", nullptr}, {"error", {{"message", why}}}})))
        return;
      if (!skip_exact(in_fd, len)) return;
      continue;
    }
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
    if (!write_frame(out_fd, reply["id"], json_text(reply))) return;
  }
}

void serve_native_messaging() { serve_native_messaging(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace qel
