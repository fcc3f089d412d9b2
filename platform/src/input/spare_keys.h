// The spare keycodes that type the characters the keymap lacks, and the thread that empties them
// once typing has paused (see x11_synthesizer.cpp).
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11.h"

namespace qel::input::xtest {

using Clock = std::chrono::steady_clock;

// The spares are emptied only this long after the last key event: a receiver that reads the key
// event later would find the keycode empty. A long text arrives as thousands of events that a
// receiver under load reads well after the last one was sent; nothing is gained by hurrying.
constexpr auto kRestorePause = std::chrono::milliseconds(1000);
// The most levels a spare key carries.
constexpr size_t kSpareLevels = 4;

using SpareSyms = std::array<KeySym, kSpareLevels>;

// One spare keycode: the key type it was mapped with and the symbols of its levels (NoSymbol when
// free).
struct Spare {
  KeyCode code = 0;
  int type = -1;
  SpareSyms syms{};  // NoSymbol is 0
  bool held = false;  // pressed by a key step and not yet released: neither reused nor emptied
  bool mapped() const {
    return std::any_of(syms.begin(), syms.end(), [](KeySym k) { return k != NoSymbol; });
  }
};

// Process-wide keyboard state owned by the synthesizers. g_mu guards it and serialises the typing
// of all threads; it is taken before the display lock, and the display lock is never held while
// waiting for anything but the X server.
struct KeyboardState {
  bool spares_known = false;
  Display* display = nullptr;  // the connection the spares were mapped through
  std::vector<Spare> spares;
  std::set<KeyCode> repeat_off;
  Clock::time_point last_key_event{};  // the latest key event this process sent
};
extern std::mutex g_mu;
extern std::condition_variable g_restore_cv;
extern KeyboardState g_kb;

struct XkbDeleter {
  void operator()(XkbDescPtr p) const {
    if (p) XkbFreeKeyboard(p, 0, True);
  }
};
using XkbPtr = std::unique_ptr<XkbDescRec, XkbDeleter>;

// Sets the key type and the symbols of a spare key in `kb` (all NoSymbol: no symbols at all) and
// notes the key in `changes`.
std::optional<std::string> set_spare_syms(XkbDescPtr kb, KeyCode code, int type,
                                          const SpareSyms& syms, XkbMapChangesPtr changes);
// Empties every spare that is mapped and not held, in one change (g_mu and the display lock held).
void empty_spares(Display* d);
// The time at which the mapped spares are to be emptied, if any are waiting (g_mu held).
std::optional<Clock::time_point> restore_due();

// The thread that empties the spares once typing has paused. It waits without any lock and takes
// g_mu, then the display lock, only for the change itself. Made on the first mapping of a spare, so
// it ends before the process's X connection is closed; at exit it still empties the spares once
// their pause is over, so that the program leaves the keymap as it found it.
class SpareRestorer {
 public:
  static void wake() {
    static SpareRestorer restorer;
    g_restore_cv.notify_all();
  }
  SpareRestorer(const SpareRestorer&) = delete;
  SpareRestorer& operator=(const SpareRestorer&) = delete;

 private:
  SpareRestorer() : thread_([this] { run(); }) {}
  ~SpareRestorer() {
    {
      std::lock_guard lk(g_mu);
      quit_ = true;
    }
    g_restore_cv.notify_all();
    thread_.join();
  }

  void run() {
    // A thread takes its creator's name; this one outlives the run or request that made it.
    pthread_setname_np(pthread_self(), "qel-keymap");
    std::unique_lock lk(g_mu);
    for (;;) {
      auto due = restore_due();
      if (!due) {
        if (quit_) return;
        g_restore_cv.wait(lk);
      } else if (Clock::now() < *due) {
        g_restore_cv.wait_until(lk, *due);
      } else {
        x11::DisplayLock dl(g_kb.display);
        empty_spares(g_kb.display);
      }
    }
  }

  bool quit_ = false;  // guarded by g_mu
  std::thread thread_;
};

}  // namespace qel::input::xtest
