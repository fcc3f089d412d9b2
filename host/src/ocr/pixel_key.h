// The key under which a reading of part of an image is kept: FNV-1a over the numbers that place
// the part (and whatever else tells two readings apart) and over the part's pixels, eight bytes
// a step.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "host/image.h"

namespace qel::ocr {

inline uint64_t pixel_key(const RgbImage& img, int64_t x, int64_t y, int64_t width, int64_t height,
                          std::initializer_list<int64_t> place) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (int64_t v : place) mix(uint64_t(v));
  const size_t len = size_t(width) * 3;
  for (int64_t r = y; r < y + height; ++r) {
    const uint8_t* row = img.row(uint32_t(r)) + size_t(x) * 3;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v;
      std::memcpy(&v, row + i, 8);
      mix(v);
    }
    for (; i < len; ++i) mix(row[i]);
  }
  return h;
}

}  // namespace qel::ocr
