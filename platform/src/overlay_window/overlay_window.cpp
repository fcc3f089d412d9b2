#include "platform/overlay_window.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11.h"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The root can still show a window after the server has taken it away: with automatic
// redirection the server paints the root from the windows' pixmaps only when it next waits for
// clients, and a compositing manager paints it when it gets round to it (later still on a busy
// machine). A place left stays repaired this long after. A server kept busy by a stream of
// requests (captures in a loop, on a loaded machine) was seen to show a left place for longer
// than 100 ms; repairing a place beneath which nothing remains costs only its read.
constexpr auto kServerHold = std::chrono::milliseconds(500);
constexpr auto kCompositorHold = std::chrono::milliseconds(2000);

// One place of the root that an excluded overlay occupies, or occupied while a capture that is
// still running (or a frame that is still served) may have read it.
//
// The order of events is what keeps overlays out: a place is entered before the request that
// maps or moves the window there is sent, and it is left only once the server has answered the
// requests that took the window away (and, under a compositor, after the hold). A capture opens
// at an epoch before it reads any pixel and repairs every place that was not yet left at that
// epoch, so whatever the server showed while it read, every overlay in its pixels is repaired.
struct Place {
  Window window = 0;
  OverlayBox box;
  uint64_t left_at = 0;            // the epoch at which the window was gone from here; 0: still here
  Clock::time_point hold_until{};  // a compositor may still show it until then
};

// A capture that is running, or a frame still served: the epoch and the moment it opened at.
struct OpenCapture {
  uint64_t epoch = 0;
  Clock::time_point opened{};
};

struct Registry {
  std::mutex mu;
  uint64_t epoch = 0;
  std::vector<Place> places;
  std::set<Window> excluded;                // every excluded overlay window: never read as "beneath"
  uint64_t last_capture = 0;                // the number of the capture opened last
  std::map<uint64_t, OpenCapture> open;     // by capture number: older captures first

  // Places no open capture can still see are forgotten. Capture numbers and their epochs and
  // times rise together, so the oldest open capture has the lowest of each.
  void purge(Clock::time_point now) {
    const uint64_t oldest = open.empty() ? UINT64_MAX : open.begin()->second.epoch;
    const Clock::time_point seen = open.empty() ? now : open.begin()->second.opened;
    std::erase_if(places, [&](const Place& p) {
      return p.left_at != 0 && p.left_at <= oldest && seen >= p.hold_until;
    });
  }
};

// Never destroyed: the overlay thread may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The window will show at `box`: entered before the request is sent.
void enter_place(Window w, const OverlayBox& box) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const Place& p : r.places) {
    if (p.window == w && p.left_at == 0 && p.box == box) return;
  }
  r.places.push_back(Place{w, box, 0, {}});
}

// The server no longer shows the window anywhere but at `keep` (when given): called after a round
// trip that followed the requests which took it away.
void leave_places(Window w, const OverlayBox* keep, bool compositing) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto now = Clock::now();
  bool any = false;
  for (Place& p : r.places) {
    if (p.window != w || p.left_at != 0 || (keep && p.box == *keep)) continue;
    if (!any) ++r.epoch;
    any = true;
    p.left_at = r.epoch;
    p.hold_until = now + (compositing ? kCompositorHold : kServerHold);
  }
  r.purge(now);
}

OverlayBox intersect(const OverlayBox& a, const OverlayBox& b) {
  const int64_t x0 = std::max<int64_t>(a.x, b.x);
  const int64_t y0 = std::max<int64_t>(a.y, b.y);
  const int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  const int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

bool has_area(const OverlayBox& b) { return b.width > 0 && b.height > 0; }

// A pixel value of a TrueColor visual for 0xRRGGBB.
unsigned long channel_to_mask(unsigned value8, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned long v = bits >= 8 ? (unsigned long)value8 << (bits - 8) : value8 >> (8 - bits);
  return (v << shift) & mask;
}

unsigned long rgb_pixel(Visual* v, uint32_t rgb) {
  return channel_to_mask((rgb >> 16) & 0xff, v->red_mask) |
         channel_to_mask((rgb >> 8) & 0xff, v->green_mask) |
         channel_to_mask(rgb & 0xff, v->blue_mask);
}

unsigned channel_from(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned long v = (pixel & mask) >> shift;
  return bits >= 8 ? unsigned(v >> (bits - 8)) : unsigned(v << (8 - bits));
}

unsigned long pixel_at(XImage* img, int x, int y) {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
    return reinterpret_cast<const uint32_t*>(img->data + size_t(y) * img->bytes_per_line)[x];
  }
  return XGetPixel(img, x, y);
}

// The colour left at the key means "no window here" in keyed drawings.
constexpr uint32_t kKeyRgb = 0x010203;

struct WindowState {
  OverlayKind kind = OverlayKind::kSolid;
  OverlayBox box;
  bool mapped = false;
  bool excluded = false;
  uint32_t rgb = 0;
  std::vector<OverlayDrawOp> ops;
  std::vector<std::pair<int32_t, int32_t>> polygon;
  uint64_t order = 0;  // placing order: windows placed later stack above earlier ones
};

// Texts are measured in pieces of this many bytes (well inside Xft's 16-bit advance).
constexpr size_t kMeasuredPieceBytes = 1024;
// The most of one text line that is drawn: far more than any window is wide.
constexpr size_t kMaxDrawnBytes = 16 * 1024;

// The longest head of `text` of at most `max_bytes` bytes (at least one character when the text
// is not empty) that ends on a whole UTF-8 sequence.
std::string_view utf8_head(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = std::max<size_t>(max_bytes, 1);
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  if (n == 0) {  // a sequence longer than max_bytes: take it whole
    n = 1;
    while (n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) ++n;
  }
  return text.substr(0, n);
}

// Connections whose loss the overlay thread survives; the others keep Xlib's behaviour.
std::mutex& g_survivors_mu = *new std::mutex;
std::set<Display*>& g_survivors = *new std::set<Display*>;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_survivors_mu);
    if (g_survivors.count(d)) return 0;  // the display's exit handler marks it dead
  }
  return g_previous_io_handler ? g_previous_io_handler(d) : 0;
}

void survive_io_errors(Display* d, bool* lost) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_io_handler = XSetIOErrorHandler(on_io_error); });
  {
    std::lock_guard lock(g_survivors_mu);
    g_survivors.insert(d);
  }
  XSetIOErrorExitHandler(d, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, lost);
}

class X11OverlayWindows final : public OverlayWindows {
 public:
  explicit X11OverlayWindows(x11::Connection conn) : conn_(std::move(conn)) {
    d_ = conn_.get();
    root_ = DefaultRootWindow(d_);
    visual_ = DefaultVisual(d_, DefaultScreen(d_));
    depth_ = DefaultDepth(d_, DefaultScreen(d_));
    colormap_ = DefaultColormap(d_, DefaultScreen(d_));
    XSelectInput(d_, root_, SubstructureNotifyMask);
    // A lost server must not end the process from this thread: the connection is marked dead and
    // every later call does nothing.
    survive_io_errors(d_, &lost_);
    int ev = 0, err = 0;
    composite_ = XCompositeQueryExtension(d_, &ev, &err);
    XSync(d_, False);
  }

  ~X11OverlayWindows() override {
    if (lost_) return;
    for (auto& [w, s] : windows_) XDestroyWindow(d_, w);
    for (auto& [key, font] : fonts_) XftFontClose(d_, font);
    if (crosshair_) XFreeCursor(d_, crosshair_);
    XSync(d_, False);
    const bool blended = compositing();
    for (auto& [w, s] : windows_) forget(w, blended);
  }

  Result<OverlayId> create(OverlayKind kind) override {
    if (lost_) return error("XCreateWindow: connection to the X server lost");
    x11::ErrorTrap trap(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    unsigned long mask = CWOverrideRedirect;
    Window w;
    if (kind == OverlayKind::kInput) {
      a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
      mask |= CWEventMask;
      w = XCreateWindow(d_, root_, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, mask, &a);
    } else {
      a.background_pixel = 0;
      a.border_pixel = 0;
      mask |= CWBackPixel | CWBorderPixel;
      w = XCreateWindow(d_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                        mask, &a);
    }
    if (auto e = trap.check()) return error("XCreateWindow: " + *e);
    if (kind != OverlayKind::kInput) {
      // An empty input shape: the pointer goes to whatever lies beneath.
      XShapeCombineRectangles(d_, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    XClassHint hint{const_cast<char*>("qelvane-overlay"), const_cast<char*>("QelvaneOverlay")};
    XSetClassHint(d_, w, &hint);
    if (auto e = trap.check()) {
      XDestroyWindow(d_, w);
      return error("XCreateWindow: " + *e);
    }
    WindowState s;
    s.kind = kind;
    s.order = ++order_;
    windows_[w] = s;
    return OverlayId(w);
  }

  void destroy(OverlayId id) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    x11::ErrorTrap trap(d_);
    XDestroyWindow(d_, id);
    XSync(d_, False);
    windows_.erase(it);
    forget(id, compositing());
  }

  VoidResult set_capture_excluded(OverlayId id, bool exclude) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return error("no such overlay window");
    if (exclude && !redirected_) {
      if (!composite_) return error("Composite extension missing");
      x11::ErrorTrap trap(d_);
      // Automatic redirection changes nothing on screen; it gives every top-level window a
      // pixmap of its own, from which captures read what lies beneath an overlay.
      XCompositeRedirectSubwindows(d_, root_, CompositeRedirectAutomatic);
      if (auto e = trap.check()) return error("XCompositeRedirectSubwindows: " + *e);
      redirected_ = true;
    }
    WindowState& s = it->second;
    if (s.excluded == exclude) return ok_status();
    s.excluded = exclude;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      if (exclude) {
        r.excluded.insert(id);
      } else {
        r.excluded.erase(id);
      }
    }
    if (exclude && s.mapped) enter_place(id, s.box);
    // Shown in captures from now on: nothing of it needs repairing any more.
    if (!exclude) leave_places(id, nullptr, false);
    return ok_status();
  }

  void place(OverlayId id, const OverlayBox& box) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    if (!has_area(box)) {
      hide(id);
      return;
    }
    WindowState& s = it->second;
    // Entered before the server can show the window there: a capture never reads it unrepaired.
    if (s.excluded) enter_place(id, box);
    x11::ErrorTrap trap(d_);
    const bool resized = s.box.width != box.width || s.box.height != box.height;
    XMoveResizeWindow(d_, id, box.x, box.y, unsigned(box.width), unsigned(box.height));
    s.box = box;
    s.order = ++order_;  // the window placed last is the topmost
    if (resized && s.kind == OverlayKind::kKeyed) paint_keyed(id, s);
    if (resized && s.kind == OverlayKind::kSolid && !s.polygon.empty()) apply_polygon(id, s);
    XMapRaised(d_, id);
    s.mapped = true;
    raise_all();
    XSync(d_, False);
    // The server has it at the new box now; the old one is left.
    if (s.excluded) leave_places(id, &box, compositing());
  }

  void hide(OverlayId id) override {
    auto it = windows_.find(id);
    if (it == windows_.end() || !it->second.mapped) return;
    x11::ErrorTrap trap(d_);
    XUnmapWindow(d_, id);
    it->second.mapped = false;
    XSync(d_, False);
    if (it->second.excluded) leave_places(id, nullptr, compositing());
  }

  void set_color(OverlayId id, uint32_t rgb) override {
    auto it = windows_.find(id);
    if (it == windows_.end() || it->second.kind != OverlayKind::kSolid) return;
    it->second.rgb = rgb;
    x11::ErrorTrap trap(d_);
    XSetWindowBackground(d_, id, rgb_pixel(visual_, rgb));
    XClearWindow(d_, id);
    XFlush(d_);
  }

  void set_alpha(OverlayId id, uint8_t alpha) override {
    if (!windows_.count(id)) return;
    x11::ErrorTrap trap(d_);
    const unsigned long opacity = (unsigned long)(alpha) * 0x01010101UL;
    Atom atom = XInternAtom(d_, "_NET_WM_WINDOW_OPACITY", False);
    XChangeProperty(d_, id, atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opacity), 1);
    XFlush(d_);
  }

  void set_drawing(OverlayId id, std::vector<OverlayDrawOp> ops) override {
    auto it = windows_.find(id);
    if (it == windows_.end() || it->second.kind != OverlayKind::kKeyed) return;
    it->second.ops = std::move(ops);
    x11::ErrorTrap trap(d_);
    paint_keyed(id, it->second);
    XFlush(d_);
  }

  void set_polygon(OverlayId id, std::vector<std::pair<int32_t, int32_t>> points) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.polygon = std::move(points);
    x11::ErrorTrap trap(d_);
    apply_polygon(id, it->second);
    XFlush(d_);
  }

  int32_t text_width(std::string_view text, int32_t pixel_size) override {
    XftFont* font = font_for(pixel_size);
    if (!font || text.empty()) return 0;
    // Xft answers the advance in 16 bits, which a few thousand characters overflow: measured in
    // pieces and added up (Xft does not kern, so the pieces' sum is the whole text's advance).
    int64_t width = 0;
    while (!text.empty()) {
      const std::string_view piece = utf8_head(text, kMeasuredPieceBytes);
      XGlyphInfo ext{};
      XftTextExtentsUtf8(d_, font, reinterpret_cast<const FcChar8*>(piece.data()), int(piece.size()),
                         &ext);
      width += ext.xOff;
      text.remove_prefix(piece.size());
      if (width >= INT32_MAX) return INT32_MAX;
    }
    return int32_t(std::max<int64_t>(width, 0));
  }

  void pump(const std::function<void(const OverlayInputEvent&)>& on_input) override {
    bool restack = false;
    while (!lost_ && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      switch (ev.type) {
        case MapNotify:
          if (!windows_.count(ev.xmap.window)) restack = true;
          break;
        case ConfigureNotify:
          if (ev.xconfigure.event == root_ && !windows_.count(ev.xconfigure.window)) restack = true;
          break;
        case ButtonPress:
        case ButtonRelease:
          if (on_input) {
            OverlayInputEvent in;
            in.kind = ev.type == ButtonPress ? OverlayInputEvent::kButtonPress
                                             : OverlayInputEvent::kButtonRelease;
            in.button = ev.xbutton.button;
            in.root_x = ev.xbutton.x_root;
            in.root_y = ev.xbutton.y_root;
            on_input(in);
          }
          break;
        case MotionNotify:
          if (on_input) {
            OverlayInputEvent in;
            in.kind = OverlayInputEvent::kMotion;
            in.root_x = ev.xmotion.x_root;
            in.root_y = ev.xmotion.y_root;
            on_input(in);
          }
          break;
        case KeyPress:
          if (on_input) {
            OverlayInputEvent in;
            in.kind = OverlayInputEvent::kKeyPress;
            in.escape = XLookupKeysym(&ev.xkey, 0) == XK_Escape;
            in.root_x = ev.xkey.x_root;
            in.root_y = ev.xkey.y_root;
            on_input(in);
          }
          break;
        default:
          break;
      }
    }
    if (restack && !lost_) {
      x11::ErrorTrap trap(d_);
      raise_all();
      XFlush(d_);
    }
  }

  void grab_input(OverlayId id) override {
    if (!windows_.count(id)) return;
    x11::ErrorTrap trap(d_);
    if (!crosshair_) crosshair_ = XCreateFontCursor(d_, XC_crosshair);
    XSync(d_, False);
    XGrabPointer(d_, id, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, crosshair_, CurrentTime);
    XGrabKeyboard(d_, id, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSetInputFocus(d_, id, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }

  void release_input() override {
    x11::ErrorTrap trap(d_);
    XUngrabPointer(d_, CurrentTime);
    XUngrabKeyboard(d_, CurrentTime);
    XSync(d_, False);
  }

  bool compositing() override {
    if (lost_) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d_));
    return XGetSelectionOwner(d_, XInternAtom(d_, name.c_str(), False)) != 0;
  }

  bool escape_down() override {
    if (lost_) return false;
    char keys[32] = {0};
    XQueryKeymap(d_, keys);
    const KeyCode code = XKeysymToKeycode(d_, XK_Escape);
    return code != 0 && (keys[code / 8] >> (code % 8)) & 1;
  }

  OverlayBox work_area() override {
    x11::ErrorTrap trap(d_);
    Atom atom = XInternAtom(d_, "_NET_WORKAREA", True);
    if (atom != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, root_, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                             &after, &data) == Success &&
          data && format == 32 && count >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        OverlayBox box{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
        XFree(data);
        if (has_area(box)) return box;
      } else if (data) {
        XFree(data);
      }
    }
    return root_box();
  }

  OverlayBox root_box() override {
    return {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

 private:
  // After the server destroyed the window.
  void forget(Window w, bool blended) {
    leave_places(w, nullptr, blended);
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.excluded.erase(w);
  }

  void raise_all() {
    std::vector<std::pair<uint64_t, Window>> up;
    for (auto& [w, s] : windows_) {
      if (s.mapped) up.emplace_back(s.order, w);
    }
    std::sort(up.begin(), up.end());
    for (auto& [order, w] : up) XRaiseWindow(d_, w);
  }

  void apply_polygon(Window w, const WindowState& s) {
    if (s.polygon.empty()) {
      XShapeCombineMask(d_, w, ShapeBounding, 0, 0, None, ShapeSet);
      return;
    }
    std::vector<XPoint> pts;
    for (auto [x, y] : s.polygon) pts.push_back(XPoint{short(x), short(y)});
    Region region = XPolygonRegion(pts.data(), int(pts.size()), WindingRule);
    XShapeCombineRegion(d_, w, ShapeBounding, 0, 0, region, ShapeSet);
    XDestroyRegion(region);
  }

  XftFont* font_for(int32_t pixel_size) {
    pixel_size = std::clamp(pixel_size, 1, 400);
    auto it = fonts_.find(pixel_size);
    if (it != fonts_.end()) return it->second;
    XftFont* font = XftFontOpen(d_, DefaultScreen(d_), XFT_FAMILY, XftTypeString, "DejaVu Sans",
                                XFT_PIXEL_SIZE, XftTypeDouble, double(pixel_size), XFT_WEIGHT,
                                XftTypeInteger, XFT_WEIGHT_DEMIBOLD, XFT_ANTIALIAS, XftTypeBool,
                                True, nullptr);
    fonts_[pixel_size] = font;
    return font;
  }

  // Paints the drawing on the key colour into a pixmap that becomes the window's background, and
  // cuts the window to the pixels that left the key colour.
  void paint_keyed(Window w, const WindowState& s) {
    if (!has_area(s.box)) return;
    const unsigned width = unsigned(s.box.width), height = unsigned(s.box.height);
    Pixmap pm = XCreatePixmap(d_, w, width, height, unsigned(depth_));
    GC gc = XCreateGC(d_, pm, 0, nullptr);
    const unsigned long key = rgb_pixel(visual_, kKeyRgb);
    XSetForeground(d_, gc, key);
    XFillRectangle(d_, pm, gc, 0, 0, width, height);
    XftDraw* draw = nullptr;
    for (const OverlayDrawOp& op : s.ops) {
      XSetForeground(d_, gc, rgb_pixel(visual_, op.rgb));
      switch (op.kind) {
        case OverlayDrawOp::kFillRect:
          if (op.width > 0 && op.height > 0)
            XFillRectangle(d_, pm, gc, op.x, op.y, unsigned(op.width), unsigned(op.height));
          break;
        case OverlayDrawOp::kEllipse:
        case OverlayDrawOp::kRectangle: {
          if (op.width <= 0 || op.height <= 0) break;
          const bool ellipse = op.kind == OverlayDrawOp::kEllipse;
          if (op.pen <= 0) {
            if (ellipse) {
              XFillArc(d_, pm, gc, op.x, op.y, unsigned(op.width), unsigned(op.height), 0,
                       360 * 64);
            } else {
              XFillRectangle(d_, pm, gc, op.x, op.y, unsigned(op.width), unsigned(op.height));
            }
          } else {
            // The pen is centred on the outline, kept inside the box.
            const int p = op.pen;
            XSetLineAttributes(d_, gc, unsigned(p), LineSolid, CapButt, JoinMiter);
            const int in = p / 2;
            const int ww = std::max(1, op.width - p), hh = std::max(1, op.height - p);
            if (ellipse) {
              XDrawArc(d_, pm, gc, op.x + in, op.y + in, unsigned(ww), unsigned(hh), 0, 360 * 64);
            } else {
              XDrawRectangle(d_, pm, gc, op.x + in, op.y + in, unsigned(ww), unsigned(hh));
            }
            XSetLineAttributes(d_, gc, 0, LineSolid, CapButt, JoinMiter);
          }
          break;
        }
        case OverlayDrawOp::kRoundRect: {
          if (op.width <= 0 || op.height <= 0) break;
          const int dd = std::clamp(op.corner, 0, std::min(op.width, op.height));
          const int r = dd / 2;
          XFillRectangle(d_, pm, gc, op.x + r, op.y, unsigned(std::max(1, op.width - 2 * r)),
                         unsigned(op.height));
          XFillRectangle(d_, pm, gc, op.x, op.y + r, unsigned(op.width),
                         unsigned(std::max(1, op.height - 2 * r)));
          if (dd > 0) {
            XFillArc(d_, pm, gc, op.x, op.y, unsigned(dd), unsigned(dd), 0, 360 * 64);
            XFillArc(d_, pm, gc, op.x + op.width - dd, op.y, unsigned(dd), unsigned(dd), 0,
                     360 * 64);
            XFillArc(d_, pm, gc, op.x, op.y + op.height - dd, unsigned(dd), unsigned(dd), 0,
                     360 * 64);
            XFillArc(d_, pm, gc, op.x + op.width - dd, op.y + op.height - dd, unsigned(dd),
                     unsigned(dd), 0, 360 * 64);
          }
          break;
        }
        case OverlayDrawOp::kText: {
          XftFont* font = font_for(op.pixel_size);
          if (!font || op.text.empty()) break;
          if (!draw) draw = XftDrawCreate(d_, pm, visual_, colormap_);
          // One line never holds more than kMaxDrawnBytes: a longer string would make one Render
          // request beyond what the server takes, which breaks the connection.
          std::string text = fitted_text(std::string(utf8_head(op.text, kMaxDrawnBytes)),
                                         op.ellipsis ? op.width : 0, op.pixel_size);
          XRenderColor rc{uint16_t(((op.rgb >> 16) & 0xff) * 257),
                          uint16_t(((op.rgb >> 8) & 0xff) * 257), uint16_t((op.rgb & 0xff) * 257),
                          0xffff};
          XftColor colour;
          XftColorAllocValue(d_, visual_, colormap_, &rc, &colour);
          const int baseline = op.y + (op.height - (font->ascent + font->descent)) / 2 + font->ascent;
          XftDrawStringUtf8(draw, &colour, font, op.x, baseline,
                            reinterpret_cast<const FcChar8*>(text.data()), int(text.size()));
          XftColorFree(d_, visual_, colormap_, &colour);
          break;
        }
      }
    }
    if (draw) XftDrawDestroy(draw);
    XFreeGC(d_, gc);

    // Shape: one rectangle per run of non-key pixels in each row.
    std::vector<XRectangle> runs;
    if (XImage* img = XGetImage(d_, pm, 0, 0, width, height, AllPlanes, ZPixmap)) {
      for (unsigned y = 0; y < height; ++y) {
        unsigned x = 0;
        while (x < width) {
          while (x < width && pixel_at(img, int(x), int(y)) == key) ++x;
          const unsigned start = x;
          while (x < width && pixel_at(img, int(x), int(y)) != key) ++x;
          if (x > start) {
            runs.push_back(XRectangle{short(start), short(y), (unsigned short)(x - start), 1});
          }
        }
      }
      XDestroyImage(img);
    }
    XShapeCombineRectangles(d_, w, ShapeBounding, 0, 0, runs.data(), int(runs.size()), ShapeSet,
                            YXBanded);
    XSetWindowBackgroundPixmap(d_, w, pm);
    XFreePixmap(d_, pm);
    XClearWindow(d_, w);
  }

  // The text, cut at `max_width` pixels (0: no limit) and ended with an ellipsis when cut. The
  // cut is found by adding up the characters' advances from the front, so a long text costs no
  // more than the part of it that fits.
  std::string fitted_text(const std::string& text, int32_t max_width, int32_t pixel_size) {
    if (max_width <= 0 || text_width(text, pixel_size) <= max_width) return text;
    static const std::string kEllipsis = "\xE2\x80\xA6";
    const int64_t room = int64_t(max_width) - text_width(kEllipsis, pixel_size);
    int64_t used = 0;
    size_t cut = 0;
    while (cut < text.size()) {
      const std::string_view one = utf8_head(std::string_view(text).substr(cut), 1);
      used += text_width(one, pixel_size);
      if (used > room) break;
      cut += one.size();
    }
    return text.substr(0, cut) + kEllipsis;
  }

  x11::Connection conn_;
  Display* d_ = nullptr;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Colormap colormap_ = 0;
  bool composite_ = false;
  bool lost_ = false;
  bool redirected_ = false;
  Cursor crosshair_ = 0;
  uint64_t order_ = 0;
  std::map<Window, WindowState> windows_;
  std::map<int32_t, XftFont*> fonts_;
};

// One window below the overlays, as captures see it.
struct Beneath {
  Window window = 0;
  OverlayBox box;                  // root coordinates, border included
  std::vector<OverlayBox> shape;   // root coordinates; empty: the whole box
  Pixmap pixmap = 0;               // named on first use
  bool pixmap_failed = false;
};

bool inside_shape(const Beneath& b, int32_t x, int32_t y) {
  if (b.shape.empty()) return true;
  for (const OverlayBox& s : b.shape) {
    if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return true;
  }
  return false;
}

std::vector<Beneath> windows_beneath(Display* d, Window root, const std::set<Window>& skip) {
  std::vector<Beneath> out;
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root_ret, &parent, &children, &count)) return out;
  x11::XPtr<Window> owned(children);
  for (unsigned i = count; i-- > 0;) {  // topmost first
    const Window w = children[i];
    if (skip.count(w)) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
    Beneath b;
    b.window = w;
    b.box = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
    int bounding = 0, clip = 0;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (XShapeQueryExtents(d, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) &&
        bounding) {
      int n = 0, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &n, &ordering);
      for (int k = 0; k < n; ++k) {
        b.shape.push_back({a.x + a.border_width + rects[k].x, a.y + a.border_width + rects[k].y,
                           rects[k].width, rects[k].height});
      }
      if (rects) XFree(rects);
      if (n == 0) continue;  // an empty bounding shape shows nothing
    }
    out.push_back(std::move(b));
  }
  return out;
}

Pixmap root_background(Display* d, Window root) {
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    Atom atom = XInternAtom(d, name, True);
    if (atom == None) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, atom, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1) {
      Pixmap pm = Pixmap(*reinterpret_cast<const unsigned long*>(data));
      XFree(data);
      return pm;
    }
    if (data) XFree(data);
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<OverlayWindows>> open_overlay_windows() {
  auto conn = x11::Connection::open();
  if (!conn) return error(conn.error());
  return std::unique_ptr<OverlayWindows>(new X11OverlayWindows(std::move(conn.value())));
}

uint64_t open_overlay_capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = ++r.last_capture;
  r.open[id] = OpenCapture{r.epoch, Clock::now()};
  return id;
}

void close_overlay_capture(uint64_t since) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.open.erase(since);
  r.purge(Clock::now());
}

namespace {

// The places the capture numbered `since` must repair inside `area`, and the windows never to
// read as beneath. A place left before the capture opened is passed over only when its hold had
// also ended by then: a capture that read the screen early in the hold and repairs late (a thread
// descheduled on a busy machine) still repairs it.
std::vector<OverlayBox> places_to_repair(const OverlayBox& area, uint64_t since, std::set<Window>* skip) {
  std::vector<OverlayBox> holes;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto found = r.open.find(since);
  // A capture that is not open (never, for the callers) repairs every place still known.
  const uint64_t epoch = found != r.open.end() ? found->second.epoch : 0;
  const Clock::time_point opened = found != r.open.end() ? found->second.opened : Clock::time_point{};
  for (const Place& p : r.places) {
    if (p.left_at != 0 && p.left_at <= epoch && opened >= p.hold_until) continue;
    OverlayBox hole = intersect(p.box, area);
    if (has_area(hole)) holes.push_back(hole);
  }
  if (skip) *skip = r.excluded;
  return holes;
}

// The excluded windows now. An overlay created, excluded and mapped while a capture lists the
// windows beneath is among them but was not yet excluded when the capture's holes were taken:
// read as beneath, its own pixels would fill the holes.
std::set<Window> excluded_windows() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.excluded;
}

}  // namespace

bool excluded_overlays_meet(int32_t root_x, int32_t root_y, int32_t width, int32_t height, uint64_t since) {
  return !places_to_repair({root_x, root_y, width, height}, since, nullptr).empty();
}

bool repair_overlay_pixels(Display* d, int32_t root_x, int32_t root_y, vision::RgbImage& image, uint64_t since) {
  if (image.empty() || !image.tight()) return false;
  const OverlayBox area{root_x, root_y, int32_t(image.width), int32_t(image.height)};
  std::set<Window> skip;
  std::vector<OverlayBox> holes = places_to_repair(area, since, &skip);
  if (holes.empty()) return false;

  x11::ErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  std::vector<Beneath> below = windows_beneath(d, root, skip);
  // Windows are excluded before they are first mapped, so every overlay found viewable above is
  // in the set taken after the listing.
  const std::set<Window> excluded = excluded_windows();
  std::erase_if(below, [&](const Beneath& b) { return excluded.count(b.window) != 0; });
  std::optional<Pixmap> background;  // read when a pixel has no window beneath

  // Channel positions of an image's pixels (the visual's when the image names none).
  struct Format {
    unsigned long masks[3];
    bool plain;  // 0x00RRGGBB
  };
  auto format_of = [&](const XImage* img) {
    Format f{{visual->red_mask, visual->green_mask, visual->blue_mask}, false};
    if (img && img->red_mask) f.masks[0] = img->red_mask;
    if (img && img->green_mask) f.masks[1] = img->green_mask;
    if (img && img->blue_mask) f.masks[2] = img->blue_mask;
    f.plain = f.masks[0] == 0xff0000 && f.masks[1] == 0xff00 && f.masks[2] == 0xff;
    return f;
  };
  auto put = [&](int32_t x, int32_t y, unsigned long pixel, const Format& f) {
    uint8_t* p = image.row(uint32_t(y - root_y)) + size_t(x - root_x) * 3;
    if (f.plain) {
      p[0] = uint8_t(pixel >> 16);
      p[1] = uint8_t(pixel >> 8);
      p[2] = uint8_t(pixel);
      return;
    }
    for (int i = 0; i < 3; ++i) p[i] = uint8_t(channel_from(pixel, f.masks[i]));
  };

  // Nearby holes (the strips of a few marks) are read together: one image request per window
  // beneath for each cluster instead of one per strip. Long thin strips far apart stay apart.
  struct Cluster {
    OverlayBox box;
    std::vector<OverlayBox> members;
  };
  auto area_of = [](const OverlayBox& b) { return int64_t(b.width) * b.height; };
  auto unite = [](const OverlayBox& a, const OverlayBox& b) {
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int32_t x1 = std::max(a.x + a.width, b.x + b.width);
    const int32_t y1 = std::max(a.y + a.height, b.y + b.height);
    return OverlayBox{x0, y0, x1 - x0, y1 - y0};
  };
  std::vector<Cluster> clusters;
  for (const OverlayBox& h : holes) clusters.push_back({h, {h}});
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < clusters.size() && !merged; ++i) {
      for (size_t j = i + 1; j < clusters.size(); ++j) {
        const OverlayBox u = unite(clusters[i].box, clusters[j].box);
        if (area_of(u) <= 2 * (area_of(clusters[i].box) + area_of(clusters[j].box)) + 16384) {
          clusters[i].box = u;
          clusters[i].members.insert(clusters[i].members.end(), clusters[j].members.begin(),
                                     clusters[j].members.end());
          clusters.erase(clusters.begin() + long(j));
          merged = true;
          break;
        }
      }
    }
  }

  for (const Cluster& cluster : clusters) {
    const OverlayBox& hole = cluster.box;
    // 1 marks a pixel with nothing to do: done from the start, or filled from a window beneath.
    std::vector<uint8_t> filled(size_t(hole.width) * hole.height, 1);
    for (const OverlayBox& m : cluster.members) {
      for (int32_t y = m.y; y < m.y + m.height; ++y) {
        std::fill_n(filled.begin() + (size_t(y - hole.y) * hole.width + size_t(m.x - hole.x)),
                    m.width, uint8_t(0));
      }
    }
    size_t remaining = size_t(std::count(filled.begin(), filled.end(), uint8_t(0)));
    for (Beneath& b : below) {
      if (remaining == 0) break;
      const OverlayBox part = intersect(hole, b.box);
      if (!has_area(part)) continue;
      // A window that is not redirected has no pixmap: its XGetImage fails (trapped) and it is
      // passed over from then on.
      if (!b.pixmap && !b.pixmap_failed) b.pixmap = XCompositeNameWindowPixmap(d, b.window);
      if (!b.pixmap || b.pixmap_failed) continue;
      auto read = [&] {
        return XGetImage(d, b.pixmap, part.x - b.box.x, part.y - b.box.y, unsigned(part.width),
                         unsigned(part.height), AllPlanes, ZPixmap);
      };
      XImage* img = read();
      if (!img) {
        // A window's pixmap is replaced when its redirection changes (a compositing manager
        // starting or ending): the name taken before then reads nothing. Named again once.
        XFreePixmap(d, b.pixmap);
        b.pixmap = XCompositeNameWindowPixmap(d, b.window);
        img = read();
      }
      if (!img) {
        b.pixmap_failed = true;
        continue;
      }
      const Format format = format_of(img);
      const bool whole = b.shape.empty();
      for (int32_t y = 0; y < part.height; ++y) {
        for (int32_t x = 0; x < part.width; ++x) {
          const int32_t rx = part.x + x, ry = part.y + y;
          uint8_t& done = filled[size_t(ry - hole.y) * hole.width + (rx - hole.x)];
          if (done || (!whole && !inside_shape(b, rx, ry))) continue;
          put(rx, ry, pixel_at(img, x, y), format);
          done = 1;
          --remaining;
        }
      }
      XDestroyImage(img);
    }
    if (remaining == 0) continue;
    XImage* bg = nullptr;
    if (!background) background = root_background(d, root);
    if (*background) {
      bg = XGetImage(d, *background, hole.x, hole.y, unsigned(hole.width), unsigned(hole.height),
                     AllPlanes, ZPixmap);
      if (trap.check()) bg = nullptr;
    }
    const Format bg_format = format_of(bg);
    for (int32_t y = 0; y < hole.height; ++y) {
      for (int32_t x = 0; x < hole.width; ++x) {
        if (filled[size_t(y) * hole.width + x]) continue;
        put(hole.x + x, hole.y + y, bg ? pixel_at(bg, x, y) : 0, bg_format);
      }
    }
    if (bg) XDestroyImage(bg);
  }
  for (Beneath& b : below) {
    if (b.pixmap) XFreePixmap(d, b.pixmap);
  }
  (void)trap.check();
  return true;
}

}  // namespace qel::platform
