/*
 * Turns raw pixels into PNG bytes or files, and PNG or BMP bytes back into RGB pixels, with dpi
 * carried as the PNG's pixels per metre. Writing and header reading go through libpng with
 * in-memory callbacks; full decoding and the size probe go through stb_image, once a signature
 * check has admitted PNG or BMP. Each libpng function keeps its own error record on its stack and
 * frees the libpng structs on both the normal and the error path. Failures come back as values: an
 * error text, or an empty optional from the size probe.
 */
#include "host/image.h"

#include "platform/fd_io.h"

#include <png.h>
#include <stb_image.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qel {
namespace {

// libpng reports errors through a callback that must not return: it records the text and jumps
// back to the setjmp of the caller.
struct PngError {
  // Filled by setjmp once the png and info structs exist; a failure to create those shows as a
  // null pointer instead.
  std::jmp_buf jump;
  std::string text;
};

// The text is copied before the jump, since longjmp abandons this frame and libpng's frames for
// good.
[[noreturn]] void png_error_fn(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  e->text = msg ? msg : "libpng error";
  std::longjmp(e->jump, 1);
}
void png_warning_fn(png_structp, png_const_charp) {}

// A cursor over bytes it does not own. pos never passes len, so len - pos cannot wrap around.
struct MemReader {
  const uint8_t* data;
  size_t len;
  size_t pos;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  // png_error does not return, so the copy runs only when n bytes are left.
  if (r->len - r->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush_mem(png_structp) {}

// The length test comes first because png_sig_cmp reads eight bytes.
bool is_png(const uint8_t* d, size_t n) { return n >= 8 && png_sig_cmp(d, 0, 8) == 0; }
bool is_bmp(const uint8_t* d, size_t n) { return n >= 2 && d[0] == 'B' && d[1] == 'M'; }

}  // namespace

uint32_t dpi_to_ppm(double dpi) {
  // An inch is 0.0254 m: 96 dpi gives 3779.5, rounded to 3780.
  double v = std::round(dpi / 0.0254);
  // Written as a negation so that NaN ends here too, along with zero and negative values.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Rounding to whole dpi undoes the rounding of dpi_to_ppm: 3780 gives 96.012, hence 96.
double ppm_to_dpi(uint32_t ppm) { return std::round(double(ppm) * 0.0254); }

Result<std::vector<uint8_t>> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                        PngColor color, std::optional<double> dpi,
                                        PngEffort effort) {
  if (width == 0 || height == 0) return error("image has no pixels");
  const size_t channels = color == PngColor::kRgba ? 4 : 3;
  const bool opaque_alpha = color == PngColor::kRgbAsOpaqueRgba;
  // row and out stand before setjmp, so a jump back skips no destructor and both are released on
  // the error return.
  std::vector<uint8_t> row(opaque_alpha ? size_t(width) * 4 : 0);
  std::vector<uint8_t> out;
  PngError err;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!png) return error("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return error("png_create_info_struct failed");
  }
  if (setjmp(err.jump)) {
    png_destroy_write_struct(&png, &info);
    return error(err.text);
  }
  png_set_write_fn(png, &out, png_write_mem, png_flush_mem);
  png_set_IHDR(png, info, width, height, 8,
               color == PngColor::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The least deflate effort and one fixed filter instead of a choice per row: the pixels are the
  // same, only size and time differ.
  if (effort == PngEffort::kQuick) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  }
  if (dpi) {
    uint32_t ppm = dpi_to_ppm(*dpi);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  // Emits the header chunks, so size, colour type and pHYs have to be set by now.
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    // channels counts source bytes: 3 for kRgbAsOpaqueRgba, although 4 are written. size_t keeps
    // the offset from wrapping at 32 bits.
    const uint8_t* src = pixels + size_t(y) * width * channels;
    if (!opaque_alpha) {
      png_write_row(png, const_cast<png_bytep>(src));
      continue;
    }
    uint8_t* d = row.data();
    for (uint32_t x = 0; x < width; ++x) {
      d[4 * x] = src[3 * x];
      d[4 * x + 1] = src[3 * x + 1];
      d[4 * x + 2] = src[3 * x + 2];
      d[4 * x + 3] = 255;
    }
    png_write_row(png, d);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<PngInfo> read_png_info(const uint8_t* data, size_t len) {
  if (!is_png(data, len)) return error("not a PNG signature");
  PngError err;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!png) return error("png_create_read_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return error("png_create_info_struct failed");
  }
  MemReader reader{data, len, 0};
  if (setjmp(err.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return error(err.text);
  }
  // The header and the chunks before the first IDAT; no pixels are decoded.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, &reader, png_read_mem);
  png_read_info(png, info);
  PngInfo out;
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.color_type = png_get_color_type(png, info);
  out.channels = png_get_channels(png, info);
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &rx, &ry, &unit)) out.phys = PngInfo::Phys{rx, ry, unit};
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

std::optional<PictureSize> picture_size(const uint8_t* data, size_t len) {
  if (!is_png(data, len) && !is_bmp(data, len)) return std::nullopt;
  // stb_image takes the length as an int.
  if (len > size_t(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, int(len), &w, &h, &comp) || w <= 0 || h <= 0)
    return std::nullopt;
  return PictureSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Result<RgbImage> decode_picture(const uint8_t* data, size_t len, uint64_t max_bytes) {
  if (!is_png(data, len) && !is_bmp(data, len)) return error("unknown image format");
  if (len > size_t(INT32_MAX)) return error("image data too large");
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, int(len), &w, &h, &comp)) {
    const char* why = stbi_failure_reason();
    return error(why ? why : "undecodable image");
  }
  if (w <= 0 || h <= 0) return error("image has no pixels");
  // Checked on the header's size, before the pixels are decoded, and at 4 bytes a pixel though RGB
  // needs 3: a 2x1 picture counts as 8. Both sides fit in 31 bits, so the product fits in 64.
  if (uint64_t(w) * uint64_t(h) * 4 > max_bytes) {
    return error("image of " + std::to_string(w) + "x" + std::to_string(h) +
                 " pixels is too large");
  }
  // The 3 asks for RGB whatever the file holds: grey is spread over three channels, alpha dropped,
  // a palette expanded.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(data, int(len), &w, &h, &comp, 3), stbi_image_free);
  if (!px) {
    const char* why = stbi_failure_reason();
    return error(why ? why : "undecodable image");
  }
  RgbImage img(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  std::memcpy(img.pixels.data(), px.get(), img.pixels.size());
  return img;
}

VoidResult save_png_file(const std::filesystem::path& path, const uint8_t* pixels, uint32_t width,
                         uint32_t height, PngColor color, double dpi) {
  auto png = encode_png(pixels, width, height, color, dpi, PngEffort::kQuick);
  if (!png) return error("save_failed: " + png.error());
  // A FIFO or a device at the path is refused: a FIFO nobody reads would hold the caller. The
  // picture replaces the old file whole: a full disk leaves the old one, not an empty one.
  auto failed = platform::replace_regular_file(
      path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!failed) return ok_status();
  // A target refused for its kind is told by not_regular; otherwise err holds the errno to put
  // into words.
  if (!failed->not_regular.empty()) {
    return error("save_failed: " + platform::read_failure_text(*failed) + " (" + path.string() +
                 ")");
  }
  return error("save_failed: " + std::string(std::strerror(failed->err)) + " (" + path.string() +
               ")");
}

}  // namespace qel
