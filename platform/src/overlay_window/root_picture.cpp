// The root window's own picture beneath a box, read before an overlay covers it.
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "overlay_places.h"
#include "platform/x11.h"

namespace qel::platform {

std::shared_ptr<const RootPicture> read_root_picture(Display* d, const OverlayBox& want) {
  const int screen = DefaultScreen(d);
  const Window root = DefaultRootWindow(d);
  const OverlayBox box = intersect(want, {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)});
  if (!has_area(box)) return nullptr;
  const unsigned depth = unsigned(DefaultDepth(d, screen));
  const unsigned w = unsigned(box.width), h = unsigned(box.height);
  // A copy from the root clipped by its children (the GC's default) brings only the root's own
  // pixels; where a window covers the root the destination keeps what it held. Copied onto all
  // zeros and onto all ones, a pixel is the root's own where both copies agree.
  x11::ErrorTrap trap(d);
  Pixmap zeros = XCreatePixmap(d, root, w, h, depth);
  Pixmap ones = XCreatePixmap(d, root, w, h, depth);
  GC gc = XCreateGC(d, zeros, 0, nullptr);
  XSetGraphicsExposures(d, gc, False);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, zeros, gc, 0, 0, w, h);
  XSetForeground(d, gc, depth >= 32 ? ~0UL : (1UL << depth) - 1);
  XFillRectangle(d, ones, gc, 0, 0, w, h);
  XCopyArea(d, root, zeros, gc, box.x, box.y, w, h, 0, 0);
  XCopyArea(d, root, ones, gc, box.x, box.y, w, h, 0, 0);
  XImage* a = XGetImage(d, zeros, 0, 0, w, h, AllPlanes, ZPixmap);
  XImage* b = a ? XGetImage(d, ones, 0, 0, w, h, AllPlanes, ZPixmap) : nullptr;
  XFreeGC(d, gc);
  XFreePixmap(d, zeros);
  XFreePixmap(d, ones);
  const bool failed = trap.check().has_value() || !a || !b;
  auto picture = std::make_shared<RootPicture>();
  picture->box = box;
  picture->rgb.assign(size_t(w) * h * 3, 0);
  picture->known.assign(size_t(w) * h, 0);
  if (!failed) {
    Visual* visual = DefaultVisual(d, screen);
    const unsigned long masks[3] = {a->red_mask ? a->red_mask : visual->red_mask,
                                    a->green_mask ? a->green_mask : visual->green_mask,
                                    a->blue_mask ? a->blue_mask : visual->blue_mask};
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const unsigned long pa = pixel_at(a, int(x), int(y));
        if (pa != pixel_at(b, int(x), int(y))) continue;
        const size_t i = size_t(y) * w + x;
        for (int c = 0; c < 3; ++c) picture->rgb[i * 3 + c] = uint8_t(channel_from(pa, masks[c]));
        picture->known[i] = 1;
      }
    }
  }
  if (a) XDestroyImage(a);
  if (b) XDestroyImage(b);
  // Where an overlay covers the root now (this one at its place before a move, another one), its
  // place's picture knows what the root showed.
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto p = r.places.rbegin(); p != r.places.rend(); ++p) {
      if (!p->root) continue;
      const RootPicture& old = *p->root;
      const OverlayBox part = intersect(box, old.box);
      for (int32_t y = part.y; y < part.y + part.height; ++y) {
        for (int32_t x = part.x; x < part.x + part.width; ++x) {
          const size_t i = size_t(y - box.y) * w + size_t(x - box.x);
          const size_t j = size_t(y - old.box.y) * size_t(old.box.width) + size_t(x - old.box.x);
          if (picture->known[i] || !old.known[j]) continue;
          std::copy_n(old.rgb.begin() + long(j * 3), 3, picture->rgb.begin() + long(i * 3));
          picture->known[i] = 1;
        }
      }
    }
  }
  if (std::find(picture->known.begin(), picture->known.end(), uint8_t(1)) == picture->known.end())
    return nullptr;
  return picture;
}

}  // namespace qel::platform
