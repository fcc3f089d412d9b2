// The picture every image algorithm of the program works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qel::vision {

// 8-bit RGB, rows top first, no padding: pixels.size() == width * height * 3. Coordinates are
// pixels of the image, (0, 0) its top-left pixel.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  RgbImage() = default;
  RgbImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 3) {}
  RgbImage(uint32_t w, uint32_t h, std::vector<uint8_t> rgb)
      : width(w), height(h), pixels(std::move(rgb)) {}

  bool empty() const { return width == 0 || height == 0; }
  // True when the buffer holds exactly width * height * 3 bytes.
  bool tight() const { return pixels.size() == size_t(width) * height * 3; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * width * 3; }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width * 3; }
};

// The w x h block at (x, y), clipped to the image (an empty image when nothing is left).
RgbImage copy_subimage(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

}  // namespace qel::vision
