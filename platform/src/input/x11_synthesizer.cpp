// XTest synthesis. Characters go through the current XKB keymap (the level's modifiers pressed
// around the key, Caps Lock included in the level computation); characters the keymap lacks are
// typed through spare keycodes (keycodes without any symbol) that are remapped on the fly.
//
// A receiver translates a key event with the mapping current when it reads the event, not the one
// current when the event was made, and a client that has never translated a key has not yet asked
// for mapping notifications: it loads the keymap while it reads its first key event and is told of
// changes only after its next flush. Hence:
// - all spare mappings a text needs are made in one change before the text's first key event, so
//   that a receiver loading its keymap on that event already finds them;
// - each spare key carries four characters where the keymap has a third-level shift (the
//   four-level alphabetic type: levels reached with Shift, the third-level shift and both) and two
//   elsewhere (the alphabetic type), so that one change holds 76 characters on a keymap with 19
//   spare keycodes; both types take Caps Lock into account on the sending side;
// - no mapping changes while receivers may still be reading this process's earlier key events
//   (kReusePause after the last one); a text with more distinct characters than there are spare
//   places is typed in batches with that pause between them;
// - the spares are emptied again kRestorePause after the last key event, by a thread of their own
//   that holds no lock while it waits; typing before then reuses what is still mapped.
// Key events sent while another client holds the keyboard grab go to that client, as the real
// keyboard's would: that is how an open menu is driven with keys. Only XTest's own refusals fail.
// A window manager that focuses on click holds the press, not the keyboard: keys and moves right
// after a click wait until the manager has let the press through and moved the focus
// (note_press, await_click_focus).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/displays.h"
#include "platform/input.h"
#include "platform/x11.h"
#include "click_focus.h"
#include "spare_keys.h"

namespace qel::input {
namespace {

using Clock = std::chrono::steady_clock;
// How long receivers are given to read key events before a mapping they may depend on changes.
// Long enough for a receiver that lags behind under load.
constexpr auto kReusePause = std::chrono::milliseconds(150);
// More notches than this in one step are not sent: a wheel turned further is not a user's wheel.
constexpr int32_t kMaxNotches = 10000;

std::string sim_failed(const std::string& what) {
  return "simulating input failed: (" + what + ")";
}

// The failure of an XTest request the server refused.
std::string refused(const std::string& request, const std::string& x_error) {
  return sim_failed(std::string("not all input events were sent. they may have been ") +
                    kRefusedByServer + ": " + request + ": " + x_error);
}

using xtest::kNextPressBound;
using xtest::kSpareLevels;
using xtest::set_spare_syms;
using xtest::Spare;
using xtest::SpareSyms;
using xtest::XkbPtr;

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

// Where a keysym sits in the keymap, and the modifiers to add to the current state to reach it.
struct Placement {
  KeyCode code = 0;
  unsigned add_mods = 0;
};

class X11Synthesizer final : public Synthesizer {
 public:
  explicit X11Synthesizer(Display* d)
      : d_(d), spares_(xtest::spare_keys()), kb_(spares_.state()), clicks_(xtest::click_focus()) {}

  VoidResult move_to(Point p) override {
    auto m = mapping();
    if (!m) return error(sim_failed(m.error()));
    if (m->root_width <= 0 || m->root_height <= 0) {
      return error(sim_failed("could not get the dimensions of the screen"));
    }
    // The protocol carries 16-bit coordinates: a point past 32767 would arrive wrapped around
    // (40000 as -25536, which the server puts on the left edge). The server keeps the pointer on
    // the screen anyway, so the point is put on the nearest edge here, before it is sent.
    const int64_t rx = std::clamp<int64_t>(m->to_root_x(p.x), 0, m->root_width - 1);
    const int64_t ry = std::clamp<int64_t>(m->to_root_y(p.y), 0, m->root_height - 1);
    // A pointer the manager still holds frozen would not move until it lets the press through.
    clicks_.await(d_);
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    XTestFakeMotionEvent(d_, DefaultScreen(d_), static_cast<int>(rx), static_cast<int>(ry), 0);
    if (auto e = trap.check()) return error(refused("XTestFakeMotionEvent", *e));
    return ok_status();
  }

  Point reachable(Point p) override {
    auto m = mapping();
    if (!m || m->root_width <= 0 || m->root_height <= 0) return p;
    return Point{static_cast<int32_t>(
                     m->to_virtual_x(std::clamp<int64_t>(m->to_root_x(p.x), 0, m->root_width - 1))),
                 static_cast<int32_t>(m->to_virtual_y(
                     std::clamp<int64_t>(m->to_root_y(p.y), 0, m->root_height - 1)))};
  }

  VoidResult button(MouseButton b, bool down) override {
    unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Right ? 3 : 2;
    // The presses of a double or triple click follow one another only as the manager passes
    // them on.
    if (down) clicks_.await(d_, kNextPressBound);
    x11::DisplayLock lock(d_);
    if (down) {
      // Its own trap: a window that vanishes while it is looked at is no failure of the press.
      x11::ErrorTrap look(d_);
      clicks_.note_press(d_, n);
    }
    x11::ErrorTrap trap(d_);
    XTestFakeButtonEvent(d_, n, down ? True : False, 0);
    if (auto e = trap.check()) return error(refused("XTestFakeButtonEvent", *e));
    if (!down) clicks_.note_release(n);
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
    if (auto e = trap.check()) return error(refused("XTestFakeButtonEvent", *e));
    return ok_status();
  }

  VoidResult key(const Key& k, KeyAction a) override {
    clicks_.await(d_);
    std::unique_lock kl(spares_.mutex());
    DisplaySection ds(d_);
    x11::ErrorTrap trap(d_);
    KeySym sym = k.named ? named_keysym(k.name) : keysym_for(k.ch);
    auto kb = load_keymap();
    if (!kb) return error(kb.error());
    KeyCode code = 0;
    Spare* spare = nullptr;
    if (auto place = find_keysym(kb->get(), sym, /*need_level=*/false)) {
      code = place->code;
    } else {
      if (!kb_.spares_known) discover_spares();
      // The key alone is pressed, whatever the modifiers: every level carries the character.
      SpareSyms all;
      all.fill(sym);
      for (auto& s : kb_.spares) {
        if (s.syms == all) spare = &s;
      }
      if (!spare && a == KeyAction::Release) return ok_status();  // nothing of it is held
      if (!spare) {
        for (auto& s : kb_.spares) {
          if (s.held) continue;
          if (!spare || (!s.mapped() && spare->mapped())) spare = &s;
        }
        if (!spare) return error("there were no empty keycodes that could be used");
        XkbStateRec st{};
        XkbGetState(d_, XkbUseCoreKbd, &st);
        const SpareType type = spare_type(kb->get(), st.mods);
        if (auto e = map_spares(ds, kb->get(), type.index, {{spare, all}})) {
          return error("error when mapping keycode to keysym: (" + *e + ")");
        }
      }
      code = spare->code;
    }
    if (a == KeyAction::Press || a == KeyAction::Click) {
      if (a == KeyAction::Press) suppress_repeat(code);
      XTestFakeKeyEvent(d_, code, True, 0);
    }
    if (a == KeyAction::Release || a == KeyAction::Click) {
      XTestFakeKeyEvent(d_, code, False, 0);
      if (a == KeyAction::Release) restore_repeat(code);
    }
    kb_.last_key_event = Clock::now();
    if (spare) spare->held = a == KeyAction::Press;
    auto e = trap.check();
    spares_.wake();
    if (e) return error(refused("XTestFakeKeyEvent", *e));
    return ok_status();
  }

  VoidResult type(const std::vector<TypedUnit>& units) override {
    if (units.empty()) return ok_status();
    clicks_.await(d_);
    std::unique_lock kl(spares_.mutex());
    DisplaySection ds(d_);
    x11::ErrorTrap trap(d_);
    auto kb = load_keymap();
    if (!kb) return error(kb.error());
    XkbStateRec st{};
    XkbGetState(d_, XkbUseCoreKbd, &st);
    auto plan = plan_text(kb->get(), units, st.mods, st.group);
    if (!plan) return error(plan.error());
    VoidResult result = ok_status();
    for (const auto& batch : plan->batches) {
      if (!batch.assign.empty()) {
        std::vector<std::pair<Spare*, SpareSyms>> keys;
        for (const auto& [index, syms] : batch.assign) keys.emplace_back(&kb_.spares[index], syms);
        if (auto e = map_spares(ds, kb->get(), plan->type, keys)) {
          result = error("error when mapping keycode to keysym: (" + *e + ")");
          break;
        }
      }
      for (const auto& p : batch.presses) {
        for (KeyCode m : p.mods) XTestFakeKeyEvent(d_, m, True, 0);
        XTestFakeKeyEvent(d_, p.code, True, 0);
        XTestFakeKeyEvent(d_, p.code, False, 0);
        for (auto it = p.mods.rbegin(); it != p.mods.rend(); ++it)
          XTestFakeKeyEvent(d_, *it, False, 0);
      }
      XFlush(d_);
      kb_.last_key_event = Clock::now();
    }
    auto e = trap.check();
    spares_.wake();
    if (!result) return result;
    if (e) return error(refused("XTestFakeKeyEvent", *e));
    return ok_status();
  }

  Result<Point> pointer() override {
    auto m = mapping();
    if (!m) return error(m.error());
    x11::DisplayLock lock(d_);
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      return error("XQueryPointer: the pointer is on another screen");
    }
    return Point{static_cast<int32_t>(m->to_virtual_x(rx)),
                 static_cast<int32_t>(m->to_virtual_y(ry))};
  }

  // X has no query for another client's grab; a grab of our own answers it: AlreadyGrabbed while
  // another client holds the pointer (frozen or not), GrabFrozen while another client's grab keeps
  // it frozen. A grab that succeeds is let go at once.
  std::optional<bool> pointer_grabbed_elsewhere() override {
    x11::DisplayLock lock(d_);
    x11::ErrorTrap trap(d_);
    const int status = XGrabPointer(d_, DefaultRootWindow(d_), False, 0, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    if (status == GrabSuccess) {
      XUngrabPointer(d_, CurrentTime);
      XFlush(d_);
    }
    if (trap.check()) return std::nullopt;
    if (status == GrabSuccess) return false;
    if (status == AlreadyGrabbed || status == GrabFrozen) return true;
    return std::nullopt;
  }

 private:
  // The display lock of a typing call, given up while the call waits for receivers.
  class DisplaySection {
   public:
    explicit DisplaySection(Display* d) : d_(d) { XLockDisplay(d_); }
    ~DisplaySection() { XUnlockDisplay(d_); }
    DisplaySection(const DisplaySection&) = delete;
    DisplaySection& operator=(const DisplaySection&) = delete;
    void sleep_until(Clock::time_point t) {
      if (Clock::now() >= t) return;
      XUnlockDisplay(d_);
      std::this_thread::sleep_until(t);
      XLockDisplay(d_);
    }

   private:
    Display* d_;
  };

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

  bool is_spare(KeyCode code) const {
    for (const auto& s : kb_.spares) {
      if (s.code == code) return true;
    }
    return false;
  }

  // Finds the key for a keysym in the current group (group 1 for keys with fewer groups). With
  // need_level the key must be reachable by adding Shift and/or the third-level shift to
  // `current`; without it the lowest level is enough (the caller presses only the key). The spare
  // keys are left out: what they carry is planned with them.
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
        if (is_spare(static_cast<KeyCode>(kc))) continue;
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

  // One key press of a planned text, with the modifiers held around it.
  struct PlannedPress {
    std::vector<KeyCode> mods;
    KeyCode code = 0;
  };
  // Spare mappings made in one change, then the presses that use them.
  struct Batch {
    std::map<size_t, SpareSyms> assign;  // spare index -> every level
    std::vector<PlannedPress> presses;
  };
  struct Plan {
    int type = XkbAlphabeticIndex;  // the key type of the spares it maps
    std::vector<Batch> batches;
  };

  // The key type spare keys are mapped with, and the modifiers to add to the current state to
  // reach each of its levels.
  struct SpareType {
    int index = XkbAlphabeticIndex;
    size_t width = 2;
    std::array<std::optional<unsigned>, kSpareLevels> reach;
    size_t reachable() const {
      return static_cast<size_t>(
          std::count_if(reach.begin(), reach.end(), [](const auto& r) { return r.has_value(); }));
    }
  };

  // Of the keymap's types that take Caps Lock into account in every level (so that the receiver
  // never changes the case of a character itself) and depend on nothing but Shift, Lock and the
  // third-level shift, the one whose levels this state reaches most of with Shift and the
  // third-level shift: the four-level alphabetic type on keymaps with a third-level shift key,
  // else the alphabetic type.
  SpareType spare_type(XkbDescPtr kb, unsigned current) {
    unsigned l3 = level3_mask(kb);
    std::vector<unsigned> adds = {0u, static_cast<unsigned>(ShiftMask)};
    if (l3 && modifier_keys(kb, l3).size() == 1) {
      adds.push_back(l3);
      adds.push_back(ShiftMask | l3);
    }
    std::optional<SpareType> best;
    for (int t = 0; t < kb->map->num_types; ++t) {
      XkbKeyTypePtr type = &kb->map->types[t];
      if (type->num_levels < 2 || type->num_levels > kSpareLevels) continue;
      unsigned mask = type->mods.mask;
      if (!(mask & LockMask) || (mask & ~(ShiftMask | LockMask | l3))) continue;
      bool keeps_lock = false;
      for (int i = 0; type->preserve && i < type->map_count; ++i) {
        keeps_lock = keeps_lock || (type->preserve[i].mask & LockMask);
      }
      if (keeps_lock) continue;
      SpareType st;
      st.index = t;
      st.width = type->num_levels;
      for (unsigned add : adds) {
        int level = level_for(type, current | add);
        if (level >= 0 && static_cast<size_t>(level) < st.width && !st.reach[level]) {
          st.reach[level] = add & ~current;
        }
      }
      if (!best || st.reachable() > best->reachable() ||
          (st.reachable() == best->reachable() && st.width < best->width)) {
        best = st;
      }
    }
    if (best && best->reachable() > 0) return *best;
    // A keymap without such a type: the alphabetic type, one level reached.
    SpareType fallback;
    fallback.reach[0] = 0u;
    return fallback;
  }

  // Splits a text into batches. Characters of the keymap are pressed where they are; the others
  // get a place (a spare key and level) that holds them for the whole batch. When no place is
  // left, the next batch begins, and its places go first to the characters needed soonest.
  Result<Plan> plan_text(XkbDescPtr kb, const std::vector<TypedUnit>& units, unsigned current,
                         int group) {
    struct Unit {
      std::optional<Placement> place;
      KeySym sym = NoSymbol;
    };
    std::vector<Unit> plan_units;
    bool foreign = false;
    for (const auto& u : units) {
      Unit pu;
      pu.sym = u.named ? named_keysym(u.name) : keysym_for(u.ch);
      pu.place = find_keysym(kb, pu.sym, /*need_level=*/true, current, group);
      foreign = foreign || !pu.place;
      plan_units.push_back(pu);
    }
    if (foreign && !kb_.spares_known) discover_spares();

    const SpareType type = spare_type(kb, current);
    std::array<std::vector<KeyCode>, kSpareLevels> level_mods;
    for (size_t l = 0; l < type.width; ++l) {
      if (type.reach[l]) level_mods[l] = modifier_keys(kb, *type.reach[l]);
    }

    // Where each foreign character is next needed, to keep the places of the ones needed soonest.
    std::map<KeySym, std::vector<size_t>> uses;
    for (size_t i = 0; i < plan_units.size(); ++i) {
      if (!plan_units[i].place) uses[plan_units[i].sym].push_back(i);
    }
    auto next_use = [&](KeySym sym, size_t from) -> size_t {
      auto it = uses.find(sym);
      if (it == uses.end()) return SIZE_MAX;
      auto pos = std::lower_bound(it->second.begin(), it->second.end(), from);
      return pos == it->second.end() ? SIZE_MAX : *pos;
    };

    // The places as this plan leaves them: spare index * kSpareLevels + level. A spare mapped
    // with another type is mapped afresh, so none of its places holds anything here.
    std::vector<KeySym> place_sym(kb_.spares.size() * kSpareLevels, NoSymbol);
    for (size_t i = 0; i < kb_.spares.size(); ++i) {
      if (kb_.spares[i].type != type.index) continue;
      for (size_t l = 0; l < kSpareLevels; ++l)
        place_sym[i * kSpareLevels + l] = kb_.spares[i].syms[l];
    }
    Plan plan;
    plan.type = type.index;
    auto& batches = plan.batches;
    batches.emplace_back();
    std::vector<bool> locked(place_sym.size(), false);  // pressed or assigned in this batch
    auto usable = [&](size_t p) {
      size_t level = p % kSpareLevels;
      return level < type.width && type.reach[level] && !kb_.spares[p / kSpareLevels].held;
    };
    for (size_t i = 0; i < plan_units.size(); ++i) {
      const Unit& u = plan_units[i];
      if (u.place) {
        batches.back().presses.push_back({modifier_keys(kb, u.place->add_mods), u.place->code});
        continue;
      }
      std::optional<size_t> chosen;
      for (size_t p = 0; p < place_sym.size() && !chosen; ++p) {
        if (usable(p) && place_sym[p] == u.sym) chosen = p;
      }
      if (!chosen) {
        // A free place first, of the lowest level (the fewest modifiers pressed around it), then
        // the one whose character is needed last (or never again).
        auto pick = [&]() -> std::optional<size_t> {
          std::optional<size_t> best;
          size_t best_next = 0;
          for (size_t p = 0; p < place_sym.size(); ++p) {
            if (!usable(p) || locked[p]) continue;
            bool free = place_sym[p] == NoSymbol;
            size_t next = free ? SIZE_MAX : next_use(place_sym[p], i);
            bool better = !best;
            if (best) {
              bool best_free = place_sym[*best] == NoSymbol;
              if (free != best_free) {
                better = free;
              } else if (free) {
                better = p % kSpareLevels < *best % kSpareLevels;
              } else {
                better = next > best_next;
              }
            }
            if (better) {
              best = p;
              best_next = next;
            }
          }
          return best;
        };
        chosen = pick();
        if (!chosen && !batches.back().presses.empty()) {
          batches.emplace_back();
          std::fill(locked.begin(), locked.end(), false);
          chosen = pick();
        }
        if (!chosen) return error("there were no empty keycodes that could be used");
        size_t index = *chosen / kSpareLevels;
        size_t level = *chosen % kSpareLevels;
        auto& assign = batches.back().assign;
        auto it = assign.find(index);
        if (it == assign.end()) {
          SpareSyms now{};
          for (size_t l = 0; l < kSpareLevels; ++l) now[l] = place_sym[index * kSpareLevels + l];
          it = assign.emplace(index, now).first;
        }
        it->second[level] = u.sym;
        // A level the modifier state cannot reach carries the same character, so that the key
        // never types a character of an earlier batch.
        for (size_t l = 0; l < type.width; ++l) {
          if (!type.reach[l]) it->second[l] = u.sym;
        }
        for (size_t l = 0; l < kSpareLevels; ++l)
          place_sym[index * kSpareLevels + l] = it->second[l];
      }
      locked[*chosen] = true;
      batches.back().presses.push_back(
          {level_mods[*chosen % kSpareLevels], kb_.spares[*chosen / kSpareLevels].code});
    }
    return plan;
  }

  // Maps spare keys in one change, once receivers have had their pause since the last key event.
  // Called with the spares' lock and the display section held; `kb` is the keymap as last read, and
  // is updated.
  std::optional<std::string> map_spares(DisplaySection& ds, XkbDescPtr kb, int type,
                                        const std::vector<std::pair<Spare*, SpareSyms>>& keys) {
    ds.sleep_until(kb_.last_key_event + kReusePause);
    x11::ErrorTrap trap(d_);
    XkbMapChangesRec changes{};
    for (const auto& [spare, syms] : keys) {
      if (auto e = set_spare_syms(kb, spare->code, type, syms, &changes)) return e;
    }
    if (!XkbChangeMap(d_, kb, &changes)) return "XkbChangeMap failed";
    if (auto e = trap.check()) return "XkbChangeMap: " + *e;
    for (const auto& [spare, syms] : keys) {
      spare->syms = syms;
      spare->type = type;
    }
    kb_.display = d_;
    return std::nullopt;
  }

  // Keycodes with no symbol at all; taken once per process, before this process maps any.
  void discover_spares() {
    kb_.spares_known = true;
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(d_, &min_kc, &max_kc);
    x11::XPtr<KeySym> map(
        XGetKeyboardMapping(d_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per));
    if (!map) return;
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) {
        if (map.get()[(kc - min_kc) * per + i] != NoSymbol) empty = false;
      }
      if (empty) kb_.spares.push_back(Spare{static_cast<KeyCode>(kc)});
    }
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
    kb_.repeat_off.insert(code);
  }

  void restore_repeat(KeyCode code) {
    if (!kb_.repeat_off.erase(code)) return;
    XKeyboardControl c{};
    c.key = code;
    c.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &c);
  }

  // The screen mapping, read once for the synthesizer's life (one list of steps): each read is a
  // round trip to the server, and a click reads it for the move, its check and the pointer.
  Result<platform::ScreenMapping> mapping() {
    if (!mapping_) {
      auto m = platform::read_screen_mapping();
      if (!m) return m;
      mapping_ = *m;
    }
    return *mapping_;
  }

  Display* d_;
  xtest::SpareKeys& spares_;
  xtest::KeyboardState& kb_;  // guarded by spares_.mutex()
  xtest::ClickFocusWatch& clicks_;
  std::optional<unsigned> level3_mask_;
  std::optional<platform::ScreenMapping> mapping_;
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

}  // namespace qel::input
