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

#include "overlay_places.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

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
  XSetIOErrorExitHandler(
      d, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, lost);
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
      w = XCreateWindow(d_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent, mask,
                        &a);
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
    // What the root itself shows there is read first: nothing keeps it once the window covers it.
    // Under a compositor the screen shows the compositor's own background where no window lies,
    // not the root's picture.
    if (s.excluded && !shows_at(id, box))
      enter_place(id, box, compositing() ? nullptr : read_root_picture(d_, box));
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
    const unsigned long opacity = (unsigned long)(alpha)*0x01010101UL;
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
      XftTextExtentsUtf8(d_, font, reinterpret_cast<const FcChar8*>(piece.data()),
                         int(piece.size()), &ext);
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
        default: break;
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
    XftFont* font =
        XftFontOpen(d_, DefaultScreen(d_), XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_PIXEL_SIZE,
                    XftTypeDouble, double(pixel_size), XFT_WEIGHT, XftTypeInteger,
                    XFT_WEIGHT_DEMIBOLD, XFT_ANTIALIAS, XftTypeBool, True, nullptr);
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
          const int baseline =
              op.y + (op.height - (font->ascent + font->descent)) / 2 + font->ascent;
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

}  // namespace

Result<std::unique_ptr<OverlayWindows>> open_overlay_windows() {
  auto conn = x11::Connection::open();
  if (!conn) return error(conn.error());
  return std::unique_ptr<OverlayWindows>(new X11OverlayWindows(std::move(conn.value())));
}

}  // namespace qel::platform
