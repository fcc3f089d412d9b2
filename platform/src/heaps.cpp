#include "platform/heaps.h"

#include <malloc.h>

namespace qel::platform {

bool share_heaps() { return ::mallopt(M_ARENA_MAX, kSharedHeaps) == 1; }

}  // namespace qel::platform
