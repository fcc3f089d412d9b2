// The capture repair: the replacement of an overlay's pixels in a capture with those of the
// windows beneath it (the places to repair are kept in overlay_places.cpp).
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "overlay_places.h"
#include "platform/overlay_window.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

// One window below the overlays, as captures see it.
struct Beneath {
  Window window = 0;
  OverlayBox box;                 // root coordinates, border included
  std::vector<OverlayBox> shape;  // root coordinates; empty: the whole box
  Pixmap pixmap = 0;              // named on first use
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
    if (auto shape = x11::bounding_shape(d, w, a)) {
      if (shape->empty()) continue;  // an empty bounding shape shows nothing
      b.shape = std::move(*shape);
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

// Channel positions of an image's pixels (the visual's when the image names none).
struct PixelFormat {
  unsigned long masks[3];
  bool plain;  // 0x00RRGGBB
};

PixelFormat format_of(const XImage* img, const Visual* visual) {
  PixelFormat f{{visual->red_mask, visual->green_mask, visual->blue_mask}, false};
  if (img && img->red_mask) f.masks[0] = img->red_mask;
  if (img && img->green_mask) f.masks[1] = img->green_mask;
  if (img && img->blue_mask) f.masks[2] = img->blue_mask;
  f.plain = f.masks[0] == 0xff0000 && f.masks[1] == 0xff00 && f.masks[2] == 0xff;
  return f;
}

// The capture being repaired, addressed in root coordinates.
struct Capture {
  vision::RgbImage& image;
  int32_t root_x, root_y;  // the root place of its top-left pixel

  uint8_t* at(int32_t x, int32_t y) {
    return image.row(uint32_t(y - root_y)) + size_t(x - root_x) * 3;
  }
  void put(int32_t x, int32_t y, unsigned long pixel, const PixelFormat& f) {
    uint8_t* p = at(x, y);
    if (f.plain) {
      p[0] = uint8_t(pixel >> 16);
      p[1] = uint8_t(pixel >> 8);
      p[2] = uint8_t(pixel);
      return;
    }
    for (int i = 0; i < 3; ++i) p[i] = uint8_t(channel_from(pixel, f.masks[i]));
  }
};

// The windows whose pixels can fill the holes, topmost first. Windows are excluded before they
// are first mapped, so every overlay found viewable above is in the set taken after the listing.
std::vector<Beneath> readable_windows_beneath(Display* d, Window root,
                                              const std::set<Window>& skip) {
  std::vector<Beneath> below = windows_beneath(d, root, skip);
  const std::set<Window> excluded = excluded_windows();
  std::erase_if(below, [&](const Beneath& b) { return excluded.count(b.window) != 0; });
  return below;
}

// Nearby holes (the strips of a few marks) are read together: one image request per window
// beneath for each cluster instead of one per strip. Long thin strips far apart stay apart.
struct Cluster {
  OverlayBox box;
  std::vector<OverlayBox> members;
};

std::vector<Cluster> cluster_holes(const std::vector<OverlayBox>& holes) {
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
  return clusters;
}

// The pixels of a cluster's box still to fill: those of its holes, until a source fills them.
struct HoleFill {
  OverlayBox box;
  std::vector<uint8_t> filled;  // 1: nothing to do (outside the holes, or filled)
  size_t remaining = 0;

  explicit HoleFill(const Cluster& cluster)
      : box(cluster.box), filled(size_t(box.width) * box.height, 1) {
    for (const OverlayBox& m : cluster.members) {
      for (int32_t y = m.y; y < m.y + m.height; ++y) {
        std::fill_n(filled.begin() + (size_t(y - box.y) * box.width + size_t(m.x - box.x)), m.width,
                    uint8_t(0));
      }
    }
    remaining = size_t(std::count(filled.begin(), filled.end(), uint8_t(0)));
  }
  uint8_t& done(int32_t x, int32_t y) {
    return filled[size_t(y - box.y) * box.width + (x - box.x)];
  }
};

// The windows beneath, topmost first, fill what they show of the holes from their pixmaps.
void fill_from_windows(Display* d, std::vector<Beneath>& below, const Visual* visual,
                       HoleFill& fill, Capture& out) {
  const OverlayBox& hole = fill.box;
  for (Beneath& b : below) {
    if (fill.remaining == 0) break;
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
    const PixelFormat format = format_of(img, visual);
    const bool whole = b.shape.empty();
    for (int32_t y = 0; y < part.height; ++y) {
      for (int32_t x = 0; x < part.width; ++x) {
        const int32_t rx = part.x + x, ry = part.y + y;
        uint8_t& done = fill.done(rx, ry);
        if (done || (!whole && !inside_shape(b, rx, ry))) continue;
        out.put(rx, ry, pixel_at(img, x, y), format);
        done = 1;
        --fill.remaining;
      }
    }
    XDestroyImage(img);
  }
}

// No window beneath: the root's own picture, as it was before the overlays covered it.
void fill_from_root_pictures(const std::vector<std::shared_ptr<const RootPicture>>& pictures,
                             HoleFill& fill, Capture& out) {
  for (const auto& picture : pictures) {
    if (fill.remaining == 0) break;
    const OverlayBox part = intersect(fill.box, picture->box);
    for (int32_t y = part.y; y < part.y + part.height; ++y) {
      for (int32_t x = part.x; x < part.x + part.width; ++x) {
        uint8_t& done = fill.done(x, y);
        const size_t j =
            size_t(y - picture->box.y) * size_t(picture->box.width) + size_t(x - picture->box.x);
        if (done || !picture->known[j]) continue;
        std::copy_n(picture->rgb.begin() + long(j * 3), 3, out.at(x, y));
        done = 1;
        --fill.remaining;
      }
    }
  }
}

// What is left: the root's background pixmap, or black without one.
void fill_from_background(Display* d, x11::ErrorTrap& trap, Pixmap background, const Visual* visual,
                          HoleFill& fill, Capture& out) {
  const OverlayBox& hole = fill.box;
  XImage* bg = nullptr;
  if (background) {
    bg = XGetImage(d, background, hole.x, hole.y, unsigned(hole.width), unsigned(hole.height),
                   AllPlanes, ZPixmap);
    if (trap.check()) bg = nullptr;
  }
  const PixelFormat bg_format = format_of(bg, visual);
  for (int32_t y = 0; y < hole.height; ++y) {
    for (int32_t x = 0; x < hole.width; ++x) {
      if (fill.filled[size_t(y) * hole.width + x]) continue;
      out.put(hole.x + x, hole.y + y, bg ? pixel_at(bg, x, y) : 0, bg_format);
    }
  }
  if (bg) XDestroyImage(bg);
}

}  // namespace

bool repair_overlay_pixels(Display* d, int32_t root_x, int32_t root_y, vision::RgbImage& image,
                           uint64_t since) {
  if (image.empty() || !image.tight()) return false;
  const OverlayBox area{root_x, root_y, int32_t(image.width), int32_t(image.height)};
  std::set<Window> skip;
  std::vector<std::shared_ptr<const RootPicture>> pictures;
  std::vector<OverlayBox> holes = places_to_repair(area, since, &skip, &pictures);
  if (holes.empty()) return false;

  x11::ErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  const Visual* visual = DefaultVisual(d, DefaultScreen(d));
  std::vector<Beneath> below = readable_windows_beneath(d, root, skip);
  std::optional<Pixmap> background;  // read when a pixel has no window beneath
  Capture out{image, root_x, root_y};
  for (const Cluster& cluster : cluster_holes(holes)) {
    HoleFill fill(cluster);
    fill_from_windows(d, below, visual, fill, out);
    fill_from_root_pictures(pictures, fill, out);
    if (fill.remaining == 0) continue;
    if (!background) background = root_background(d, root);
    fill_from_background(d, trap, *background, visual, fill, out);
  }
  for (Beneath& b : below) {
    if (b.pixmap) XFreePixmap(d, b.pixmap);
  }
  (void)trap.check();
  return true;
}

}  // namespace qel::platform
