#include "spare_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/x11.h"

namespace qel::input::xtest {

// Sets the key type and the symbols of a spare key in `kb` (all NoSymbol: no symbols at all) and
// notes the key in `changes`. The type takes Caps Lock into account on the sending side: with a
// type that leaves Lock to the receiver, it would apply Caps Lock itself and type é as É.
std::optional<std::string> set_spare_syms(XkbDescPtr kb, KeyCode code, int type,
                                          const SpareSyms& syms, XkbMapChangesPtr changes) {
  XkbMapChangesRec key_changes{};
  bool empty = std::all_of(syms.begin(), syms.end(), [](KeySym k) { return k == NoSymbol; });
  if (!empty && (type < 0 || type >= kb->map->num_types)) return "no key type for the spare key";
  int types[XkbNumKbdGroups] = {empty ? XkbOneLevelIndex : type};
  if (XkbChangeTypesOfKey(kb, code, empty ? 0 : 1, XkbGroup1Mask, types, &key_changes) != Success) {
    return "XkbChangeTypesOfKey failed";
  }
  if (!empty) {
    int width = std::min<int>(kb->map->types[type].num_levels, kSpareLevels);
    KeySym* out = XkbResizeKeySyms(kb, code, width);
    if (!out) return "XkbResizeKeySyms failed";
    for (int i = 0; i < width; ++i) out[i] = syms[i];
  }
  if (changes->changed & XkbKeySymsMask) {
    int first = std::min<int>(changes->first_key_sym, code);
    int last = std::max<int>(changes->first_key_sym + changes->num_key_syms - 1, code);
    changes->first_key_sym = static_cast<KeyCode>(first);
    changes->num_key_syms = static_cast<unsigned char>(last - first + 1);
  } else {
    changes->changed |= XkbKeySymsMask;
    changes->first_key_sym = code;
    changes->num_key_syms = 1;
  }
  return std::nullopt;
}

SpareKeys& spare_keys() {
  static SpareKeys keys;
  return keys;
}

// Called once kRestorePause has passed since the last key event.
void SpareKeys::empty_spares(Display* d) {
  x11::ErrorTrap trap(d);
  XkbPtr kb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  XkbMapChangesRec changes{};
  const SpareSyms none{};
  for (auto& s : kb_.spares) {
    if (!s.mapped() || s.held) continue;
    if (kb && kb->map) (void)set_spare_syms(kb.get(), s.code, -1, none, &changes);
    // Also when the change cannot be made: the keycode is not taken for a character it may no
    // longer type, and the next mapping of it sets every level again.
    s.syms = none;
    s.type = -1;
  }
  if (kb && kb->map && changes.changed) XkbChangeMap(d, kb.get(), &changes);
  trap.check();
}

std::optional<Clock::time_point> SpareKeys::restore_due() const {
  if (!kb_.display) return std::nullopt;
  for (const auto& s : kb_.spares) {
    if (s.mapped() && !s.held) return kb_.last_key_event + kRestorePause;
  }
  return std::nullopt;
}

void SpareKeys::wake() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  restore_cv_.notify_all();
}

SpareKeys::~SpareKeys() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  restore_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SpareKeys::run() {
  // A thread takes its creator's name; this one outlives the run or request that made it.
  pthread_setname_np(pthread_self(), "qel-keymap");
  std::unique_lock lk(mu_);
  for (;;) {
    auto due = restore_due();
    if (!due) {
      if (quit_) return;
      restore_cv_.wait(lk);
    } else if (Clock::now() < *due) {
      restore_cv_.wait_until(lk, *due);
    } else {
      x11::DisplayLock dl(kb_.display);
      empty_spares(kb_.display);
    }
  }
}

}  // namespace qel::input::xtest
