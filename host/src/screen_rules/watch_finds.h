// What a rule's watch finds in its part of a look at the screen: a colour region, an image or
// words, as a screen rectangle.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/image.h"
#include "platform/own_window.h"
#include "screen_rules/reflex_rules.h"

namespace qel {

// What a watch found, in screen pixels.
struct WatchHit {
  int64_t x = 0, y = 0;
  uint64_t width = 0, height = 0;
};

// The part of `area` inside a picture whose top-left pixel lies at screen (ox, oy), with the
// screen position of the part's top-left pixel. Computed in 64 bits: areas and displays may lie
// at negative coordinates.
struct WatchCut {
  RgbImage image;
  int64_t x = 0, y = 0;
};
std::optional<WatchCut> cut_area(const RgbImage& img, int64_t ox, int64_t oy,
                                 const std::optional<WatchArea>& area);

// What of the program's own window shows in a rule's cut (virtual-screen pixels): the window
// echoes what the macro's rules watch for (its log, its Macro tab's source), which is not the
// desktop's, unless the rule's area lies inside the window.
std::vector<Rect> own_window_parts(const platform::OwnWindowView& view,
                                   const std::optional<WatchArea>& area, const WatchCut& cut);

std::optional<WatchHit> find_color(const ColorWatch& w, const WatchCut& cut,
                                   const std::vector<Rect>& own_parts);

// `own_parts` (virtual-screen pixels) are painted over in the cut; a match that takes in any of
// their pixels matched what nothing on the screen shows.
std::optional<WatchHit> find_image(const ImageWatch& w, const WatchCut& cut,
                                   const std::vector<Rect>& own_parts);

std::optional<WatchHit> find_text(const TextWatch& w, const WatchCut& cut);

}  // namespace qel
