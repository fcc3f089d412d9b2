#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/input_state.h"
#include "tests/support/test_display.h"

namespace qel::platform {
namespace {

// A failsafe watcher opens a reader for each macro run and closes it when the run ends, while the
// next run's watcher opens its own. Xlib's extension libraries keep one list of displays for the
// whole process and add a display to it partly outside their lock, so a reader set up while
// another one closes its connection corrupted the heap.
TEST(InputStateReader, ReadersOpenedAndClosedOnManyThreadsAtOnceKeepTheHeapWhole) {
  test::TestDisplay::shared();
  const int threads = 6, rounds = 40;
  std::vector<std::thread> workers;
  std::atomic<int> pointers{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        InputStateReader reader;
        if (reader.pointer()) ++pointers;
        reader.escape_pressed_since_last();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(pointers.load(), threads * rounds);
}

}  // namespace
}  // namespace qel::platform
