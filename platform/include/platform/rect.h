// The rectangle of whole pixels with a signed origin: screen, root-window, window and overlay
// rectangles alike (which coordinates one is in, the code that holds it says).
#pragma once

#include <algorithm>
#include <cstdint>

namespace qel {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline bool has_area(const Rect& r) { return r.width > 0 && r.height > 0; }

// The part two rectangles share; the empty rectangle when they share no pixel. Sums are taken in
// 64 bits, so rectangles near the ends of the 32-bit range do not wrap.
inline Rect intersect(const Rect& a, const Rect& b) {
  const int64_t x0 = std::max<int64_t>(a.x, b.x), y0 = std::max<int64_t>(a.y, b.y);
  const int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  const int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

}  // namespace qel
