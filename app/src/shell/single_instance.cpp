#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "host/settings.h"
#include "platform/folders.h"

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

// A socket path in the file system; false when it does not fit the address.
bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Reads until a line break, end of input, the size cap or the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (line.size() < kMaxRequest) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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

// The folder keeps other users out; the credentials are checked all the same, so that a socket
// handed on by some other means cannot ask for the window or answer for it.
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

std::string instance_file_name(const std::string& display, const char* suffix) {
  std::string name = "desktop-app-";
  for (char c : display) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == ':' || c == '-';
    name += plain ? c : '_';
  }
  return name + suffix;
}

namespace {

// The runtime folder; when that is not this user's own (without XDG_RUNTIME_DIR another user may
// have made /tmp/qelvane-<uid> first), the data folder, which lies in the user's home.
std::optional<std::filesystem::path> instance_folder() {
  if (auto runtime = platform::private_temp_dir(); runtime.ok()) return *runtime;
  std::filesystem::path data = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  struct stat st {};
  if (::lstat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return data;
}

}  // namespace

InstanceRole claim_single_instance(const std::string& display, const std::string& title,
                                   std::function<bool()> activate, bool* raised) {
  if (raised) *raised = false;
  auto folder = instance_folder();
  if (!folder) return InstanceRole::kFirst;
  const std::string lock_path = (*folder / instance_file_name(display, ".lock")).string();
  const std::string sock_path = (*folder / instance_file_name(display, ".sock")).string();
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return InstanceRole::kFirst;
  sockaddr_un addr;
  socklen_t len = 0;
  const bool addressable = make_address(sock_path, addr, len);
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
    // Held for the life of the process; the kernel lets go of it when the process ends.
    (void)lock.release();
    if (!addressable) return InstanceRole::kFirst;
    // A socket left by an instance that ended is in the way of the new one.
    (void)::unlink(sock_path.c_str());
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0 || ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(sock.fd, 8) != 0) {
      return InstanceRole::kFirst;
    }
    std::thread(serve, sock.release(), title, std::move(activate)).detach();
    return InstanceRole::kFirst;
  }
  if (errno != EWOULDBLOCK) return InstanceRole::kFirst;
  if (!addressable) return InstanceRole::kSecond;
  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return InstanceRole::kSecond;
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      peer_is_same_user(client.fd)) {
    write_all(client.fd, std::string(kActivate) + title + "\n");
    // The answer only tells whether a window was raised; a second start leaves either way.
    bool ok = read_line(client.fd, std::chrono::seconds(3)) == "ok";
    if (raised) *raised = ok;
  }
  return InstanceRole::kSecond;
}

}  // namespace qel::shell
