// Loopback ports for tests that start listeners of their own.
#pragma once

#include <cstdint>

namespace qel::test {

// A port the kernel picks on 127.0.0.1 and releases at once (a listener binds it a moment
// later); above 1025 and below 65535, so that the port after it is free to use as well. 0 when
// none could be had.
uint16_t free_loopback_port();

// The two ports of a program under test: the MCP bridge port it connects to and, one above it,
// the extension link's port on which it listens. Both were free on 127.0.0.1 when chosen, so the
// program meets neither another instance (another test, a user's program) nor a stranger's
// listener. Zeros when none could be had.
struct AppPorts {
  uint16_t bridge = 0;
  uint16_t link = 0;
};
AppPorts free_app_ports();

}  // namespace qel::test
