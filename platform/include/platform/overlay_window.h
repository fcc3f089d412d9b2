// Overlay windows on X11: override-redirect windows that never take the focus, let the pointer
// through (empty input shape) and stay above every other window (re-raised when another window is
// mapped or restacked).
//
// Three kinds: solid windows (one colour, optionally cut to a polygon), keyed windows (a drawing
// on a transparent background: the pixels left at the key colour are cut away with XShape, the
// X counterpart of a colour-keyed layered window) and input windows (invisible, take the pointer
// and keyboard for the region picker).
//
// Overlays that are "excluded" stay out of the program's own captures: once one exists the root's
// children are redirected with Composite (automatic mode: the screen looks the same), and a
// capture calls repair_overlay_pixels, which replaces the overlay's pixels with those beneath,
// read from the other windows' own pixmaps. Every capture is bracketed by open_overlay_capture
// and close_overlay_capture, so that an overlay shown, moved or hidden while the pixels are read
// is repaired wherever the server may have shown it during the read.
//
// All rectangles and points here are root-window pixels. One OverlayWindows instance belongs to
// one thread; repair_overlay_pixels may be called from any thread.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rect.h"
#include "platform/result.h"
#include "vision/rgb_image.h"

namespace qel::platform {

using OverlayBox = Rect;

using OverlayId = unsigned long;

enum class OverlayKind { kSolid, kKeyed, kInput };

// One element of a keyed drawing; coordinates relative to the window's top-left corner.
struct OverlayDrawOp {
  enum Kind { kFillRect, kEllipse, kRectangle, kRoundRect, kText } kind = kFillRect;
  int32_t x = 0, y = 0, width = 0, height = 0;  // bounding box; for text the band it sits in
  uint32_t rgb = 0;                             // 0xRRGGBB
  int32_t pen = 0;          // outline thickness for ellipse and rectangle; 0 fills
  int32_t corner = 0;       // round rectangle: the corner ellipse's diameter
  std::string text;         // UTF-8
  int32_t pixel_size = 12;  // text: character height in pixels
  bool ellipsis = false;    // text: cut to the band's width and end with an ellipsis
};

struct OverlayInputEvent {
  enum Kind { kButtonPress, kButtonRelease, kMotion, kKeyPress } kind = kMotion;
  unsigned button = 0;
  bool escape = false;  // a key press of Esc
  int32_t root_x = 0;
  int32_t root_y = 0;
};

class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;

  // A new, hidden window. Texts: "XCreateWindow: ...".
  virtual Result<OverlayId> create(OverlayKind kind) = 0;
  virtual void destroy(OverlayId id) = 0;
  // Keeps the window out of (or lets it into) the program's own captures. Fails when the X server
  // lacks the Composite extension ("Composite extension missing").
  virtual VoidResult set_capture_excluded(OverlayId id, bool exclude) = 0;
  // Moves, sizes, maps and raises the window; a box without area hides it instead (X rejects
  // zero-sized windows).
  virtual void place(OverlayId id, const OverlayBox& box) = 0;
  virtual void hide(OverlayId id) = 0;
  // Solid windows: the fill colour 0xRRGGBB.
  virtual void set_color(OverlayId id, uint32_t rgb) = 0;
  // Opacity 0..255, honoured where a compositor runs (_NET_WM_WINDOW_OPACITY), else opaque.
  virtual void set_alpha(OverlayId id, uint8_t alpha) = 0;
  // Whether a compositing manager runs on the screen now (it owns _NET_WM_CM_S<screen>), that is
  // whether set_alpha has any effect.
  virtual bool compositing() = 0;
  // Keyed windows: what they show, painted at their current size (and again after each resize).
  virtual void set_drawing(OverlayId id, std::vector<OverlayDrawOp> ops) = 0;
  // Solid windows: cut to a polygon (window-relative points); empty restores the rectangle.
  virtual void set_polygon(OverlayId id, std::vector<std::pair<int32_t, int32_t>> points) = 0;
  // Width in pixels of one line of text at a character height (DejaVu Sans Bold).
  virtual int32_t text_width(std::string_view text, int32_t pixel_size) = 0;
  // Handles every pending event: re-raises overlays, hands input of input windows to `on_input`.
  virtual void pump(const std::function<void(const OverlayInputEvent&)>& on_input) = 0;
  // Input windows: grabs pointer (cross-hair cursor) and keyboard, focuses the window.
  virtual void grab_input(OverlayId id) = 0;
  virtual void release_input() = 0;
  // Whether Esc is held down now, wherever the focus is.
  virtual bool escape_down() = 0;
  // The work area the window manager publishes (_NET_WORKAREA), else the root rectangle.
  virtual OverlayBox work_area() = 0;
  virtual OverlayBox root_box() = 0;
};

// The X11 implementation on a connection of its own. Text: "XOpenDisplay: ...".
Result<std::unique_ptr<OverlayWindows>> open_overlay_windows();

// Brackets one capture, or one retained frame that later captures serve again: opened before the
// first pixel is read, closed once the capture (or the frame) is done with. Answers the capture's
// number, which it passes to repair_overlay_pixels; a capture opened later has a higher number.
// Overlays the server takes away while a capture is open are still repaired in it, so an overlay
// that was on the screen at any moment of the read never stays in its pixels.
uint64_t open_overlay_capture();
void close_overlay_capture(uint64_t since);

// For captures: rewrites, in `image` (a tight RGB capture of the root whose top-left pixel is at
// root_x, root_y, read after open_overlay_capture answered `since`), every pixel of every place an
// excluded overlay held since then with the pixel beneath it. `d` is the caller's connection
// (locked by the caller when shared). Without such a place in the image it only takes one mutex
// and answers false. Pixels with no window beneath get the root's background pixmap
// (_XROOTPMAP_ID) when one is set, else black.
bool repair_overlay_pixels(Display* d, int32_t root_x, int32_t root_y, vision::RgbImage& image,
                           uint64_t since);

// Whether `window` is an overlay kept out of the program's own captures now.
bool is_excluded_overlay(unsigned long window);

// Whether a capture opened at `since` has anything to repair in the root rectangle (no server
// round trip).
bool excluded_overlays_meet(int32_t root_x, int32_t root_y, int32_t width, int32_t height,
                            uint64_t since);

}  // namespace qel::platform
