// The listener of the browser-extension link: 127.0.0.1 at the MCP bridge port plus 1, following
// changes of that port in the settings, one thread per accepted connection. At most
// kMaxAwaitingHello connections wait for their hello at once, and as many again whose opening
// request shows a browser extension's Origin; further ones are closed at accept.
// A connection from a socket of another user (or one whose owner cannot be told) is closed at
// accept, before its handshake: the link drives this user's desktop.
// Lines about refused peers are logged at most once a second for each kind, with the count of
// those left out.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/app_state.h"

namespace qel {

// The bridge port plus 1, saturating at 65535.
uint16_t extension_link_port(uint16_t bridge_port);

// Body of the "ext-server" thread. Runs until the process ends (or `quit` is set: tests; the
// connections it started go on until they end by themselves).
void run_extension_endpoint(AppStateHandle state, const std::atomic<bool>* quit = nullptr);

}  // namespace qel
