// XTest synthesis. Characters go through the current XKB keymap (the level's modifiers pressed
// around the key, Caps Lock included in the level computation); characters the keymap lacks are
// typed through spare keycodes that are remapped on the fly.
//
// A receiver translates a key event with the mapping current when it reads the event, not the one
// current when the event was made. A spare keycode is therefore reused only after kReusePause since
// it was last pressed, the spares are rotated least-recently-used first, and they are restored to
// NoSymbol only after that pause too.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/displays.h"
#include "platform/input.h"
#include "platform/x11.h"

namespace qel::input {
namespace {

using Clock = std::chrono::steady_clock;
// Long enough for a receiver that lags behind under load.
constexpr auto kReusePause = std::chrono::milliseconds(150);
// The spares are emptied only this long after their last press: a receiver that reads the key
// event later would find the keycode empty.
constexpr auto kRestorePause = std::chrono::milliseconds(300);
// More notches than this in one step are not sent: a wheel turned further is not a user's wheel.
constexpr int32_t kMaxNotches = 10000;

std::string sim_failed(const std::string& what) { return "simulating input failed: (" + what + ")"; }

struct Spare {
  KeyCode code = 0;
  KeySym sym = NoSymbol;
  Clock::time_point last_used{};
  bool held = false;
};

// Process-wide keyboard state owned by the synthesizers: the spare keycodes and the keys whose
// autorepeat was switched off while they are held. Guarded by g_mu, which is never held while
// waiting for anything but the X server.
struct KeyboardState {
  bool spares_known = false;
  std::vector<Spare> spares;
  std::set<KeyCode> repeat_off;
};
std::mutex g_mu;
KeyboardState g_kb;

SynthesizerFactory g_factory = nullptr;

// The keysym that stands for a code point: Latin-1 keysyms are the code point, control
// characters their function keys, everything else the Unicode keysym range.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  if (c < 0x20) return 0xff00 | c;
  if (c == 0x7f) return XK_Delete;
  return 0x01000000 | c;
}

KeySym named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::Up: return XK_Up;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Left: return XK_Left;
    case NamedKey::PageUp: return XK_Page_Up;
    case NamedKey::PageDown: return XK_Page_Down;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Return: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Home: return XK_Home;
    case NamedKey::Space: return XK_space;
    case NamedKey::End: return XK_End;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Alt: return XK_Alt_L;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Meta: return XK_Super_L;
    default: break;
  }
  int n = static_cast<int>(k) - static_cast<int>(NamedKey::F1);
  return XK_F1 + n;
}

struct XkbDeleter {
  void operator()(XkbDescPtr p) const {
    if (p) XkbFreeKeyboard(p, 0, True);
  }
};
using XkbPtr = std::unique_ptr<XkbDescRec, XkbDeleter>;

// Where a keysym sits in the keymap, and the modifiers to add to the current state to reach it.
struct Placement {
  KeyCode code = 0;
  unsigned add_mods = 0;
};

class X11Synthesizer final : public Synthesizer {
 public:
  explicit X11Synthesizer(Display* d) : d_(d) {}

  VoidResult move_to(Point p) override {
    auto m = platform::read_screen_mapping();
    if (!m) return error(sim_failed(m.error()));
    if (m->root_width <= 0 || m->root_height <= 0) {
      return error(sim_failed("could not get the dimensions of the screen"));
    }
    int64_t rx = std::clamp<int64_t>(m->to_root_x(p.x), INT32_MIN / 2, INT32_MAX / 2);
    int64_t ry = std::clamp<int64_t>(m->to_root_y(p.y), INT32_MIN / 2, INT32_MAX / 2);
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    XTestFakeMotionEvent(d_, DefaultScreen(d_), static_cast<int>(rx), static_cast<int>(ry), 0);
    if (auto e = trap.check()) return error(sim_failed("XTestFakeMotionEvent: " + *e));
    return ok_status();
  }

  VoidResult button(MouseButton b, bool down) override {
    unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Right ? 3 : 2;
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    XTestFakeButtonEvent(d_, n, down ? True : False, 0);
    if (auto e = trap.check()) return error(sim_failed("XTestFakeButtonEvent: " + *e));
    return ok_status();
  }

  VoidResult scroll(int32_t notches, bool horizontal) override {
    if (notches == 0) return ok_status();
    unsigned b = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 5 : 4);
    int64_t n = std::min<int64_t>(std::abs(static_cast<int64_t>(notches)), kMaxNotches);
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    for (int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(d_, b, True, 0);
      XTestFakeButtonEvent(d_, b, False, 0);
    }
    if (auto e = trap.check()) return error(sim_failed("XTestFakeButtonEvent: " + *e));
    return ok_status();
  }

  VoidResult key(const Key& k, KeyAction a) override {
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    KeySym sym = k.named ? named_keysym(k.name) : keysym_for(k.ch);
    auto kb = load_keymap();
    if (!kb) return error(kb.error());
    KeyCode code = 0;
    if (auto place = find_keysym(kb->get(), sym, /*need_level=*/false)) {
      code = place->code;
    } else {
      auto spare = spare_for(sym);
      if (!spare) return error(spare.error());
      code = *spare;
    }
    if (a == KeyAction::Press || a == KeyAction::Click) {
      if (a == KeyAction::Press) suppress_repeat(code);
      XTestFakeKeyEvent(d_, code, True, 0);
    }
    if (a == KeyAction::Release || a == KeyAction::Click) {
      XTestFakeKeyEvent(d_, code, False, 0);
      if (a == KeyAction::Release) restore_repeat(code);
    }
    mark_spare(code, a == KeyAction::Press);
    auto e = trap.check();
    release_spares_after_pause();
    if (e) return error(sim_failed("XTestFakeKeyEvent: " + *e));
    return ok_status();
  }

  VoidResult type(const std::vector<TypedUnit>& units) override {
    if (units.empty()) return ok_status();
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    auto kb = load_keymap();
    if (!kb) return error(kb.error());
    XkbStateRec st{};
    XkbGetState(d_, XkbUseCoreKbd, &st);
    unsigned current = st.mods;
    for (const auto& u : units) {
      KeySym sym = u.named ? named_keysym(u.name) : keysym_for(u.ch);
      std::optional<Placement> place = find_keysym(kb->get(), sym, /*need_level=*/true, current,
                                                   st.group);
      std::vector<KeyCode> mods;
      KeyCode code;
      if (place) {
        code = place->code;
        mods = modifier_keys(kb->get(), place->add_mods);
      } else {
        auto spare = spare_for(sym);
        if (!spare) {
          trap.check();
          release_spares_after_pause();
          return error(spare.error());
        }
        code = *spare;
      }
      for (KeyCode m : mods) XTestFakeKeyEvent(d_, m, True, 0);
      XTestFakeKeyEvent(d_, code, True, 0);
      XTestFakeKeyEvent(d_, code, False, 0);
      for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, 0);
      mark_spare(code, false);
    }
    auto e = trap.check();
    release_spares_after_pause();
    if (e) return error(sim_failed("the X server refused the typed key events: " + *e));
    return ok_status();
  }

  Result<Point> pointer() override {
    auto m = platform::read_screen_mapping();
    if (!m) return error(m.error());
    x11::DisplayLock lock(d_);
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      return error("XQueryPointer: the pointer is on another screen");
    }
    return Point{static_cast<int32_t>(m->to_virtual_x(rx)), static_cast<int32_t>(m->to_virtual_y(ry))};
  }

 private:
  Result<XkbPtr> load_keymap() {
    XkbPtr kb(XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    if (!kb || !kb->map) return error(sim_failed("XkbGetMap: the keymap could not be read"));
    return kb;
  }

  // The level a key of this type reaches with the modifiers `mods`.
  static int level_for(XkbKeyTypePtr type, unsigned mods) {
    unsigned relevant = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& e = type->map[i];
      if (e.active && e.mods.mask == relevant) return e.level;
    }
    return 0;
  }

  unsigned level3_mask(XkbDescPtr kb) {
    if (level3_mask_) return *level3_mask_;
    unsigned mask = 0;
    for (int kc = kb->min_key_code; kc <= kb->max_key_code; ++kc) {
      if (XkbKeyNumSyms(kb, kc) > 0 && XkbKeySymEntry(kb, kc, 0, 0) == XK_ISO_Level3_Shift) {
        mask = kb->map->modmap[kc];
        if (mask) break;
      }
    }
    level3_mask_ = mask;
    return mask;
  }

  // The keys that hold the modifiers of `mask` (Shift and the third-level shift).
  std::vector<KeyCode> modifier_keys(XkbDescPtr kb, unsigned mask) {
    std::vector<KeyCode> keys;
    if (mask & ShiftMask) keys.push_back(XKeysymToKeycode(d_, XK_Shift_L));
    unsigned l3 = level3_mask(kb);
    if (l3 && (mask & l3)) {
      for (int kc = kb->min_key_code; kc <= kb->max_key_code; ++kc) {
        if (XkbKeyNumSyms(kb, kc) > 0 && XkbKeySymEntry(kb, kc, 0, 0) == XK_ISO_Level3_Shift &&
            (kb->map->modmap[kc] & l3)) {
          keys.push_back(static_cast<KeyCode>(kc));
          break;
        }
      }
    }
    return keys;
  }

  // Finds the key for a keysym in the current group (group 1 for keys with fewer groups). With
  // need_level the key must be reachable by adding Shift and/or the third-level shift to
  // `current`; without it the lowest level is enough (the caller presses only the key).
  std::optional<Placement> find_keysym(XkbDescPtr kb, KeySym sym, bool need_level,
                                       unsigned current = 0, int group = 0) {
    if (sym == NoSymbol) return std::nullopt;
    unsigned l3 = level3_mask(kb);
    const unsigned adds[] = {0u, ShiftMask, l3, ShiftMask | l3};
    std::optional<Placement> found;
    for (int kc = kb->min_key_code; kc <= kb->max_key_code; ++kc) {
      int groups = XkbKeyNumGroups(kb, kc);
      if (groups == 0) continue;
      int g = group < groups ? group : 0;
      int width = XkbKeyGroupWidth(kb, kc, g);
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(kb, kc, level, g) != sym) continue;
        if (!need_level) return Placement{static_cast<KeyCode>(kc), 0};
        XkbKeyTypePtr type = XkbKeyKeyType(kb, kc, g);
        for (unsigned add : adds) {
          if ((add & l3) && !l3) continue;
          if (level_for(type, current | add) == level) {
            Placement p{static_cast<KeyCode>(kc), add & ~current};
            // A placement without added modifiers wins outright.
            if (p.add_mods == 0) return p;
            if (!found) found = p;
            break;
          }
        }
      }
    }
    return found;
  }

  // A spare keycode mapped to `sym`: one already mapped to it, else the least recently used, after
  // its pause. Called with the display locked.
  Result<KeyCode> spare_for(KeySym sym) {
    std::unique_lock lk(g_mu);
    if (!g_kb.spares_known) discover_spares();
    for (auto& s : g_kb.spares) {
      if (s.sym == sym) return s.code;
    }
    Spare* pick = nullptr;
    for (auto& s : g_kb.spares) {
      if (s.held) continue;
      if (!pick || (s.sym == NoSymbol && pick->sym != NoSymbol) ||
          ((s.sym == NoSymbol) == (pick->sym == NoSymbol) && s.last_used < pick->last_used)) {
        pick = &s;
      }
    }
    if (!pick) return error("there were no empty keycodes that could be used");
    if (pick->sym != NoSymbol) {
      auto ready = pick->last_used + kReusePause;
      auto now = Clock::now();
      if (ready > now) {
        XSync(d_, False);
        lk.unlock();
        std::this_thread::sleep_until(ready);
        lk.lock();
      }
    }
    if (auto e = map_spare(pick->code, sym)) {
      return error("error when mapping keycode to keysym: (" + *e + ")");
    }
    pick->sym = sym;
    pick->last_used = Clock::now();
    return pick->code;
  }

  // Maps a spare key to `sym` on both levels of the alphabetic type, in one XKB request: a type
  // of two equal levels would leave Caps Lock to the receiver, which then types é as É, and two
  // requests (core mapping, then the type) leave some receivers with half of the change.
  std::optional<std::string> map_spare(KeyCode code, KeySym sym) {
    x11::ErrorTrap trap(d_);
    XkbPtr kb(XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!kb || !kb->map) return "XkbGetMap: the keymap could not be read";
    int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(kb.get(), code, 1, XkbGroup1Mask, types, &changes) != Success) {
      return "XkbChangeTypesOfKey failed";
    }
    KeySym* syms = XkbResizeKeySyms(kb.get(), code, 2);
    if (!syms) return "XkbResizeKeySyms failed";
    syms[0] = syms[1] = sym;
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = code;
    changes.num_key_syms = 1;
    if (!XkbChangeMap(d_, kb.get(), &changes)) return "XkbChangeMap failed";
    if (auto e = trap.check()) return "XkbChangeMap: " + *e;
    return std::nullopt;
  }

  // Keycodes with no symbol at all; taken once per process, before this process maps any.
  void discover_spares() {
    g_kb.spares_known = true;
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(d_, &min_kc, &max_kc);
    x11::XPtr<KeySym> map(XGetKeyboardMapping(d_, static_cast<KeyCode>(min_kc),
                                              max_kc - min_kc + 1, &per));
    if (!map) return;
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) {
        if (map.get()[(kc - min_kc) * per + i] != NoSymbol) empty = false;
      }
      if (empty) g_kb.spares.push_back(Spare{static_cast<KeyCode>(kc), NoSymbol, {}, false});
    }
  }

  void mark_spare(KeyCode code, bool held) {
    std::lock_guard lk(g_mu);
    for (auto& s : g_kb.spares) {
      if (s.code == code && s.sym != NoSymbol) {
        s.last_used = Clock::now();
        s.held = held;
      }
    }
  }

  // Puts every mapped spare that is not held back to NoSymbol, once its last press is a pause
  // old. Called with the display locked, after the events have been sent.
  void release_spares_after_pause() {
    std::unique_lock lk(g_mu);
    Clock::time_point latest{};
    bool any = false;
    for (const auto& s : g_kb.spares) {
      if (s.sym != NoSymbol && !s.held) {
        any = true;
        latest = std::max(latest, s.last_used);
      }
    }
    if (!any) return;
    XSync(d_, False);
    lk.unlock();
    std::this_thread::sleep_until(latest + kRestorePause);
    lk.lock();
    x11::ErrorTrap trap(d_);
    for (auto& s : g_kb.spares) {
      if (s.sym != NoSymbol && !s.held) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d_, s.code, 2, none, 1);
        s.sym = NoSymbol;
      }
    }
    trap.check();
  }

  // X servers repeat a key held through XTest; a held key here must not repeat.
  void suppress_repeat(KeyCode code) {
    XKeyboardState ks{};
    XGetKeyboardControl(d_, &ks);
    bool on = (ks.auto_repeats[code / 8] >> (code % 8)) & 1;
    if (!on) return;
    XKeyboardControl c{};
    c.key = code;
    c.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &c);
    std::lock_guard lk(g_mu);
    g_kb.repeat_off.insert(code);
  }

  void restore_repeat(KeyCode code) {
    {
      std::lock_guard lk(g_mu);
      if (!g_kb.repeat_off.erase(code)) return;
    }
    XKeyboardControl c{};
    c.key = code;
    c.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &c);
  }

  Display* d_;
  std::optional<unsigned> level3_mask_;
};

}  // namespace

Result<std::unique_ptr<Synthesizer>> make_x11_synthesizer() {
  auto d = x11::shared();
  if (!d) return error(sim_failed(d.error()));
  int ev = 0, err = 0, major = 0, minor = 0;
  {
    x11::DisplayLock lock(*d);
    if (!XTestQueryExtension(*d, &ev, &err, &major, &minor)) {
      return error(sim_failed("XTestQueryExtension: the X server has no XTEST extension"));
    }
  }
  return std::unique_ptr<Synthesizer>(new X11Synthesizer(*d));
}

void set_synthesizer_factory(SynthesizerFactory f) { g_factory = f; }

Result<std::unique_ptr<Synthesizer>> make_synthesizer() {
  return g_factory ? g_factory() : make_x11_synthesizer();
}

}  // namespace qel::input
