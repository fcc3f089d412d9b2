// The program's own main window as its screen reads see it.
//
// The window shows what a macro searches for: the run log echoes every search ("waiting for text
// '…'"), the status line names it, the Macro tab shows the macro's source and the Files tab the
// macro names. A read of the desktop must not answer from there, so the window registers itself
// here when it is made (before any macro can run) and the reads ask where it shows now: the
// top-level window that holds it (the window manager's frame, with its title) less what other
// programs' windows cover of it.
//
// Rectangles are virtual-screen pixels (displays.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/rect.h"
#include "vision/rgb_image.h"

namespace qel::platform {

// The X window of the program's main window; 0 when it has none (the native-messaging host).
void set_own_window(unsigned long window);
unsigned long own_window();

struct OwnWindowView {
  Rect box;                 // the whole top-level window, frame included
  std::vector<Rect> shown;  // the parts of `box` that no other program's window covers
};

// While one lives on a thread, the reads made on that thread do not leave the own window out: the
// program's own measurements of its window (the self-test finds the strip that the window paints
// by colour searches of the whole display).
class ScopedOwnWindowRead {
 public:
  ScopedOwnWindowRead();
  ~ScopedOwnWindowRead();
  ScopedOwnWindowRead(const ScopedOwnWindowRead&) = delete;
  ScopedOwnWindowRead& operator=(const ScopedOwnWindowRead&) = delete;
};

// Whether the reads made on this thread leave the own window out: one is registered and no
// ScopedOwnWindowRead lives on the thread. A loop that looks at the desktop often asks this, and
// where the window is (own_window_view), once per look, then leaves the window out of each of its
// reads with parts_left_out.
bool reads_leave_out_own_window();

// Where the own window is now; nothing when none is registered, or it is not on the screen
// (unmapped, iconified).
std::optional<OwnWindowView> own_window_view();

// What of the own window a read of `area` (virtual-screen pixels) leaves out: the parts of it that
// show within the area. None when the caller chose the area (`chosen_area`) and it lies within the
// window's box, give or take a pixel or two of rounding: a macro that searches the window itself
// reads it.
std::vector<Rect> parts_left_out(const OwnWindowView& view, const Rect& area, bool chosen_area);

// The same for the window where it shows now; none when there is no own window on the screen.
std::vector<Rect> own_window_parts_left_out(const Rect& area, bool chosen_area);

// Paints `parts` (virtual-screen pixels) of `image`, an RGB picture of the virtual screen whose
// top-left pixel is at (x, y), with the colour around the window's box: a plain patch of the
// surroundings' colour, no edge that a reading could take for a stroke, and no texture that a
// picture search could match. Answers whether any pixel was painted.
bool paint_parts(vision::RgbImage& image, int64_t x, int64_t y, const OwnWindowView& view,
                 const std::vector<Rect>& parts);

// Paints over whatever of the own window shows in `image` (whose top-left pixel is at (x, y)),
// so that a reading of the picture finds nothing of the window there; a picture of an area the
// caller chose (`chosen_area`) within the window's box is left as it is. Answers whether any pixel
// was painted.
bool leave_out_own_window(vision::RgbImage& image, int64_t x, int64_t y, bool chosen_area);

// The same for a view already read.
bool paint_out_window(vision::RgbImage& image, int64_t x, int64_t y, bool chosen_area,
                      const OwnWindowView& view);

// The same for a search of `area` within a larger picture (a whole display searched in a part of
// it): paints what of the window shows within the area and answers those parts (virtual-screen
// pixels; none when nothing was left out), by which the caller drops any match that takes in a
// painted pixel.
std::vector<Rect> leave_out_own_window(vision::RgbImage& image, int64_t x, int64_t y,
                                       const Rect& area, bool chosen_area);

}  // namespace qel::platform
