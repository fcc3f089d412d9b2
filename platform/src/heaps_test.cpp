#include "platform/heaps.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

namespace qel::platform {
namespace {

// Bytes of the blocks that the allocator maps on their own, now.
size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

// A block that the compiler cannot leave out: it is written.
void* touched_block(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p) static_cast<volatile char*>(p)[bytes - 1] = 1;
  return p;
}

// After a reading frees a large block, the next reading's large blocks are still mapped on their
// own (and go back to the system when freed) instead of being cut from the heaps, where they
// would leave holes that the blocks of the reading after it do not fit. Blocks below the bound
// stay in the heaps, where they are used again without being mapped anew.
TEST(SharedHeapBounds, LargeBlocksStayMappedAfterALargeBlockIsFreed) {
  ASSERT_TRUE(share_heaps());
  struct Case {
    size_t freed_first;  // a large block that a reading freed
    size_t later;        // a block of the next reading
    bool mapped;
  };
  constexpr size_t kMiB = size_t(1) << 20;
  const Case cases[] = {
      {24 * kMiB, kMappedBlockBytes, true}, {30 * kMiB, 6 * kMiB, true},
      {16 * kMiB, 12 * kMiB, true},         {12 * kMiB, 30 * kMiB, true},
      {24 * kMiB, 64 * kMiB, true},         {24 * kMiB, 1 * kMiB, false},
      {24 * kMiB, kMiB / 16, false},        {8 * kMiB, kMappedBlockBytes - 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "freed " << c.freed_first << " bytes, then " << c.later);
    void* first = touched_block(c.freed_first);
    ASSERT_NE(first, nullptr);
    std::free(first);
    const size_t before = mapped_bytes();
    void* later = touched_block(c.later);
    ASSERT_NE(later, nullptr);
    const size_t during = mapped_bytes();
    std::free(later);
    if (c.mapped) {
      EXPECT_GE(during, before + c.later);
      EXPECT_LE(mapped_bytes(), before);  // and it went back when freed
    } else {
      EXPECT_EQ(during, before);
    }
  }
}

}  // namespace
}  // namespace qel::platform
