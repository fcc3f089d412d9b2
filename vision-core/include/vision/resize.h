// Separable convolution resampling of RGB images.
#pragma once

#include <cstdint>

#include "vision/rgb_image.h"

namespace qel::vision {

enum class ResizeFilter {
  kTriangle,  // 1 - |x| on [-1, 1]
  kLanczos3,  // sinc(x) * sinc(x / 3) on [-3, 3]
};

// Vertical pass first into a float intermediate, then horizontal; for shrinking the kernel is
// stretched by the ratio. Channels are clamped to 0..255 and rounded half away from zero. A target
// equal to the source size answers an unchanged copy; a zero target answers an empty image.
RgbImage resize(const RgbImage& src, uint32_t width, uint32_t height, ResizeFilter filter);

}  // namespace qel::vision
