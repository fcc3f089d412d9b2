// Pictures as the host passes them around: RGB images, sub-images, PNG (with its pHYs dpi), BMP
// decoding and base64. Library qel_host_images: link it without the image search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base64.h"
#include "platform/result.h"
#include "vision/rgb_image.h"

namespace qel {

using vision::copy_subimage;
using vision::RgbImage;

// --- PNG ---
// kRgbAsOpaqueRgba: RGB pixels written as an RGBA picture whose every alpha is 255 (a screenshot
// file), row by row, without an RGBA copy of the whole picture.
enum class PngColor { kRgb, kRgba, kRgbAsOpaqueRgba };

// pixels-per-metre of a dpi for the pHYs chunk: round(dpi / 0.0254), clamped to 0..4294967295
// (96 gives 3780, 144 gives 5669).
uint32_t dpi_to_ppm(double dpi);
// round(ppm * 0.0254), half away from zero (3780 gives 96).
double ppm_to_dpi(uint32_t ppm);

// How hard the encoder works. Compact: zlib's default level with the filter chosen row by row,
// for pictures sent over a network. Quick: zlib's fastest level with every row filtered against the
// row above, for screenshots written to files, where the encoding is most of the wait (a fifth of
// the compact time on screenshots of real programs, files 1.3-2x the size).
enum class PngEffort { kCompact, kQuick };

// 8-bit RGB or RGBA, tight rows (RGB for kRgbAsOpaqueRgba); with a dpi a pHYs chunk (unit metre) is
// written. Error texts are libpng's messages.
Result<std::vector<uint8_t>> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                        PngColor color, std::optional<double> dpi,
                                        PngEffort effort = PngEffort::kCompact);
inline Result<std::vector<uint8_t>> encode_png(const RgbImage& img, std::optional<double> dpi) {
  return encode_png(img.pixels.data(), img.width, img.height, PngColor::kRgb, dpi);
}

// The header facts of a PNG, read up to its first image-data chunk (no pixels decoded).
struct PngInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;   // bits per sample
  int color_type = 0;  // PNG colour type (0 grey, 2 RGB, 3 indexed, 4 grey+alpha, 6 RGBA)
  int channels = 0;    // samples per pixel
  struct Phys {
    uint32_t x = 0, y = 0;
    int unit = 0;  // 1: metre
  };
  std::optional<Phys> phys;
};
Result<PngInfo> read_png_info(const uint8_t* data, size_t len);

// The width and height a PNG or BMP declares in its header, read without decoding a pixel; nullopt
// for anything else or a header that cannot be read.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<PictureSize> picture_size(const uint8_t* data, size_t len);

// Decodes a PNG or BMP (chosen by signature) to 8-bit RGB: palettes expanded, grey copied into the
// three channels, alpha dropped without blending, 16-bit samples brought to 8 bits. Refuses
// pictures whose pixels would need more than max_bytes. Error texts are the decoder's.
Result<RgbImage> decode_picture(const uint8_t* data, size_t len,
                                uint64_t max_bytes = uint64_t(1) << 30);

// Writes a PNG encoded quickly: "save_failed: <os text> (<path>)" when the file cannot be created,
// "save_failed: <encoder or write text>" afterwards.
VoidResult save_png_file(const std::filesystem::path& path, const uint8_t* pixels, uint32_t width,
                         uint32_t height, PngColor color, double dpi);

}  // namespace qel
