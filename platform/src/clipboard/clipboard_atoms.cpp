#include "clipboard_atoms.h"

#include <poll.h>

namespace qel::platform {

bool wait_event(Display* d, XEvent* ev, const std::function<bool(const XEvent&)>& pred,
                Clock::time_point deadline) {
  struct Ctx {
    const std::function<bool(const XEvent&)>* pred;
  } ctx{&pred};
  auto check = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<Ctx*>(arg)->pred)(*e) ? True : False;
  };
  for (;;) {
    if (XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&ctx))) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    XEventsQueued(d, QueuedAfterReading);
    // A connection that the server closed sends nothing more (Xlib has run its handler of a lost
    // connection by now).
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
      return XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&ctx));
  }
}

}  // namespace qel::platform
