// Where the program's own window shows, and the reads of the desktop that leave it out.
#include "platform/own_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "platform/displays.h"
#include "platform/overlay_window.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

std::atomic<unsigned long> g_own_window{0};
thread_local int t_reads_own_window = 0;  // ScopedOwnWindowRead nesting on this thread

// Whether the reads of this thread leave the own window out.
bool leaves_out() { return g_own_window.load() != 0 && t_reads_own_window == 0; }

// `from` less `cut`: up to four bands (above, below, left, right of the cut).
void subtract(std::vector<Rect>& from, const Rect& cut) {
  std::vector<Rect> out;
  for (const Rect& r : from) {
    const Rect c = intersect(r, cut);
    if (!has_area(c)) {
      out.push_back(r);
      continue;
    }
    const Rect above{r.x, r.y, r.width, c.y - r.y};
    const Rect below{r.x, c.y + c.height, r.width, r.y + r.height - (c.y + c.height)};
    const Rect left{r.x, c.y, c.x - r.x, c.height};
    const Rect right{c.x + c.width, c.y, r.x + r.width - (c.x + c.width), c.height};
    for (const Rect& piece : {above, below, left, right})
      if (has_area(piece)) out.push_back(piece);
  }
  from = std::move(out);
}

// What a window above covers, in root coordinates: its box, or its bounding shape's rectangles.
std::vector<Rect> covered_by(Display* d, Window w, const XWindowAttributes& a) {
  if (auto shape = x11::bounding_shape(d, w, a)) return std::move(*shape);
  return {Rect{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width}};
}

// The view in root coordinates, read under the caller's lock.
std::optional<OwnWindowView> root_view(Display* d, Window own) {
  const Window root = DefaultRootWindow(d);
  // Up to the top-level window: under a window manager its frame, which shows the title too.
  Window top = own;
  for (int depth = 0; depth < 16; ++depth) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, top, &r, &parent, &kids, &n)) return std::nullopt;
    if (kids) XFree(kids);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, top, &a) || a.map_state != IsViewable) return std::nullopt;
  OwnWindowView view;
  view.box = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
  view.shown = {view.box};
  // The windows stacked above it cover what they show; the program's overlays do not count (they
  // are kept out of its captures as they are).
  Window r = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &count)) return view;
  x11::XPtr<Window> owned(children);
  bool above = false;
  for (unsigned i = 0; i < count && !view.shown.empty(); ++i) {  // bottom first
    const Window w = children[i];
    if (w == top) {
      above = true;
      continue;
    }
    if (!above || is_excluded_overlay(w)) continue;
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable || wa.c_class != InputOutput)
      continue;
    for (const Rect& c : covered_by(d, w, wa)) subtract(view.shown, c);
  }
  return view;
}

}  // namespace

void set_own_window(unsigned long window) { g_own_window.store(window); }

unsigned long own_window() { return g_own_window.load(); }

ScopedOwnWindowRead::ScopedOwnWindowRead() { ++t_reads_own_window; }
ScopedOwnWindowRead::~ScopedOwnWindowRead() { --t_reads_own_window; }

bool reads_leave_out_own_window() { return leaves_out(); }

std::optional<OwnWindowView> own_window_view() {
  const Window own = Window(g_own_window.load());
  if (!own) return std::nullopt;
  auto conn = x11::shared();
  if (!conn) return std::nullopt;
  Display* d = *conn;
  auto mapping = read_screen_mapping();
  if (!mapping) return std::nullopt;
  std::optional<OwnWindowView> view;
  {
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    view = root_view(d, own);
    if (trap.check()) return std::nullopt;  // the window went while it was read
  }
  if (!view) return std::nullopt;
  auto to_virtual = [&](Rect r) {
    r.x = int32_t(mapping->to_virtual_x(r.x));
    r.y = int32_t(mapping->to_virtual_y(r.y));
    return r;
  };
  view->box = to_virtual(view->box);
  for (Rect& s : view->shown) s = to_virtual(s);
  return view;
}

std::vector<Rect> parts_left_out(const OwnWindowView& view, const Rect& area, bool chosen_area) {
  // A chosen area within the window (a pixel or two of rounding aside) asks for the window.
  constexpr int64_t kSlack = 2;
  if (chosen_area && int64_t(area.x) >= int64_t(view.box.x) - kSlack &&
      int64_t(area.y) >= int64_t(view.box.y) - kSlack &&
      int64_t(area.x) + area.width <= int64_t(view.box.x) + view.box.width + kSlack &&
      int64_t(area.y) + area.height <= int64_t(view.box.y) + view.box.height + kSlack)
    return {};
  std::vector<Rect> parts;
  for (const Rect& s : view.shown)
    if (const Rect c = intersect(s, area); has_area(c)) parts.push_back(c);
  return parts;
}

std::vector<Rect> own_window_parts_left_out(const Rect& area, bool chosen_area) {
  if (!leaves_out()) return {};
  auto view = own_window_view();
  if (!view) return {};
  return parts_left_out(*view, area, chosen_area);
}

bool paint_parts(vision::RgbImage& image, int64_t x, int64_t y, const OwnWindowView& view,
                 const std::vector<Rect>& shown) {
  if (image.empty() || !image.tight()) return false;
  const int64_t W = image.width, H = image.height;
  // The parts to paint, in image pixels.
  std::vector<std::array<int64_t, 4>> parts;  // x0, y0, x1, y1
  for (const Rect& s : shown) {
    const int64_t x0 = std::clamp<int64_t>(int64_t(s.x) - x, 0, W),
                  y0 = std::clamp<int64_t>(int64_t(s.y) - y, 0, H);
    const int64_t x1 = std::clamp<int64_t>(int64_t(s.x) + s.width - x, 0, W);
    const int64_t y1 = std::clamp<int64_t>(int64_t(s.y) + s.height - y, 0, H);
    if (x1 > x0 && y1 > y0) parts.push_back({x0, y0, x1, y1});
  }
  if (parts.empty()) return false;
  // The colour around the window (the median of the ring of pixels just outside its box).
  std::array<std::vector<uint8_t>, 3> ring;
  auto take = [&](int64_t px, int64_t py) {
    if (px < 0 || py < 0 || px >= W || py >= H) return;
    const uint8_t* p = image.row(uint32_t(py)) + size_t(px) * 3;
    for (int c = 0; c < 3; ++c) ring[c].push_back(p[c]);
  };
  const int64_t bx0 = int64_t(view.box.x) - x - 1, by0 = int64_t(view.box.y) - y - 1;
  const int64_t bx1 = int64_t(view.box.x) + view.box.width - x,
                by1 = int64_t(view.box.y) + view.box.height - y;
  for (int64_t px = std::max<int64_t>(bx0, 0); px <= std::min(bx1, W - 1); ++px) {
    take(px, by0);
    take(px, by1);
  }
  for (int64_t py = std::max<int64_t>(by0 + 1, 0); py <= std::min(by1 - 1, H - 1); ++py) {
    take(bx0, py);
    take(bx1, py);
  }
  std::array<uint8_t, 3> fill{128, 128, 128};
  for (int c = 0; c < 3 && !ring[c].empty(); ++c) {
    auto mid = ring[c].begin() + long(ring[c].size() / 2);
    std::nth_element(ring[c].begin(), mid, ring[c].end());
    fill[c] = *mid;
  }
  for (const auto& [x0, y0, x1, y1] : parts)
    for (int64_t py = y0; py < y1; ++py) {
      uint8_t* p = image.row(uint32_t(py)) + size_t(x0) * 3;
      for (int64_t px = x0; px < x1; ++px, p += 3) {
        p[0] = fill[0];
        p[1] = fill[1];
        p[2] = fill[2];
      }
    }
  return true;
}

namespace {

Rect picture_rect(const vision::RgbImage& image, int64_t x, int64_t y) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(),
                    hi = std::numeric_limits<int32_t>::max();
  return {int32_t(std::clamp<int64_t>(x, lo, hi)), int32_t(std::clamp<int64_t>(y, lo, hi)),
          int32_t(std::min<uint32_t>(image.width, uint32_t(hi))),
          int32_t(std::min<uint32_t>(image.height, uint32_t(hi)))};
}

}  // namespace

bool paint_out_window(vision::RgbImage& image, int64_t x, int64_t y, bool chosen_area,
                      const OwnWindowView& view) {
  if (image.empty() || !image.tight()) return false;
  return paint_parts(image, x, y, view,
                     parts_left_out(view, picture_rect(image, x, y), chosen_area));
}

bool leave_out_own_window(vision::RgbImage& image, int64_t x, int64_t y, bool chosen_area) {
  if (!leaves_out() || image.empty()) return false;
  auto view = own_window_view();
  return view && paint_out_window(image, x, y, chosen_area, *view);
}

std::vector<Rect> leave_out_own_window(vision::RgbImage& image, int64_t x, int64_t y,
                                       const Rect& area, bool chosen_area) {
  if (!leaves_out() || image.empty() || !image.tight()) return {};
  auto view = own_window_view();
  if (!view) return {};
  std::vector<Rect> parts;
  for (const Rect& p : parts_left_out(*view, area, chosen_area))
    if (const Rect c = intersect(p, picture_rect(image, x, y)); has_area(c)) parts.push_back(c);
  paint_parts(image, x, y, *view, parts);
  return parts;
}

}  // namespace qel::platform
