/*
 * Finds where one colour occurs in an RGB8 image, either as the bounding boxes of its connected
 * regions or as the largest rectangular outline drawn in it. Both searches first check the
 * buffer's length and reduce the picture to a mask with one byte per pixel, and from then on read
 * only the mask. Regions come from a flood fill over that mask, frames from walking along runs of
 * set pixels and comparing opposite edges.
 */
#include "vision/color.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qel::vision {
namespace {

// The length must match exactly, so rows with padding bytes are refused too: a 10 x 2 picture has
// to be 60 bytes. A mismatch ends the process, since later indexing relies on this size.
void expect_tight(size_t len, uint32_t width, uint32_t height) {
  if (len != size_t(width) * height * 3) {
    std::fputs("expects tight RGB8\n", stderr);
    std::abort();
  }
}

std::vector<uint8_t> close_mask(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t color,
                                uint8_t t) {
  // Red sits in the lowest byte, so 0x0000ff is pure red. The channels are held as int so that the
  // differences below can go negative before std::abs; a difference equal to t still counts as
  // close.
  const int r = color & 0xff, g = (color >> 8) & 0xff, b = (color >> 16) & 0xff;
  const size_t n = size_t(width) * height;
  std::vector<uint8_t> mask(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgb + 3 * i;
    mask[i] = std::abs(p[0] - r) <= t && std::abs(p[1] - g) <= t && std::abs(p[2] - b) <= t;
  }
  return mask;
}

}  // namespace

std::vector<RegionRect> color_regions(const uint8_t* rgb, size_t len, uint32_t width,
                                      uint32_t height, uint32_t color, uint8_t tolerance,
                                      uint32_t min_width, uint32_t min_height) {
  return color_regions(rgb, len, width, height, color, tolerance, min_width, min_height, {});
}

std::vector<RegionRect> color_regions(const uint8_t* rgb, size_t len, uint32_t width,
                                      uint32_t height, uint32_t color, uint8_t tolerance,
                                      uint32_t min_width, uint32_t min_height,
                                      const std::vector<RegionRect>& left_out) {
  expect_tight(len, width, height);
  std::vector<RegionRect> boxes;
  if (width == 0 || height == 0) return boxes;
  std::vector<uint8_t> mask = close_mask(rgb, width, height, color, tolerance);
  // Clearing the mask before the fill means a left-out rectangle can split one region into two.
  // The ends are summed in 64 bits and clamped to the picture, so a rectangle reaching past an
  // edge, or lying wholly outside, is harmless.
  for (const RegionRect& r : left_out) {
    const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(r.x) + r.w, width));
    const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(r.y) + r.h, height));
    for (uint32_t y = r.y; y < y1; ++y)
      if (r.x < x1)
        std::fill(mask.begin() + long(size_t(y) * width + r.x),
                  mask.begin() + long(size_t(y) * width + x1), 0);
  }
  min_width = std::max<uint32_t>(min_width, 1);
  min_height = std::max<uint32_t>(min_height, 1);
  std::vector<uint8_t> visited(mask.size(), 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < mask.size(); ++start) {
    if (!mask[start] || visited[start]) continue;
    visited[start] = 1;
    stack.push_back(start);
    uint32_t minx = width, maxx = 0, miny = height, maxy = 0;
    while (!stack.empty()) {
      size_t i = stack.back();
      stack.pop_back();
      uint32_t x = uint32_t(i % width), y = uint32_t(i / width);
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
      // A pixel is marked when pushed, not when popped, so it enters the stack at most once.
      auto visit = [&](size_t j) {
        if (mask[j] && !visited[j]) {
          visited[j] = 1;
          stack.push_back(j);
        }
      };
      // Only the four direct neighbours join, so areas touching at a corner stay separate. The x
      // checks stop a step from wrapping into the adjacent row.
      if (x > 0) visit(i - 1);
      if (x + 1 < width) visit(i + 1);
      if (y > 0) visit(i - width);
      if (y + 1 < height) visit(i + width);
    }
    // The extremes are inclusive, hence the + 1: columns 3 to 7 give a width of 5.
    RegionRect box{minx, miny, maxx - minx + 1, maxy - miny + 1};
    if (box.w >= min_width && box.h >= min_height) boxes.push_back(box);
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const RegionRect& a, const RegionRect& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  return boxes;
}

std::optional<RegionRect> find_color_frame(const uint8_t* rgb, size_t len, uint32_t width,
                                           uint32_t height, uint32_t color) {
  expect_tight(len, width, height);
  if (width == 0 || height == 0) return std::nullopt;
  std::vector<uint8_t> mask = close_mask(rgb, width, height, color, 5);
  // Coordinates are signed and wide because a run may step to -1 or past the far edge; the bounds
  // are tested before the mask is indexed.
  auto close = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < width && y < height && mask[size_t(y) * width + size_t(x)];
  };
  // Consecutive close pixels from (x, y) in direction (dx, dy), the start counted.
  auto run = [&](int64_t x, int64_t y, int dx, int dy) {
    uint32_t n = 0;
    while (close(x, y)) {
      ++n;
      x += dx;
      y += dy;
    }
    return n;
  };
  std::vector<RegionRect> cands;
  auto inside_candidate = [&](uint32_t x, uint32_t y) {
    for (const RegionRect& c : cands) {
      if (x >= c.x && x < uint64_t(c.x) + c.w && y >= c.y && y < uint64_t(c.y) + c.h) return true;
    }
    return false;
  };
  auto add = [&](RegionRect r) {
    if (std::find(cands.begin(), cands.end(), r) == cands.end()) cands.push_back(r);
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // No candidate starts inside an earlier one, so a frame nested in a found frame is not
      // reported.
      if (!mask[size_t(y) * width + x] || inside_candidate(x, y)) continue;
      // Top edge first.
      uint32_t k = run(x, y, 1, 0);
      uint32_t j = run(int64_t(x) + k - 1, y, 0, 1);
      uint32_t l = run(int64_t(x) + k - 1, int64_t(y) + j - 1, -1, 0);
      uint32_t m = run(x, int64_t(y) + j - 1, 0, -1);
      // Each side is the shorter of its two opposite runs. A 10 x 6 outline gives k = l = 10 and j
      // = m = 6; m is 0 when the lower left corner is not close.
      if (l > 0 && m > 0) add({x, y, std::min(k, l), std::min(j, m)});
      // Left edge first.
      uint32_t i = run(x, y, 0, 1);
      uint32_t n = run(x, int64_t(y) + i - 1, 1, 0);
      uint32_t m2 = run(int64_t(x) + n - 1, int64_t(y) + i - 1, 0, -1);
      uint32_t v = run(int64_t(x) + n - 1, y, -1, 0);
      if (m2 > 0 && v > 0) add({x, y, std::min(n, v), std::min(i, m2)});
    }
  }
  std::optional<RegionRect> best;
  uint32_t best_area = 0;
  for (const RegionRect& c : cands) {
    uint32_t area = c.w * c.h;
    // With >=, the later candidate wins among equal areas.
    if (!best || area >= best_area) {
      best = c;
      best_area = area;
    }
  }
  return best;
}

}  // namespace qel::vision
