// Loopback ports for tests that start listeners of their own.
#pragma once

#include <cstdint>

namespace qel::test {

// A port the kernel picks on 127.0.0.1 and releases at once (a listener binds it a moment
// later); above 1025 and below 65535, so that the port after it is free to use as well. 0 when
// none could be had.
uint16_t free_loopback_port();

}  // namespace qel::test
