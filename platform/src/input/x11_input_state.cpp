/*
 * Answers whether Escape is down or was pressed, and where the pointer is, over an X connection
 * that each reader opens for itself. The constructor looks up Escape's keycode and selects raw key
 * presses, which then queue on that connection until they are drained. If setup fails, the queries
 * that depend on it return false or no value.
 */
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "platform/input_state.h"
#include "platform/x11.h"

namespace qel::platform {

struct InputStateReader::Connection {
  x11::Connection display;
  KeyCode esc = 0;
  int xi_opcode = -1;  // the XInput extension's major opcode once raw key presses are selected
};

InputStateReader::InputStateReader() : conn_(std::make_unique<Connection>()) {
  auto c = x11::Connection::open();
  if (!c) return;
  conn_->display = std::move(c).value();
  Display* d = conn_->display.get();
  conn_->esc = XKeysymToKeycode(d, XK_Escape);
  int opcode = 0, event = 0, err = 0, major = 2, minor = 0;
  // Held to the end of the constructor, because Xlib's extension libraries share a process-wide
  // display list that readers on other threads also change.
  auto lock = x11::extension_lock();
  if (XQueryExtension(d, "XInputExtension", &opcode, &event, &err) &&
      XIQueryVersion(d, &major, &minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success) conn_->xi_opcode = opcode;
    // Waits until the server has processed the selection, so later presses are reported; False
    // keeps events already queued.
    XSync(d, False);
  }
}

InputStateReader::~InputStateReader() = default;

bool InputStateReader::escape_down() {
  const KeyCode esc = conn_->esc;
  if (!conn_->display || esc == 0) return false;
  char keys[32] = {};
  XQueryKeymap(conn_->display.get(), keys);
  // The server returns one bit per keycode: keycode 9 is bit 1 of byte 1.
  return (keys[esc / 8] >> (esc % 8)) & 1;
}

bool InputStateReader::escape_pressed_since_last() {
  if (!conn_->display || conn_->xi_opcode < 0 || conn_->esc == 0) return false;
  Display* d = conn_->display.get();
  bool pressed = false;
  // Drains the whole queue without blocking, even after a match, so that one press isn't reported
  // again by the next call.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != conn_->xi_opcode ||
        !XGetEventData(d, cookie)) {
      continue;
    }
    if (cookie->evtype == XI_RawKeyPress) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      // A key held down repeats; only its first press counts.
      if (raw->detail == conn_->esc && !(raw->flags & XIKeyRepeat)) pressed = true;
    }
    XFreeEventData(d, cookie);
  }
  return pressed;
}

// Gives root window coordinates, or nothing when the pointer is on another screen.
std::optional<std::pair<int, int>> InputStateReader::pointer() {
  if (!conn_->display) return std::nullopt;
  Display* d = conn_->display.get();
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return std::make_pair(rx, ry);
}

}  // namespace qel::platform
