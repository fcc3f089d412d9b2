// The host library's entry points: every desktop operation is a host call, a method name and a
// JSON value of parameters answered by a JSON value or an error text.
#pragma once

#include <string_view>

#include "host/host_result.h"
#include "qel/version.h"

namespace qel {

struct HostContext;

// Runs the owning handler on the calling thread. Names are compared byte for byte; a name no
// handler owns is answered "Unknown method: <name>".
HostResult host_dispatch(std::string_view method, const Json& params);
// The same over the facilities of `ctx` (the first form hands the desktop's own).
HostResult host_dispatch(HostContext& ctx, std::string_view method, const Json& params);

// The native-messaging loop on stdin/stdout: 32-bit little-endian length, then JSON. Returns when
// input ends or anything goes wrong; the caller exits with status 0.
void serve_native_messaging();

// The same loop on explicit descriptors (tests).
void serve_native_messaging(int in_fd, int out_fd);

}  // namespace qel
