#include "mcp/tool_call_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// A gate the calls wait at until the test opens it, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<size_t> now{0}, peak{0};
  std::mutex ran_mu;
  std::multiset<int> ran;

  void pass(int id) {
    size_t n = ++now;
    for (size_t p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    --now;
    std::lock_guard lk(ran_mu);
    ran.insert(id);
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// More calls than workers wait their turn instead of being refused; only calls past the capacity
// are refused, with the busy text, and never run. Every call taken runs exactly once, no more
// than the workers at a time, and the workers end once nothing is left.
TEST(ToolCallQueue, CallsBeyondTheWorkersWaitAndOnlyAFloodIsRefused) {
  struct Case {
    const char* what;
    size_t workers, capacity;
    int calls;
  } cases[] = {
      {"fewer calls than workers", 4, 16, 3},
      {"three times the workers", 3, 16, 9},
      {"past the capacity", 3, 8, 20},
      {"one worker", 1, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    std::vector<int> refused;
    {
      ToolCallQueue q(c.workers, c.capacity);
      for (int id = 0; id < c.calls; ++id) {
        auto r = q.submit([&gate, id] { gate.pass(id); });
        if (r) {
          EXPECT_EQ(
              *r,
              "busy: " + std::to_string(c.capacity) +
                  " tool calls are already waiting or running; call again once one has answered");
          refused.push_back(id);
        }
      }
      const size_t taken = std::min<size_t>(size_t(c.calls), c.capacity);
      const size_t at_once = std::min(taken, c.workers);
      EXPECT_TRUE(test::wait_until([&] { return gate.now.load() == at_once; }, 30s))
          << gate.now.load();
      EXPECT_EQ(q.running(), at_once);
      EXPECT_EQ(q.waiting(), taken - at_once);
      EXPECT_LE(q.workers(), c.workers);
      gate.release();
      EXPECT_TRUE(test::wait_until([&] { return q.workers() == 0; }, 30s));
      EXPECT_EQ(q.running() + q.waiting(), 0u);
      // Room again once the flood has run.
      std::atomic<bool> later{false};
      EXPECT_FALSE(q.submit([&] { later = true; }));
      EXPECT_TRUE(test::wait_until([&] { return later.load(); }, 30s));
    }
    EXPECT_EQ(refused.size(), size_t(c.calls) - std::min<size_t>(size_t(c.calls), c.capacity));
    EXPECT_LE(gate.peak.load(), c.workers);
    std::lock_guard lk(gate.ran_mu);
    EXPECT_EQ(gate.ran.size() + refused.size(), size_t(c.calls));
    for (int id : refused) EXPECT_EQ(gate.ran.count(id), 0u) << id;
    for (int id = 0; id < c.calls; ++id) EXPECT_LE(gate.ran.count(id), 1u) << id;
  }
}

}  // namespace
}  // namespace qel
