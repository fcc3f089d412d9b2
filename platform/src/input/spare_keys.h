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
  SpareSyms syms{};   // NoSymbol is 0
  bool held = false;  // pressed by a key step and not yet released: neither reused nor emptied
  bool mapped() const {
    return std::any_of(syms.begin(), syms.end(), [](KeySym k) { return k != NoSymbol; });
  }
};

// The keyboard state of the process's synthesizers (see SpareKeys).
struct KeyboardState {
  bool spares_known = false;
  Display* display = nullptr;  // the connection the spares were mapped through
  std::vector<Spare> spares;
  std::set<KeyCode> repeat_off;
  Clock::time_point last_key_event{};  // the latest key event this process sent
};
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
// The keyboard state of the process's synthesizers, the lock that guards it and serialises the
// typing of all threads, and the thread that empties the spares once typing has paused. The lock is
// taken before the display lock, and the display lock is never held while waiting for anything but
// the X server. The thread waits without any lock and takes the lock, then the display lock, only
// for the change itself. It is started by the first key event, so that it ends before the
// process's X connection is closed; at exit it still empties the spares once their pause is over,
// so that the program leaves the keymap as it found it.
class SpareKeys {
 public:
  SpareKeys() = default;
  ~SpareKeys();
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;

  std::mutex& mutex() { return mu_; }
  // Guarded by mutex().
  KeyboardState& state() { return kb_; }
  // Tells the thread that key events were sent (it starts on the first call). Called with
  // mutex() held.
  void wake();

 private:
  void run();
  // The time at which the mapped spares are to be emptied, if any are waiting (mutex() held).
  std::optional<Clock::time_point> restore_due() const;
  // Empties every spare that is mapped and not held, in one change (mutex() and the display lock
  // held).
  void empty_spares(Display* d);

  std::mutex mu_;
  std::condition_variable restore_cv_;
  KeyboardState kb_;
  bool quit_ = false;  // guarded by mu_
  std::thread thread_;
};

// The process's spare keys, made on first use (after the X connection they are mapped through).
SpareKeys& spare_keys();

}  // namespace qel::input::xtest
