// Detached threads with a chosen stack reservation (std::thread cannot set one).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace qel {

// The macro thread's reservation: 256 MiB of address space, committed only as it is touched.
inline constexpr std::size_t kMacroStackBytes = 268435456;

// Starts `body` on a detached thread named `name` (at most 15 bytes show) with `stack_bytes` of
// stack (0: the system default). The error names the call that failed and the system's text.
VoidResult spawn_detached(const std::string& name, std::size_t stack_bytes,
                          std::function<void()> body);

}  // namespace qel
