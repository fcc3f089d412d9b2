#include "spare_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/x11.h"

namespace qel::input::xtest {

std::mutex g_mu;
std::condition_variable g_restore_cv;
KeyboardState g_kb;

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

// Empties every spare that is mapped and not held, in one change. Called with g_mu and the display
// lock held, once kRestorePause has passed since the last key event.
void empty_spares(Display* d) {
  x11::ErrorTrap trap(d);
  XkbPtr kb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  XkbMapChangesRec changes{};
  const SpareSyms none{};
  for (auto& s : g_kb.spares) {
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

// The time at which the mapped spares are to be emptied, if any are waiting. Called with g_mu held.
std::optional<Clock::time_point> restore_due() {
  if (!g_kb.display) return std::nullopt;
  for (const auto& s : g_kb.spares) {
    if (s.mapped() && !s.held) return g_kb.last_key_event + kRestorePause;
  }
  return std::nullopt;
}

}  // namespace qel::input::xtest
