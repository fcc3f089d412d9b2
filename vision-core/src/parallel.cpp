#include "vision/parallel.h"

#include <sched.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::vision {
namespace {

thread_local bool t_inside = false;

// A search is a few batches with short stretches of one-thread work between them. A thread put
// to sleep takes some 50 us to run again once woken (more on a virtual machine), several times a
// small search's batch; so a worker whose batch ended, and a caller waiting for the last index of
// its batch, watch for a while before they sleep.
constexpr std::chrono::microseconds kWatch{150};

// Watches `ready` until it holds or kWatch has passed; its answer at the end.
template <typename Ready>
bool watch(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// One batch at a time: the caller and the workers take indices of the running batch from its
// counter until it runs out. A second caller waits for the running batch to end, so two searches
// at the same time never oversubscribe the cores.
class Pool {
 public:
  explicit Pool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { work(); });
      threads_.back().detach();  // the pool lives for the process
    }
  }

  size_t width() const { return threads_.size() + 1; }

  void run(size_t count, const std::function<void(size_t)>& body) {
    std::lock_guard serial(batch_mu_);
    Batch batch{&body, count};
    {
      std::lock_guard lk(mu_);
      current_ = &batch;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    t_inside = true;
    batch.done.fetch_add(batch.drain(), std::memory_order_acq_rel);
    t_inside = false;
    // Done once every index ran and no worker still holds the batch, which lives on this stack.
    // A worker lets go of it under mu_, so once this thread holds mu_ and sees no user, none
    // touches it again.
    auto finished = [&] {
      return batch.done.load(std::memory_order_acquire) == count &&
             batch.users.load(std::memory_order_acquire) == 0;
    };
    watch(finished);
    std::unique_lock lk(mu_);
    finished_.wait(lk, finished);
    current_ = nullptr;
  }

 private:
  struct Batch {
    const std::function<void(size_t)>* body;
    size_t count;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};   // indices finished
    std::atomic<size_t> users{0};  // workers holding the batch (changed under mu_)

    size_t drain() {
      size_t n = 0;
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        (*body)(i);
        ++n;
      }
      return n;
    }
  };

  void work() {
    t_inside = true;
    uint64_t seen = 0;
    for (;;) {
      watch([&] { return generation_.load(std::memory_order_acquire) != seen; });
      Batch* b = nullptr;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] {
          return generation_.load(std::memory_order_relaxed) != seen && current_ != nullptr;
        });
        seen = generation_.load(std::memory_order_relaxed);
        b = current_;
        b->users.fetch_add(1, std::memory_order_relaxed);
      }
      b->done.fetch_add(b->drain(), std::memory_order_acq_rel);
      {
        std::lock_guard lk(mu_);
        b->users.fetch_sub(1, std::memory_order_release);
      }
      finished_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex batch_mu_;
  std::mutex mu_;
  std::condition_variable wake_, finished_;
  Batch* current_ = nullptr;             // under mu_
  std::atomic<uint64_t> generation_{0};  // changed under mu_, watched without it
};

// The processors this process may run on: under a CPU affinity mask or a container's CPU set
// that is fewer than the machine has, and more threads than that would only take turns.
size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return size_t(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

Pool& pool() {
  static Pool* p = new Pool(std::clamp<size_t>(usable_cpus(), 1, 64) - 1);
  return *p;
}

}  // namespace

size_t parallel_width() { return pool().width(); }

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  if (count == 1 || t_inside || pool().width() == 1) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  pool().run(count, body);
}

}  // namespace qel::vision
