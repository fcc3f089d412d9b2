// One look at a watched area for the stillness and change waits and the still rules: its pixels
// and what of them the program's own window showed, which a comparison of two looks passes over.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/own_window.h"
#include "vision/rgb_image.h"

namespace qel {

struct AreaLook {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;                    // tight RGB rows
  std::vector<std::array<uint32_t, 4>> left_out;  // x0, y0, x1, y1 in the look's pixels
};

// Whether the area differs between two looks in a pixel that neither look had of the own window.
bool looks_differ(const AreaLook& before, const AreaLook& now);

// `parts` (virtual-screen pixels) in the pixels of a picture `width` x `height` whose top-left
// pixel lies at (x, y), clipped to it; the empty ones dropped.
std::vector<std::array<uint32_t, 4>> parts_in_picture(const std::vector<Rect>& parts, int64_t x,
                                                      int64_t y, uint32_t width, uint32_t height);

}  // namespace qel
