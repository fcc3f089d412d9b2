// The text finder's reading thread: the one reading at a time, its answer taken by the call it
// serves or by a later call of the same wait, and its end awaited at exit.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/json.h"
#include "ocr/ocr.h"

namespace qel::ocr {

// The finder's readings run one at a time on a thread of their own, so that a wait answers at its
// limit also while a reading is still busy (a first call loads the engines; a loaded machine
// stretches every step). A reading left behind ends by its own deadline: the next one starts when
// it has, and only while its own call still has time.
//
// The thread lives as long as the process: one started per poll costs its start (tens of
// milliseconds on a loaded machine) on every poll. It and the workers a reading starts (which
// inherit its policy) run as batch work: their wake-ups do not preempt the waiting caller, which
// on a loaded machine was answered a hundred milliseconds and more after its limit behind the
// process's own readers. A batch thread keeps its full share of the processor, so readings are
// not slowed against the other programs. The waiting caller shares no lock with the reading: it
// waits on the reading's future only, so a preempted reader never holds its answer back.
class ReadingLane {
 public:
  // What a reading answers for: the search (its params without the times of the call) and the
  // moment by which it ends. The calls of one wait that polls in slices share both.
  struct Owner {
    std::string search;
    std::chrono::steady_clock::time_point deadline;
    bool same_wait(const Owner& o) const {
      const auto apart = deadline > o.deadline ? deadline - o.deadline : o.deadline - deadline;
      return search == o.search && apart <= kSameWaitDeadlineSlack;
    }
  };

  // The task's answer, or nullopt when `until` came first. A reading that an earlier call of the
  // same wait started and left behind at the end of its slice answers this call instead of a new
  // one: it read the screen during this wait, and a reading that takes longer than a slice would
  // otherwise be left behind by every call, its answer never heard (a text on the screen all along
  // was never reported).
  std::optional<HostResult> run(std::function<HostResult()> task,
                                std::chrono::steady_clock::time_point until,
                                const std::optional<Owner>& owner = std::nullopt) {
    Job job{std::move(task), {}, {}};
    std::shared_future<HostResult> result = job.answer.get_future().share();
    std::shared_ptr<std::atomic<bool>> claimed;
    // Another caller may take the lane between the end of its reading and this one's turn.
    for (;;) {
      std::shared_future<void> before;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (owner && last_owner_ && last_owner_->same_wait(*owner) && last_claimed_ &&
            !last_claimed_->load()) {
          result = last_answer_;
          claimed = last_claimed_;
          break;
        }
        if (!busy_.valid() ||
            busy_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          busy_ = job.ended.get_future().share();
          last_answer_ = result;
          last_owner_ = owner;
          last_claimed_ = claimed = std::make_shared<std::atomic<bool>>(false);
          job_ = std::move(job);
          if (!started_) {
            std::thread([this] { serve(); }).detach();
            started_ = true;
          }
          ready_.notify_one();
          break;
        }
        before = busy_;
      }
      if (before.wait_until(until) != std::future_status::ready) return std::nullopt;
    }
    if (result.wait_until(until) != std::future_status::ready) return std::nullopt;
    // One answer, one call: a later call of the wait starts a reading of its own.
    if (claimed->exchange(true)) return std::nullopt;
    return result.get();
  }

  // Whether no reading runs, or the last one started ended, by `until`.
  bool wait_idle(std::chrono::steady_clock::time_point until) {
    std::shared_future<void> last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = busy_;
    }
    return !last.valid() || last.wait_until(until) == std::future_status::ready;
  }

 private:
  struct Job {
    std::function<HostResult()> task;
    std::promise<HostResult> answer;
    std::promise<void> ended;
  };
  // How far apart the deadlines of two calls of one wait may lie: each call gives the time left
  // in whole milliseconds, counted by the caller before the call arrives here, and a loaded
  // machine may hold the caller's thread back between the two for tens of milliseconds. Another
  // wait for the same search by nearly the same moment is one of at most this long that follows
  // a wait which ended with the reading still running: that reading's answer is as fresh as its
  // own first one would be.
  static constexpr auto kSameWaitDeadlineSlack = std::chrono::milliseconds(250);

  void serve() {
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);  // stays normal where refused
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return job_.has_value(); });
        job.swap(job_);
      }
      job->answer.set_value(job->task());
      // The answer is out first; what the reading freed then goes back to the system (a wait
      // polls for minutes, in many threads' heaps) before the next reading may start.
      job->task = nullptr;
      ::malloc_trim(0);
      job->ended.set_value();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Job> job_;         // the reading to start
  bool started_ = false;           // the lane's thread runs
  std::shared_future<void> busy_;  // the end of the last reading started
  // The last reading started: its answer, whose it is, and whether a call has taken the answer.
  std::shared_future<HostResult> last_answer_;
  std::optional<Owner> last_owner_;
  std::shared_ptr<std::atomic<bool>> last_claimed_;
};

ReadingLane& reading_lane();

}  // namespace qel::ocr
