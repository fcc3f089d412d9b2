#include "net/loopback_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace qel {
namespace {

// One row of /proc/net/tcp or tcp6.
struct SocketRow {
  std::string local, remote;  // "address:port" as the table writes them
  unsigned state = 0;         // 0x0A: listening
  uid_t uid = 0;
  unsigned long inode = 0;  // 0: no process holds the socket yet (a connection not yet accepted)
};

constexpr unsigned kListen = 0x0A;

std::vector<SocketRow> read_table(const char* table) {
  std::vector<SocketRow> rows;
  FILE* f = std::fopen(table, "re");
  if (!f) return rows;
  char line[512];
  (void)std::fgets(line, sizeof line, f);  // the heading
  while (std::fgets(line, sizeof line, f)) {
    char loc[64], rem[64];
    SocketRow r;
    unsigned long uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", loc, rem, &r.state, &uid,
                    &r.inode) != 5) {
      continue;
    }
    r.local = loc;
    r.remote = rem;
    r.uid = static_cast<uid_t>(uid);
    rows.push_back(std::move(r));
  }
  std::fclose(f);
  return rows;
}

// The text the tables show for an IPv4 endpoint: the address's 32 bits as stored, in hexadecimal,
// and the port; in tcp6 as ::ffff:a.b.c.d, four 32-bit words of the stored bytes.
std::string endpoint_text(uint32_t raw_address, uint16_t port, bool v6) {
  char buf[64];
  if (v6) {
    std::snprintf(buf, sizeof buf, "0000000000000000FFFF0000%08" PRIX32 ":%04X", raw_address,
                  unsigned(port));
  } else {
    std::snprintf(buf, sizeof buf, "%08" PRIX32 ":%04X", raw_address, unsigned(port));
  }
  return buf;
}

std::string endpoint_text(const sockaddr_in& a, bool v6) {
  return endpoint_text(a.sin_addr.s_addr, ntohs(a.sin_port), v6);
}

// Both addresses of a connected IPv4 socket.
bool ends(int fd, sockaddr_in& mine, sockaddr_in& theirs) {
  socklen_t n = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 || mine.sin_family != AF_INET)
    return false;
  n = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &n) != 0 ||
      theirs.sin_family != AF_INET) {
    return false;
  }
  return true;
}

// The row of the socket at the other end: its local address is our remote one and back.
std::optional<SocketRow> other_end(const sockaddr_in& mine, const sockaddr_in& theirs) {
  for (bool v6 : {false, true}) {
    const std::string local = endpoint_text(theirs, v6), remote = endpoint_text(mine, v6);
    for (SocketRow& r : read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp")) {
      if (r.local == local && r.remote == remote && r.state != kListen) return std::move(r);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in mine{}, peer{};
  if (!ends(fd, mine, peer)) return std::nullopt;
  // The peer made its socket with connect(): the socket is its own from the start.
  if (auto row = other_end(mine, peer)) return row->uid;
  return std::nullopt;
}

std::optional<uid_t> loopback_server_uid(int fd) {
  sockaddr_in mine{}, server{};
  if (!ends(fd, mine, server)) return std::nullopt;
  std::optional<SocketRow> row = other_end(mine, server);
  if (!row) return std::nullopt;
  // Accepted: the socket belongs to the process that accepted it, which reads what we send.
  if (row->inode != 0) return row->uid;
  // Still in a listener's queue, where the kernel may list it as root's: the listener that
  // queued it is one of those on the server's port that take 127.0.0.1 (that address, the IPv4
  // wildcard, or in tcp6 the mapped address and the dual-stack wildcard). Its owner decides.
  const uint16_t port = ntohs(server.sin_port);
  const std::string takers[] = {
      endpoint_text(server.sin_addr.s_addr, port, false),
      endpoint_text(0, port, false),
      endpoint_text(server.sin_addr.s_addr, port, true),
  };
  char any6[64];
  std::snprintf(any6, sizeof any6, "00000000000000000000000000000000:%04X", unsigned(port));
  std::optional<uid_t> owner;
  for (bool v6 : {false, true}) {
    for (const SocketRow& r : read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp")) {
      if (r.state != kListen) continue;
      bool takes = r.local == any6;
      for (const std::string& t : takers) takes = takes || r.local == t;
      if (!takes) continue;
      if (owner && *owner != r.uid) return std::nullopt;
      owner = r.uid;
    }
  }
  return owner;
}

}  // namespace qel
