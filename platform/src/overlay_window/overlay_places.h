// The places of the root that excluded overlays occupy (overlay_places.cpp): the overlay windows
// enter and leave them (overlay_window.cpp), the captures open and close around their reads and
// repair them (capture_repair.cpp, with the root's own picture of root_picture.cpp).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/overlay_window.h"

namespace qel::platform {

using Clock = std::chrono::steady_clock;

// One place of the root that an excluded overlay occupies, or occupied while a capture that is
// still running (or a frame that is still served) may have read it.
//
// The order of events is what keeps overlays out: a place is entered before the request that
// maps or moves the window there is sent, and it is left only once the server has answered the
// requests that took the window away (and, under a compositor, after the hold). A capture opens
// at an epoch before it reads any pixel and repairs every place that was not yet left at that
// epoch, so whatever the server showed while it read, every overlay in its pixels is repaired.
// The root window's own picture in a box, read just before an overlay covered it. The root is no
// redirected window: Composite names no pixmap for it, and what a client draws on it, or the
// background the server paints there, is clipped away beneath an overlay, so the picture the root
// showed there is kept here. Pixels that another window covered then are not known.
struct RootPicture {
  OverlayBox box;
  std::vector<uint8_t> rgb;    // box.width * box.height pixels, 3 bytes each
  std::vector<uint8_t> known;  // 1 where the pixel is the root's own
};

struct Place {
  Window window = 0;
  OverlayBox box;
  std::shared_ptr<const RootPicture> root;  // beneath the box, when it was read
  uint64_t left_at = 0;  // the epoch at which the window was gone from here; 0: still here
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
  std::set<Window> excluded;             // every excluded overlay window: never read as "beneath"
  uint64_t last_capture = 0;             // the number of the capture opened last
  std::map<uint64_t, OpenCapture> open;  // by capture number: older captures first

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
Registry& registry();

// The window will show at `box`: entered before the request is sent, with the root's own picture
// there when it was read.
void enter_place(Window w, const OverlayBox& box,
                 std::shared_ptr<const RootPicture> root = nullptr);

// Whether the window shows at `box` now (entered there and not left).
bool shows_at(Window w, const OverlayBox& box);

// The root's own picture in `box` now (the pixels no window covers), completed from the pictures
// kept for the places of overlays that cover parts of it; null when nothing of it could be read.
// Takes a few round trips on `d`.
std::shared_ptr<const RootPicture> read_root_picture(Display* d, const OverlayBox& box);

// The server no longer shows the window anywhere but at `keep` (when given): called after a round
// trip that followed the requests which took it away.
void leave_places(Window w, const OverlayBox* keep, bool compositing);

// The places the capture numbered `since` must repair inside `area`, and the windows never to
// read as beneath. A place left before the capture opened is passed over only when its hold had
// also ended by then: a capture that read the screen early in the hold and repairs late (a thread
// descheduled on a busy machine) still repairs it.
std::vector<OverlayBox> places_to_repair(
    const OverlayBox& area, uint64_t since, std::set<Window>* skip,
    std::vector<std::shared_ptr<const RootPicture>>* pictures = nullptr);

// The excluded windows now. An overlay created, excluded and mapped while a capture lists the
// windows beneath is among them but was not yet excluded when the capture's holes were taken:
// read as beneath, its own pixels would fill the holes.
std::set<Window> excluded_windows();

inline unsigned channel_from(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned long v = (pixel & mask) >> shift;
  return bits >= 8 ? unsigned(v >> (bits - 8)) : unsigned(v << (8 - bits));
}

inline unsigned long pixel_at(XImage* img, int x, int y) {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
    return reinterpret_cast<const uint32_t*>(img->data + size_t(y) * img->bytes_per_line)[x];
  }
  return XGetPixel(img, x, y);
}

}  // namespace qel::platform
