// The rectangle of whole pixels with a signed origin: screen, root-window, window and overlay
// rectangles alike (which coordinates one is in, the code that holds it says).
#pragma once

#include <cstdint>

namespace qel {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace qel
