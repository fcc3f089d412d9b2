#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel::test {
namespace {

// A socket bound to 127.0.0.1:`port` (0: the kernel picks), or -1.
int bound_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

uint16_t free_loopback_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    // Accepts 1026 to 65534; a failed bind or lookup leaves 0, which falls outside and leads to
    // another attempt.
    if (port > 1025 && port < 65535) return port;
  }
  return 0;
}

AppPorts free_app_ports() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = bound_socket(0);
    if (first < 0) return {};
    // If the kernel picks 40000, then 40001 is tried while 40000 is still held. 65535 is refused
    // because adding one would wrap to 0, which asks the kernel for an arbitrary port; the 0 of a
    // failed port_of is refused too.
    const uint16_t bridge = port_of(first);
    // Both are held at once, so neither is a port that someone else took in between.
    int second =
        bridge > 1025 && bridge < 65535 ? bound_socket(static_cast<uint16_t>(bridge + 1)) : -1;
    ::close(first);
    if (second >= 0) {
      ::close(second);
      return {bridge, static_cast<uint16_t>(bridge + 1)};
    }
  }
  return {};
}

}  // namespace qel::test
