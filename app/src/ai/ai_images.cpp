/*
 * Turns encoded image bytes into base64 plus the scale and size the provider gets. Within the
 * pixel limit the bytes go out exactly as given; above it the picture is decoded, resized and
 * encoded again as PNG.
 */
#include "ai/ai_images.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "host/host.h"
#include "host/image.h"
#include "vision/resize.h"

namespace qel {

Result<PreparedImage> prepare_image(const std::vector<uint8_t>& bytes) {
  uint64_t w = 0, h = 0;
  std::optional<RgbImage> decoded;
  auto info = read_png_info(bytes.data(), bytes.size());
  if (info.ok()) {
    w = info->width;
    h = info->height;
  } else {
    auto pic = decode_picture(bytes.data(), bytes.size());
    if (!pic.ok()) return error("image decode: " + pic.error());
    w = pic->width;
    h = pic->height;
    decoded = std::move(pic).value();
  }
  PreparedImage out;
  if (w * h <= kAiPixelLimit) {
    out.base64 = base64_encode(bytes);
    out.sent = {1.0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return out;
  }
  // For a PNG only the header has been read so far; its pixels are decoded here, once resizing is
  // certain.
  if (!decoded) {
    auto pic = decode_picture(bytes.data(), bytes.size());
    if (!pic.ok()) return error("image decode: " + pic.error());
    decoded = std::move(pic).value();
  }
  // The root shares the reduction between both sides: four times the limit gives 0.5, a quarter of
  // the pixels.
  double scale = std::sqrt(static_cast<double>(kAiPixelLimit) / static_cast<double>(w * h));
  auto side = [&](uint64_t v) {
    double s = std::round(static_cast<double>(v) * scale);
    return static_cast<uint32_t>(std::clamp(s, 0.0, 4294967295.0));
  };
  uint32_t nw = side(w), nh = side(h);
  RgbImage small = vision::resize(*decoded, nw, nh, vision::ResizeFilter::kTriangle);
  auto png = encode_png(small, std::nullopt);
  if (!png.ok()) return error(png.error());
  out.base64 = base64_encode(*png);
  out.sent = {scale, nw, nh};
  return out;
}

}  // namespace qel
