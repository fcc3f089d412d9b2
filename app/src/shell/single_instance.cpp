#include "single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qel::shell {
namespace {

constexpr const char* kActivate = "activate ";
constexpr size_t kMaxRequest = 4096;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] == 0: the abstract namespace
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Reads until a line break, end of input, the size cap or the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (line.size() < kMaxRequest) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, size_t(got));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line;
    }
  }
  return line;
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Abstract sockets carry no file permissions: only this user's processes may ask for the window.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

void serve(int listen_fd, std::string title, std::function<bool()> activate) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Fd conn(c);
    if (!peer_is_same_user(c)) continue;
    std::string line = read_line(c, std::chrono::seconds(2));
    bool raised = false;
    if (line.rfind(kActivate, 0) == 0 && line.substr(std::strlen(kActivate)) == title) {
      raised = activate();
    }
    write_all(c, raised ? "ok\n" : "none\n");
  }
}

}  // namespace

std::string instance_socket_name(const std::string& display) {
  return "QelvaneRPA.desktop-app-" + std::to_string(::getuid()) + "-" + display;
}

InstanceRole claim_single_instance(const std::string& display, const std::string& title,
                                   std::function<bool()> activate, bool* raised) {
  if (raised) *raised = false;
  sockaddr_un addr;
  socklen_t len = make_address(instance_socket_name(display), addr);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return InstanceRole::kFirst;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(sock.fd, 8) != 0) return InstanceRole::kFirst;
    int fd = sock.release();
    std::thread(serve, fd, title, std::move(activate)).detach();
    return InstanceRole::kFirst;
  }
  if (errno != EADDRINUSE) return InstanceRole::kFirst;

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return InstanceRole::kSecond;
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    write_all(client.fd, std::string(kActivate) + title + "\n");
    // The answer only tells whether a window was raised; a second start leaves either way.
    bool ok = read_line(client.fd, std::chrono::seconds(3)) == "ok";
    if (raised) *raised = ok;
  }
  return InstanceRole::kSecond;
}

}  // namespace qel::shell
