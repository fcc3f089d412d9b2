#include "ext/ext_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "ext/ext_session.h"
#include "net/loopback_owner.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

std::string os_error(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

bool quitting(const std::atomic<bool>* quit) { return quit && quit->load(); }

// Sleeps in short steps so that a test's quit is noticed; the process itself never sets it.
void pause_for(std::chrono::milliseconds d, const std::atomic<bool>* quit) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!quitting(quit) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 100ms));
  }
}

// A listening socket on 127.0.0.1, or the errno of the call that failed.
int open_listener(uint16_t port, int& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // Connections this listener closed stay in TIME_WAIT on its port for a minute; without this a
  // restarted program could not listen again until they are gone. (On Linux it does not let a
  // second listener share the port.)
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A connection is handed to accept once its first bytes are in: the opening request is there to
  // be looked at when it is taken (its Origin chooses its place), and a peer that only connects
  // reaches accept seconds later, if ever.
  int defer_seconds = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the opening request that has arrived on `fd` so far (looked at, not taken) carries one
// Origin header, complete, with a browser extension's origin.
bool shows_extension_origin(int fd) {
  char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  std::string_view head(buf, size_t(n));
  if (size_t end = head.find("\r\n\r\n"); end != std::string_view::npos)
    head = head.substr(0, end + 2);
  int origins = 0;
  bool extension = false;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    if (next == std::string_view::npos) break;  // a line still on its way
    std::string_view line = head.substr(at + 2, next - at - 2);
    at = next;
    if (line.size() < 7) continue;
    std::string name(line.substr(0, 7));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "origin:") continue;
    std::string_view value = line.substr(7);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    ++origins;
    extension = is_extension_origin(value);
  }
  return origins == 1 && extension;
}

// Lines about refused peers that the throttle held back are told once their second has passed.
void flush_refusals(AppState& state, ExtensionGate& gate) {
  for (const std::string& line : gate.refusals.flush()) append_run_log(state, "info", line);
}

}  // namespace

uint16_t extension_link_port(uint16_t bridge_port) {
  return bridge_port == 65535 ? uint16_t{65535} : static_cast<uint16_t>(bridge_port + 1);
}

void run_extension_endpoint(AppStateHandle state, const std::atomic<bool>* quit) {
  auto gate = std::make_shared<ExtensionGate>();
  const std::string full_line =
      "extension endpoint: connection refused: " + std::to_string(kMaxAwaitingHello) +
      " connections are still waiting for their hello";
  const std::string full_extension_line =
      "extension endpoint: connection refused: " + std::to_string(kMaxAwaitingHello) +
      " connections with an extension's origin are still waiting for their hello";
  while (!quitting(quit)) {
    const uint16_t port = extension_link_port(settings_snapshot(*state).mcpBridgePort);
    int err = 0;
    int listener = open_listener(port, err);
    if (listener < 0) {
      append_run_log(*state, "error",
                     "extension endpoint: cannot listen on port " + std::to_string(port) + ": " +
                         os_error(err) + " (another app instance running?)");
      pause_for(5s, quit);
      pause_for(500ms, quit);
      continue;
    }
    append_run_log(*state, "status",
                   "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/");
    int flags = ::fcntl(listener, F_GETFL, 0);
    if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);

    while (!quitting(quit)) {
      if (extension_link_port(settings_snapshot(*state).mcpBridgePort) != port) {
        ::close(listener);
        listener = -1;
        pause_for(500ms, quit);
        break;
      }
      flush_refusals(*state, *gate);
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Any local user can reach 127.0.0.1; only this user's own programs may drive this
        // user's desktop, whatever origin or token they show. Judged before the handshake and
        // before a hello place is taken, so another user's peers cannot keep the extension out.
        const std::optional<uid_t> owner = loopback_peer_uid(fd);
        if (!owner || *owner != ::geteuid()) {
          ::close(fd);
          if (auto told = gate->refusals.admit(
                  owner ? "extension endpoint: connection refused: the peer belongs to another "
                          "user (uid " +
                              std::to_string(*owner) + ")"
                        : std::string("extension endpoint: connection refused: the peer's owner is "
                                      "unknown"))) {
            append_run_log(*state, "info", *told);
          }
          continue;
        }
        const bool extension = shows_extension_origin(fd);
        auto slot = HelloSlot::take(gate, extension);
        if (!slot) {
          // Taken off the queue and closed at once, so that the queue cannot hold the next peer.
          ::close(fd);
          if (auto told = gate->refusals.admit(extension ? full_extension_line : full_line)) {
            append_run_log(*state, "info", *told);
          }
          continue;
        }
        try {
          std::thread(extension_connection_thread_in, state, fd, std::move(*slot)).detach();
        } catch (const std::system_error& e) {
          // Out of threads for the moment (a flood, a full system): this peer is refused and the
          // link stays up for the next, instead of ending for the rest of the process.
          ::close(fd);
          if (auto told = gate->refusals.admit(
                  std::string("extension endpoint: connection refused: cannot start its thread: ") +
                  e.what())) {
            append_run_log(*state, "info", *told);
          }
        }
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(100ms);
      } else {
        std::this_thread::sleep_for(500ms);
      }
    }
    if (listener >= 0) ::close(listener);
  }
}

}  // namespace qel
