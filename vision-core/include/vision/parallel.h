// A small process-wide pool of worker threads for the matching core's row bands and refinement
// windows. One pool for the process, as many threads as cores, so searches running at the same
// time share the cores instead of each starting threads of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace qel::vision {

// Calls body(i) for every i in [0, count), spread over the pool; the caller works too and returns
// once every call has returned. Calls from inside a body run in the calling thread, one after the
// other (no nested fan-out). Bodies must not throw.
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// Threads that parallel_for may use, the caller included (at least 1).
size_t parallel_width();

}  // namespace qel::vision
