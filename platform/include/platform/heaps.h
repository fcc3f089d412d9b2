// How the C library's allocator keeps the process's memory: how many heaps its threads share, and
// which blocks it maps on their own.
#pragma once

#include <cstddef>

namespace qel::platform {

// Heaps that the threads of the process share. The C library gives each new thread a heap of its
// own, up to eight per core, and what one heap frees the others cannot use: the program's many
// threads (the window, the links, each run and MCP call, the readers of the text engines and
// OpenCV's pool) would each keep what they once held, and the process would grow with every new
// thread that did large work. Two shared heaps serve the program's few long-lived large buffers
// (layer outputs, images) as well.
inline constexpr int kSharedHeaps = 2;

// Blocks of at least this many bytes are mapped on their own and go back to the system when they
// are freed. The C library starts at 128 KiB but raises its bound to the size of every mapped
// block freed, up to 32 MiB: after one reading, the next one's layer outputs and images (one to
// tens of megabytes each, about 200 MB for a whole display) are cut from the heaps, where the
// holes that one reading leaves do not fit the next one's blocks, and the heaps grow past what
// is in use at once. A fixed bound keeps the large blocks out of the heaps for good; at 1 MiB
// the many small buffers of the readings were mapped too, and readings took twice as long.
inline constexpr size_t kMappedBlockBytes = size_t(4) << 20;

// Bounds the allocator to kSharedHeaps heaps and maps blocks of kMappedBlockBytes and more on
// their own. The heap bound takes effect only for heaps not made yet: called first in main,
// before any thread starts (a thread that has allocated keeps its own heap), and again by the
// text readings for processes that start elsewhere. Whether the allocator took both.
bool share_heaps();

}  // namespace qel::platform
