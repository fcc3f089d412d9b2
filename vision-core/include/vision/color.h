// Searches for a colour instead of a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::vision {

// Image pixels; covers x..x+w-1 and y..y+h-1, w and h at least 1.
struct RegionRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const RegionRect&) const = default;
};

// Colours are 0xBBGGRR: red in bits 0-7, green 8-15, blue 16-23. Closeness is a per-channel box:
// |R - r| <= t and |G - g| <= t and |B - b| <= t.

// Bounding boxes of the 4-connected areas of close pixels whose box is at least
// min_width x min_height (0 counts as 1), sorted by (y, x). `rgb` must hold width * height * 3
// bytes; anything else is a broken invariant of the caller and aborts ("expects tight RGB8").
std::vector<RegionRect> color_regions(const uint8_t* rgb, size_t len, uint32_t width,
                                      uint32_t height, uint32_t color, uint8_t tolerance,
                                      uint32_t min_width, uint32_t min_height);

// The same with the pixels of `left_out` (image pixels, clipped to the image) counted as close to
// no colour: an area of the colour that runs into one ends at its edge.
std::vector<RegionRect> color_regions(const uint8_t* rgb, size_t len, uint32_t width,
                                      uint32_t height, uint32_t color, uint8_t tolerance,
                                      uint32_t min_width, uint32_t min_height,
                                      const std::vector<RegionRect>& left_out);

// The largest rectangle outlined (or filled) in the colour, tolerance 5; ties go to the one found
// last.
std::optional<RegionRect> find_color_frame(const uint8_t* rgb, size_t len, uint32_t width,
                                           uint32_t height, uint32_t color);

}  // namespace qel::vision
