/*
 * Polls a condition every 5 ms against the steady clock, testing it before the deadline so even a
 * zero timeout checks once.
 */
#include "tests/support/waits.h"

#include <thread>

namespace qel::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qel::test
