/*
 * Copies a rectangle of an image into a new one, cut at the source's right and bottom edges, or
 * returns an empty image when nothing overlaps.
 */
#include "vision/rgb_image.h"

#include <algorithm>
#include <cstring>

namespace qel::vision {

RgbImage copy_subimage(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (x >= src.width || y >= src.height) return {};
  // The subtraction cannot wrap, as x is below the width here.
  uint32_t cw = static_cast<uint32_t>(std::min<uint64_t>(w, src.width - x));
  uint32_t ch = static_cast<uint32_t>(std::min<uint64_t>(h, src.height - y));
  if (cw == 0 || ch == 0) return {};
  RgbImage out(cw, ch);
  for (uint32_t r = 0; r < ch; ++r) {
    std::memcpy(out.row(r), src.row(y + r) + size_t(x) * 3, size_t(cw) * 3);
  }
  return out;
}

}  // namespace qel::vision
