// Waiting in tests for what another thread or process does, without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace qel::test {

// Polls `done` until it answers true or `timeout` passes; answers the last result. For states of
// another process that send no event (a property set by the window manager).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qel::test
