// The program's logo: a 1024 x 1024 RGBA PNG built into the program, scaled on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::shell {

struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // straight alpha, row by row
};

// The logo as a size x size picture; none when it cannot be decoded.
std::optional<RgbaImage> load_logo(uint32_t size);
// The same for any PNG bytes, for tests.
std::optional<RgbaImage> load_logo_from(std::string_view png, uint32_t size);

// Separable triangle-filter resampling (vertical pass first, kept in floating point).
RgbaImage resample_triangle(const RgbaImage& src, uint32_t width, uint32_t height);

}  // namespace qel::shell
