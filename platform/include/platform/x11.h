// The X display connection and X error handling shared by every X11 stand-in.
//
// Xlib's default error handler ends the process; windows vanish while they are being listed, so
// every request that may fail runs inside an ErrorTrap, which turns the error into a text.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rect.h"
#include "platform/result.h"

namespace qel::x11 {

// XInitThreads and the process-wide error handlers. Called by every open(); idempotent. Must run
// before any other Xlib call of the process.
void init();

// Held while an extension is first used on a connection and while a connection closes. The
// extension libraries (XInput, XTest, XFixes and the others built on libXext) keep one list of
// displays for the process and read its head outside their lock when they add a display, so a
// thread setting an extension up while another closes its connection corrupted the heap.
std::unique_lock<std::mutex> extension_lock();

// An owned Display*. Each facility that runs its own thread (clipboard owner, overlay windows)
// keeps its own connection; short calls may share the process connection of shared().
class Connection {
 public:
  Connection() = default;
  explicit Connection(Display* d) : d_(d) {}
  Connection(Connection&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens $DISPLAY. Error text: "XOpenDisplay: cannot open display '<name>'".
  static Result<Connection> open();

  Display* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
};

// The process-wide connection, opened on first use (thread-safe). Callers lock it with
// XLockDisplay/XUnlockDisplay (DisplayLock) around request sequences that must not interleave.
Result<Display*> shared();

class DisplayLock {
 public:
  explicit DisplayLock(Display* d) : d_(d) { XLockDisplay(d_); }
  ~DisplayLock() { XUnlockDisplay(d_); }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

 private:
  Display* d_;
};

// Collects X errors raised for requests on one display while it lives (on any thread using that
// display). check() syncs with the server and answers the first error, or nothing.
class ErrorTrap {
 public:
  // A trap around requests that all wait for their reply (an image read, a property read): their
  // errors have arrived when they return, so it leaves without the round trip of a sync.
  struct RepliesOnly {};
  explicit ErrorTrap(Display* d);
  ErrorTrap(Display* d, RepliesOnly);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // XSync, then the first error seen as "<X error text> (request <major>.<minor>)", or nullopt.
  std::optional<std::string> check();
  // The first error seen so far without a round trip.
  std::optional<std::string> peek() const;

 private:
  Display* d_;
  bool sync_on_exit_ = true;
};

// A window's property of 32-bit items of `type` (AnyPropertyType for any), each in a long as Xlib
// hands them out; empty when the window has no such property.
std::vector<long> long_property(Display* d, Window w, Atom prop, Atom type);

// The bounding shape of a window given with its attributes, in the coordinates of its parent
// (the root's for a top-level window): nullopt when the window is not shaped, which shows its
// whole box; an empty list when its shape shows nothing.
std::optional<std::vector<Rect>> bounding_shape(Display* d, Window w, const XWindowAttributes& a);

// Deleter for memory handed out by Xlib (XFree).
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace qel::x11
