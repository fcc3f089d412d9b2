// What the clipboard's reads and its owner thread share on X11: the atoms they use and the wait
// for an event.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>

namespace qel::platform {

using Clock = std::chrono::steady_clock;

struct ClipboardAtoms {
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text_plain_utf8, text, atom_pair;
  Atom png, stamp_prop, read_prop;
  explicit ClipboardAtoms(Display* d) {
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    targets = XInternAtom(d, "TARGETS", False);
    timestamp = XInternAtom(d, "TIMESTAMP", False);
    multiple = XInternAtom(d, "MULTIPLE", False);
    incr = XInternAtom(d, "INCR", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    text_plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
    text = XInternAtom(d, "TEXT", False);
    atom_pair = XInternAtom(d, "ATOM_PAIR", False);
    png = XInternAtom(d, "image/png", False);
    stamp_prop = XInternAtom(d, "QEL_CLIPBOARD_STAMP", False);
    read_prop = XInternAtom(d, "QEL_CLIPBOARD_READ", False);
  }
};

// Waits for an event matching `pred` until `deadline`; the event is taken off the queue.
bool wait_event(Display* d, XEvent* ev, const std::function<bool(const XEvent&)>& pred,
                Clock::time_point deadline);

}  // namespace qel::platform
