/*
 * Ties the program's GLFW window to plain X calls: mapping, raising, frame extents, registration
 * as the own window, and the times of its key presses. All of this runs on GLFW's own connection
 * and so needs an initialised GLFW, except forget_gone_window_manager, which opens and closes a
 * connection of its own. The key-press hook keeps its state in two globals, filled once
 * keep_repeated_key_presses has installed it.
 */
#include "platform/app_window.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <cstdint>
#include <vector>

#include "platform/own_window.h"
#include "platform/x11.h"

namespace qel::platform::app_window {
namespace {

// Goes by the property's presence alone, so one left behind by a window manager that ended still
// counts; forget_gone_window_manager removes such a leftover.
bool has_window_manager(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  return !x11::long_property(d, DefaultRootWindow(d), check, AnyPropertyType).empty();
}

using WireToEvent = Bool (*)(Display*, XEvent*, struct _xEvent*);
extern "C" WireToEvent XESetWireToEvent(Display*, int, WireToEvent);

// The converter that was in place before the hook; non-null also marks the hook as installed.
WireToEvent g_plain_key_event = nullptr;
// Time of the last press per keycode, as handed on; 0 means no press yet.
Time g_last_press[256] = {};

// Makes the times of one key's presses strictly rise, since GLFW drops a press that is not later
// than the last one of its keycode. Presses arriving at 1000, 1000 and 1000 leave as 1000, 1001
// and 1002.
Bool key_event_with_rising_time(Display* d, XEvent* re, struct _xEvent* wire) {
  if (!g_plain_key_event) return False;
  Bool kept = g_plain_key_event(d, re, wire);
  // Releases and events sent by other clients pass unchanged and are not recorded.
  if (!kept || re->type != KeyPress || re->xkey.send_event) return kept;
  unsigned code = re->xkey.keycode & 0xFF;
  Time last = g_last_press[code];
  // Server times wrap around: compare by difference.
  if (last != 0 && static_cast<int32_t>(static_cast<uint32_t>(re->xkey.time - last)) <= 0)
    re->xkey.time = last + 1;
  // Stores the adjusted time, not the server's, so a longer run of equal times keeps rising.
  g_last_press[code] = re->xkey.time;
  return kept;
}

}  // namespace

bool has_window_manager() {
  Display* d = glfwGetX11Display();
  return d && has_window_manager(d);
}

bool forget_gone_window_manager() {
  x11::init();  // the process's error handler, which leaves a trapped BadWindow to the trap
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;  // glfwInit says why
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool removed = false;
  // With the server grabbed, no new window manager can set the property between the read and the
  // deletion and lose it.
  XGrabServer(d);
  const std::vector<long> named = x11::long_property(d, root, check, XA_WINDOW);
  if (!named.empty()) {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs;
    // A window id that no longer exists raises BadWindow, which the trap collects.
    const bool exists = XGetWindowAttributes(d, Window(named[0]), &attrs) != 0;
    if (trap.check() || !exists) {
      XDeleteProperty(d, root, check);
      removed = true;
    }
  }
  XUngrabServer(d);
  XCloseDisplay(d);
  return removed;
}

// A null window registers 0, which stands for no own window.
void register_as_own(GLFWwindow* window) { set_own_window(window ? glfwGetX11Window(window) : 0); }

void map(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(window);
  if (!d || !w) return;
  XMapWindow(d, w);
  XFlush(d);
}

std::optional<FrameExtents> frame_extents(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(window);
  if (!d || !w) return std::nullopt;
  auto v = x11::long_property(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL);
  if (v.size() < 4) return std::nullopt;
  // A property of 1, 2, 30, 4 gives {1, 30, 2, 4}.
  return FrameExtents{v[0], v[2], v[1], v[3]};  // the property is left, right, top, bottom
}

void raise(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(window);
  if (!d || !w) return;
  XMapRaised(d, w);
  Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (has_window_manager(d)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: pager
    e.xclient.data.l[1] = CurrentTime;
    // A window manager selects these masks on the root, so the request reaches it there.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XWindowAttributes a;
    // Focusing a window that is not viewable is a BadMatch error.
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XFlush(d);
}

void keep_repeated_key_presses() {
  Display* d = glfwGetX11Display();
  // A second installation would save the hook as its own predecessor and recurse without end.
  if (!d || g_plain_key_event) return;
  // Xlib's own converter of core events comes back; it is called first for every press.
  g_plain_key_event = XESetWireToEvent(d, KeyPress, key_event_with_rising_time);
}

}  // namespace qel::platform::app_window
