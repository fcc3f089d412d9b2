/*
 * Answers encoding to PNG, decoding and saving with errors, and base64_encode with an empty
 * string. Both resolution conversions give 0 for any input, so their result says nothing about the
 * value passed in.
 */
#include "host/image.h"
namespace qel {
std::string base64_encode(const uint8_t*, size_t) { return {}; }
Result<std::vector<uint8_t>> base64_decode(std::string_view) { return error("not yet"); }
uint32_t dpi_to_ppm(double) { return 0; }
double ppm_to_dpi(uint32_t) { return 0; }
Result<std::vector<uint8_t>> encode_png(const uint8_t*, uint32_t, uint32_t, PngColor, std::optional<double>) { return error("not yet"); }
Result<PngInfo> read_png_info(const uint8_t*, size_t) { return error("not yet"); }
Result<RgbImage> decode_picture(const uint8_t*, size_t, uint64_t) { return error("not yet"); }
VoidResult save_png_file(const std::filesystem::path&, const uint8_t*, uint32_t, uint32_t, PngColor, double) { return error("save_failed: not yet"); }
}  // namespace qel
