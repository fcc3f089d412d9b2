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
    // No window beneath: the root's own picture, as it was before the overlays covered it.
    for (const auto& picture : pictures) {
      if (remaining == 0) break;
      const OverlayBox part = intersect(hole, picture->box);
      for (int32_t y = part.y; y < part.y + part.height; ++y) {
        for (int32_t x = part.x; x < part.x + part.width; ++x) {
          uint8_t& done = filled[size_t(y - hole.y) * hole.width + (x - hole.x)];
          const size_t j =
              size_t(y - picture->box.y) * size_t(picture->box.width) + size_t(x - picture->box.x);
          if (done || !picture->known[j]) continue;
          std::copy_n(picture->rgb.begin() + long(j * 3), 3,
                      image.row(uint32_t(y - root_y)) + size_t(x - root_x) * 3);
          done = 1;
          --remaining;
        }
      }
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
