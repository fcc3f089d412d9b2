#include "click_focus.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11.h"

namespace qel::input::xtest {

namespace {

// The child of the root that holds `w` (itself when it is one); 0 for the root, None and
// PointerRoot.
Window top_level_of(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  for (int depth = 0; w != 0 && w != PointerRoot && w != root && depth < 64; ++depth) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

}  // namespace

ClickFocusWatch& click_focus() {
  static ClickFocusWatch watch;
  return watch;
}

Window ClickFocusWatch::focused_top_level(Display* d) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus_top_.display == d && focus_top_.focus == focus && focus != 0) return focus_top_.top;
  const Window top = top_level_of(d, focus);
  focus_top_ = {d, focus, top};
  return top;
}

namespace {

// The client window a window manager manages inside the top-level `frame` (the frame itself when
// it is not reparented): the first window with WM_STATE within two levels; 0 when none has it.
Window managed_client(Display* d, Window frame, Atom wm_state, int depth = 0) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, frame, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success) {
    if (data) XFree(data);
    if (type != None) return frame;
  }
  if (depth >= 2) return 0;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, frame, &r, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = count; i-- > 0 && !found;)
    found = managed_client(d, children[i], wm_state, depth + 1);
  if (children) XFree(children);
  return found;
}

// Whether the client sets its focus itself when told (WM_TAKE_FOCUS in WM_PROTOCOLS).
bool asks_for_take_focus(Display* d, Window client) {
  Atom* protocols = nullptr;
  int n = 0;
  bool take = false;
  if (XGetWMProtocols(d, client, &protocols, &n)) {
    const Atom take_focus = XInternAtom(d, "WM_TAKE_FOCUS", False);
    for (int i = 0; i < n; ++i) take = take || protocols[i] == take_focus;
    XFree(protocols);
  }
  return take;
}

// Whether the client takes the input focus it is given (WM_HINTS input, true when unset).
bool accepts_input(Display* d, Window client) {
  x11::XPtr<XWMHints> hints(XGetWMHints(d, client));
  return !hints || !(hints->flags & InputHint) || hints->input;
}

// Whether the window manager will give `client` the focus: it takes input (WM_HINTS) or asks to
// be told to take it (WM_TAKE_FOCUS), and it is no dock.
bool takes_focus(Display* d, Window client) {
  // Panels and docks are not focused by a click.
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  for (long type :
       x11::long_property(d, client, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM)) {
    if (Atom(type) == dock) return false;
  }
  return accepts_input(d, client) || asks_for_take_focus(d, client);
}

}  // namespace

Window ClickFocusWatch::frame_extents_probe(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  bool supported = false;
  for (long a : x11::long_property(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM)) {
    supported = supported || Atom(a) == request;
  }
  if (!supported) return 0;
  if (probe_display_ != d) {
    probe_ = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    probe_display_ = d;
  }
  return probe_;
}

namespace {

// What a window manager does on a click, for a display without one: a press on a top-level
// window that takes input gives it the focus, so that the keys after the click go to the window
// clicked, as they do under a manager. Windows that place themselves (menus, tooltips, this
// program's overlays) are never focused by a manager, nor is the root. Sent before the press, so
// that the window has the focus when the press arrives, as under a manager.
void focus_as_a_manager_would(Display* d, Window top) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, top, &a)) return;
  if (a.override_redirect || a.map_state != IsViewable || a.c_class != InputOutput) return;
  if (accepts_input(d, top)) {
    XSetInputFocus(d, top, RevertToPointerRoot, CurrentTime);
  } else if (asks_for_take_focus(d, top)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = top;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_TAKE_FOCUS", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, top, False, NoEventMask, &e);
  }
}

}  // namespace

void ClickFocusWatch::note_press(Display* d, unsigned button) {
  std::optional<ClickFocus> click;
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const bool manager = !x11::long_property(d, root, check, XA_WINDOW).empty();
  Window r = 0, frame = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const bool on_window =
      XQueryPointer(d, root, &r, &frame, &rx, &ry, &wx, &wy, &mask) && frame != 0;
  if (!manager) {
    if (on_window && focused_top_level(d) != frame) focus_as_a_manager_would(d, frame);
  } else {
    click = ClickFocus{};
    click->button = button;
    if (on_window) {
      const Window before = focused_top_level(d);
      if (before != frame) {
        const Window client = managed_client(d, frame, XInternAtom(d, "WM_STATE", False));
        if (client != 0 && takes_focus(d, client)) {
          click->frame = frame;
          click->before = before;
        }
      }
    }
    click->sent = Clock::now();
  }
  std::lock_guard lock(mu_);
  click_ = click;
}

void ClickFocusWatch::note_release(unsigned button) {
  std::lock_guard lock(mu_);
  if (click_ && click_->button == button) click_->released = true;
}

// Sends the manager, behind the press, the request whose answer shows that it has handled the
// press; answers the probe window it is answered on (0: the manager answers no such request).
Window ClickFocusWatch::ask_after_press(Display* d) {
  const Window probe = frame_extents_probe(d);
  if (!probe) return 0;
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  XDeleteProperty(d, probe, extents);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = probe;
  e.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  e.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  return probe;
}

namespace {

unsigned button_mask(unsigned button) {
  switch (button) {
    case 1: return Button1Mask;
    case 2: return Button2Mask;
    case 3: return Button3Mask;
    default: return 0;
  }
}

}  // namespace

void ClickFocusWatch::await(Display* d, Clock::duration bound) {
  std::optional<ClickFocus> click;
  {
    std::lock_guard lock(mu_);
    click.swap(click_);
  }
  if (!click) return;
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  const Window root = DefaultRootWindow(d);
  Window probe = 0;
  bool passed = false;
  if (!click->released) {
    // A press still held shows nothing at the pointer: the manager is asked.
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    probe = ask_after_press(d);
    passed = probe == 0;
  }
  const auto start = Clock::now();
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    bool moved = click->frame == 0;
    {
      x11::DisplayLock lock(d);
      x11::ErrorTrap trap(d);
      if (!passed && click->released) {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        passed = !XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) ||
                 !(mask & button_mask(click->button));
      } else if (!passed) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, probe, extents, 0, 0, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success) {
          passed = type != None;
        }
        if (data) XFree(data);
      }
      if (passed && !moved) {
        const Window top = focused_top_level(d);
        moved = top == click->frame || top != click->before;
      }
    }
    if (passed && moved) return;
    const auto now = Clock::now();
    if (now - click->sent >= kClickSettleBound || now - start >= bound) return;
    // The manager passes a press on within a millisecond or two when it is not starved: look
    // every quarter of a millisecond for a while, then less and less often.
    std::this_thread::sleep_for(pause);
    const auto most = now - start < std::chrono::milliseconds(20) ? std::chrono::microseconds(250)
                                                                  : std::chrono::microseconds(2000);
    pause = std::min<std::chrono::microseconds>(pause * 2, most);
  }
}

}  // namespace qel::input::xtest
