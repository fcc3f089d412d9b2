/*
 * Opens and closes X displays, turns X errors into texts for the caller, and reads window
 * properties and shapes. Xlib has one error handler for the whole process, so the handler and the
 * traps meet in g_traps, keyed by display and guarded by g_traps_mu. The first trap on a display
 * makes the entry, the handler stores the first error there, and the last trap to end removes it.
 * Connection::open() runs init() before it connects, so the handler is in place from the start.
 */
#include "platform/x11.h"

#include <X11/extensions/shape.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qel::x11 {
namespace {

struct TrapState {
  int depth = 0;
  std::optional<std::string> first;
};

std::mutex g_traps_mu;
std::map<Display*, TrapState> g_traps;

// Returning at all is the point: Xlib's default handler ends the process. Only the first error is
// kept, since later ones are often its consequences.
int on_x_error(Display* d, XErrorEvent* e) {
  char text[256] = {0};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::lock_guard lk(g_traps_mu);
  auto it = g_traps.find(d);
  if (it != g_traps.end() && !it->second.first) {
    it->second.first = std::string(text) + " (request " + std::to_string(e->request_code) + "." +
                       std::to_string(e->minor_code) + ")";
  }
  // Errors outside a trap are dropped: the caller that cares traps them.
  return 0;
}

std::once_flag g_init_once;

}  // namespace

void init() {
  std::call_once(g_init_once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
}

std::unique_lock<std::mutex> extension_lock() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (d_) {
      auto lock = extension_lock();
      XCloseDisplay(d_);
    }
    d_ = o.d_;
    o.d_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (!d_) return;
  auto lock = extension_lock();
  XCloseDisplay(d_);
}

Result<Connection> Connection::open() {
  init();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return error(std::string("XOpenDisplay: cannot open display '") + (name ? name : "") + "'");
  }
  return Connection(d);
}

Result<Display*> shared() {
  static std::mutex mu;
  static Connection conn;
  static std::string failure;
  std::lock_guard lk(mu);
  // A failed open leaves conn empty, so the next call tries again.
  if (!conn) {
    auto c = Connection::open();
    if (!c) return error(c.error());
    conn = std::move(c.value());
  }
  return conn.get();
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  std::lock_guard lk(g_traps_mu);
  auto& st = g_traps[d_];
  // Nested traps share one record, so an inner trap also reports an error that came before it
  // began.
  if (st.depth++ == 0) st.first.reset();
}

ErrorTrap::ErrorTrap(Display* d, RepliesOnly) : ErrorTrap(d) { sync_on_exit_ = false; }

ErrorTrap::~ErrorTrap() {
  // Must come before the lock: XSync can run on_x_error on this thread, which takes the same
  // non-recursive mutex.
  if (sync_on_exit_) XSync(d_, False);
  std::lock_guard lk(g_traps_mu);
  auto it = g_traps.find(d_);
  if (it != g_traps.end() && --it->second.depth == 0) g_traps.erase(it);
}

std::optional<std::string> ErrorTrap::check() {
  XSync(d_, False);
  return peek();
}

std::optional<std::string> ErrorTrap::peek() const {
  std::lock_guard lk(g_traps_mu);
  auto it = g_traps.find(d_);
  if (it == g_traps.end()) return std::nullopt;
  return it->second.first;
}

std::vector<long> long_property(Display* d, Window w, Atom prop, Atom type) {
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &got, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands out 32-bit items as longs, even where long has 64 bits, so n counts longs.
    auto* v = reinterpret_cast<long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::vector<Rect>> bounding_shape(Display* d, Window w, const XWindowAttributes& a) {
  int bounding = 0, clip = 0, bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(d, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) ||
      !bounding)
    return std::nullopt;
  int n = 0, ordering = 0;
  XPtr<XRectangle> rects(XShapeGetRectangles(d, w, ShapeBounding, &n, &ordering));
  std::vector<Rect> out;
  for (int k = 0; k < n; ++k) {
    const XRectangle& r = rects.get()[k];
    // Shape rectangles count from the corner inside the border. With a.x 100, a border of 2 and
    // r.x 5, the result is 107.
    out.push_back({a.x + a.border_width + r.x, a.y + a.border_width + r.y, r.width, r.height});
  }
  return out;
}

}  // namespace qel::x11
