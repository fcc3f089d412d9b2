// How many heaps the C library's allocator keeps for the process's threads.
#pragma once

namespace qel::platform {

// Heaps that the threads of the process share. The C library gives each new thread a heap of its
// own, up to eight per core, and what one heap frees the others cannot use: the program's many
// threads (the window, the links, each run and MCP call, the readers of the text engines and
// OpenCV's pool) would each keep what they once held, and the process would grow with every new
// thread that did large work. Two shared heaps serve the program's few long-lived large buffers
// (layer outputs, images) as well.
inline constexpr int kSharedHeaps = 2;

// Bounds the allocator to kSharedHeaps heaps. Takes effect only for heaps not made yet: called
// first in main, before any thread starts (a thread that has allocated keeps its own heap).
// Whether the allocator took the bound.
bool share_heaps();

}  // namespace qel::platform
