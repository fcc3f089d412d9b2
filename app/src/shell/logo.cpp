/*
 * Decodes a PNG to RGBA and scales it to a square of the requested size. Scaling is done one axis
 * at a time: taps works out the weights, and resample_triangle applies them down the columns, then
 * along the rows. An image that already has the right size skips the filter.
 */
#include "shell/logo.h"

#include <stb_image.h>

#include <algorithm>
#include <cmath>

#include "shell/assets.h"

namespace qel::shell {
namespace {

struct Tap {
  uint32_t index;
  float weight;
};

// For each output position, the source taps of a triangle filter whose support widens with the
// reduction ratio, normalised to sum 1.
std::vector<std::vector<Tap>> taps(uint32_t src_len, uint32_t dst_len) {
  std::vector<std::vector<Tap>> out(dst_len);
  double ratio = double(src_len) / double(dst_len);
  double support = std::max(1.0, ratio);
  for (uint32_t i = 0; i < dst_len; ++i) {
    // Going from 4 to 2, output 0 has centre 1 and support 2: sources 0, 1 and 2 weigh 0.75, 0.75
    // and 0.25, normalised to about 0.43, 0.43 and 0.14. The 0.5 offsets line up pixel centres.
    double centre = (i + 0.5) * ratio;
    int64_t lo = int64_t(std::floor(centre - support - 1));
    int64_t hi = int64_t(std::ceil(centre + support + 1));
    double sum = 0;
    for (int64_t j = std::max<int64_t>(lo, 0); j <= std::min<int64_t>(hi, src_len - 1); ++j) {
      double w = std::max(0.0, 1.0 - std::abs(double(j) - (centre - 0.5)) / support);
      if (w > 0) {
        out[i].push_back(Tap{uint32_t(j), float(w)});
        sum += w;
      }
    }
    if (sum > 0) {
      // Taps beyond the image edge are missing from sum, so dividing by it keeps border pixels
      // from darkening.
      for (auto& t : out[i]) t.weight = float(t.weight / sum);
    }
  }
  return out;
}

}  // namespace

RgbaImage resample_triangle(const RgbaImage& src, uint32_t width, uint32_t height) {
  RgbaImage dst{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
  // taps divides by dst_len and computes src_len - 1 unsigned, so zero sizes must stop here.
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return dst;
  auto vt = taps(src.height, height);
  // The vertical pass stays in floats, so values are rounded only once, at the end.
  std::vector<float> mid(size_t(src.width) * height * 4, 0.0f);
  for (uint32_t y = 0; y < height; ++y) {
    for (const auto& t : vt[y]) {
      const uint8_t* row = &src.rgba[size_t(t.index) * src.width * 4];
      float* out = &mid[size_t(y) * src.width * 4];
      for (size_t k = 0; k < size_t(src.width) * 4; ++k) out[k] += row[k] * t.weight;
    }
  }
  auto ht = taps(src.width, width);
  for (uint32_t y = 0; y < height; ++y) {
    const float* row = &mid[size_t(y) * src.width * 4];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const auto& t : ht[x]) {
        for (int c = 0; c < 4; ++c) acc[c] += row[size_t(t.index) * 4 + c] * t.weight;
      }
      for (int c = 0; c < 4; ++c) {
        dst.rgba[(size_t(y) * width + x) * 4 + c] =
            uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
      }
    }
  }
  return dst;
}

std::optional<RgbaImage> load_logo_from(std::string_view png, uint32_t size) {
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels makes the buffer w * h * 4 bytes whatever the PNG stores, which the copy
  // below relies on.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()),
                                      &w, &h, &n, 4);
  if (!px) return std::nullopt;
  RgbaImage src{uint32_t(w), uint32_t(h), std::vector<uint8_t>(px, px + size_t(w) * h * 4)};
  stbi_image_free(px);
  if (src.width == 0 || src.height == 0) {
    return RgbaImage{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 0)};
  }
  if (src.width == size && src.height == size) return src;
  return resample_triangle(src, size, size);
}

std::optional<RgbaImage> load_logo(uint32_t size) { return load_logo_from(logo_png(), size); }

}  // namespace qel::shell
