#include "platform/heaps.h"

#include <malloc.h>

namespace qel::platform {

bool share_heaps() {
  const bool heaps = ::mallopt(M_ARENA_MAX, kSharedHeaps) == 1;
  // Setting the bound also ends the allocator's raising of it.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, int(kMappedBlockBytes)) == 1;
  return heaps && mapped;
}

}  // namespace qel::platform
