// The text finder's reading thread: the one reading at a time, its answer taken by the call it
// serves or by a later call of the same wait, and its end awaited at exit.
#include "ocr/reading_lane.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/program_log.h"

namespace qel::ocr {

namespace {

std::atomic<ReadingLane*> g_lane{nullptr};

}  // namespace

ReadingLane& reading_lane() {
  static ReadingLane* lane = [] {
    auto* l = new ReadingLane();  // outlives every caller thread
    g_lane.store(l);
    // The last resort of an exit from another thread than the first (see ExitWait): a reading
    // still running would use the engines' libraries while exit tears their globals down.
    std::atexit([] {
      if (!reading_lane().wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(3))) {
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
      }
    });
    return l;
  }();
  return *lane;
}

namespace {

// A reading still running when the process exits would use the engines' libraries while exit
// tears their globals down: OpenCV makes its thread pool and parallel back end at their first
// use, inside a reading, so their destructors run before anything registered with atexit when
// the lane was made (a crash in cv::parallel_for_ at the end of a test was seen). The
// destructors of the exiting thread's thread_local objects complete before those of any static
// object begin: the first thread, which ends the process when it leaves main, waits there for
// the reading in progress, which ends by its own deadline.
constexpr auto kExitWaitBound = std::chrono::seconds(60);

struct ExitWait {
  bool armed = false;
  ~ExitWait() {
    ReadingLane* lane = g_lane.load();
    if (!armed || !lane || ::gettid() != ::getpid()) return;
    if (!lane->wait_idle(std::chrono::steady_clock::now() + kExitWaitBound)) {
      program_log("error", "ocr: a text reading did not end at exit; leaving without tearing down");
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }
};

thread_local ExitWait exit_wait;

// Run on the first thread when the library is loaded.
__attribute__((constructor)) void arm_exit_wait() {
  if (::gettid() == ::getpid()) exit_wait.armed = true;
}

}  // namespace

}  // namespace qel::ocr
