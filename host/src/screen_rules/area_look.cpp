/*
 * Compares two looks at a watched area while passing over the pixels the program's own window
 * covered in either of them. parts_in_picture turns window parts into the clipped corner form that
 * AreaLook keeps in left_out. looks_differ uses those corners as offsets into the pixel rows
 * without checking them again, so they must lie inside the picture.
 */
#include "screen_rules/area_look.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qel {

bool looks_differ(const AreaLook& before, const AreaLook& now) {
  // This has to come first, since the row comparison uses one width and one stride for both looks.
  if (before.width != now.width || before.height != now.height ||
      before.pixels.size() != now.pixels.size())
    return true;
  if (before.left_out.empty() && now.left_out.empty()) return before.pixels != now.pixels;
  // Row by row, the runs of pixels between the parts left out.
  const size_t stride = size_t(now.width) * 3;
  std::vector<std::pair<uint32_t, uint32_t>> skipped;
  for (uint32_t y = 0; y < now.height; ++y) {
    skipped.clear();
    for (const auto* look : {&before, &now})
      for (const auto& [x0, y0, x1, y1] : look->left_out)
        if (y >= y0 && y < y1) skipped.emplace_back(x0, x1);
    // Sorted by left edge, so that one pass from left to right meets every gap.
    std::sort(skipped.begin(), skipped.end());
    const uint8_t* a = before.pixels.data() + y * stride;
    const uint8_t* b = now.pixels.data() + y * stride;
    uint32_t x = 0;
    auto compare_to = [&](uint32_t end) {
      return end > x && std::memcmp(a + size_t(x) * 3, b + size_t(x) * 3, size_t(end - x) * 3) != 0;
    };
    for (const auto& [s0, s1] : skipped) {
      if (compare_to(s0)) return true;
      // The maximum keeps x from moving back when parts overlap. In a row of 10 with parts 2-5 and
      // 3-4, pixels 0-2 are compared, x goes to 5 and stays there, and 5-10 is compared last.
      x = std::max(x, s1);
    }
    if (compare_to(now.width)) return true;
  }
  return false;
}

std::vector<std::array<uint32_t, 4>> parts_in_picture(const std::vector<Rect>& parts, int64_t x,
                                                      int64_t y, uint32_t width, uint32_t height) {
  std::vector<std::array<uint32_t, 4>> out;
  auto at = [](int64_t v, uint32_t hi) { return uint32_t(std::clamp<int64_t>(v, 0, hi)); };
  for (const Rect& p : parts) {
    const uint32_t x0 = at(int64_t(p.x) - x, width), y0 = at(int64_t(p.y) - y, height);
    const uint32_t x1 = at(int64_t(p.x) + p.width - x, width);
    const uint32_t y1 = at(int64_t(p.y) + p.height - y, height);
    if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1, y1});
  }
  return out;
}

}  // namespace qel
