// Who owns the other end of a TCP connection on the loopback address. Every local user can reach
// 127.0.0.1, and SO_PEERCRED answers nothing for TCP; the kernel's socket tables
// (/proc/net/tcp and tcp6) list each socket's addresses, owner and inode instead.
#pragma once

#include <sys/types.h>

#include <optional>

namespace qel {

// The user owning the peer's end of an accepted loopback connection `fd`: the uid the kernel lists
// for the socket whose local address is this connection's remote one (tcp, or tcp6 for a peer of
// a dual-stack socket). Nullopt when it is not listed (the peer is gone).
std::optional<uid_t> loopback_peer_uid(int fd);

// The user owning the server's end of a connection `fd` made to 127.0.0.1: the process that
// accepted it once it has been accepted (the socket has an inode then), before that the owner of
// the listening socket on that port whose queue holds it. Nullopt when neither is listed, or when
// listeners of more than one user could hold it.
std::optional<uid_t> loopback_server_uid(int fd);

}  // namespace qel
