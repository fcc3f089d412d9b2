// The clipboard methods: text both ways, the clipboard's picture saved as PNG or BMP, and the
// change counter.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clipboard_internal.h"
#include "host/image.h"
#include "host/modules.h"
#include "host/params.h"
#include "host/settings.h"
#include "platform/fd_io.h"

namespace qel {
namespace {

constexpr const char* kDefaultImageName = "qelvane_clipboard_image.png";

// The text up to its first zero character, invalid UTF-8 replaced by U+FFFD (the JSON writer
// replaces it; reading its output back gives the cleaned text).
std::string clean_text(std::string_view s) {
  // When there is no zero character, find gives npos and substr keeps the whole text; "ab", a zero
  // and "cd" come out as "ab".
  s = s.substr(0, s.find('\0'));
  auto parsed = parse_json(json_text(Json(std::string(s))));
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

enum class ImageFormat { kNone, kPng, kBmp };

// From the extension of the last path component (none when its only dot comes first).
ImageFormat format_of(const std::string& path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the last
  // component. Cutting here keeps a dot in a folder name out of the search: "a.png/b" has no
  // extension.
  std::string last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  // Only the last dot counts, so "a.tar.png" is a PNG, while ".png" has none. A name ending in a
  // dot passes this test with an empty extension and falls through to kNone below.
  if (dot == std::string::npos || dot == 0) return ImageFormat::kNone;
  std::string ext = last.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png" || ext == "apng") return ImageFormat::kPng;
  if (ext == "bmp") return ImageFormat::kBmp;
  return ImageFormat::kNone;
}

// Appends the low `bytes` bytes of v, least significant first, as BMP fields need: 54 in four
// bytes becomes 54, 0, 0, 0.
void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 24-bit uncompressed BMP, rows bottom-up, each padded to four bytes.
std::vector<uint8_t> encode_bmp(const RgbImage& img) {
  // Rounds the row up to a multiple of four: a width of 37 needs 111 bytes and gets 112, a width
  // of 4 needs 12 and stays at 12.
  const uint32_t row = (img.width * 3 + 3) & ~3u;
  const uint32_t data = row * img.height;
  std::vector<uint8_t> out;
  out.reserve(54 + data);
  // The header is 14 bytes of file header and 40 of picture header, which is where both the 54 and
  // the 40 come from. The fields have no names in the output, so their order and sizes must stay
  // as they are.
  out.push_back('B');
  out.push_back('M');
  put_le(out, 54 + data, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, img.width, 4);
  // A positive height tells readers that the bottom row comes first, which the loop below has to
  // match.
  put_le(out, img.height, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, data, 4);
  put_le(out, 2835, 4);  // 72 dpi, in pixels per metre
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  // The test runs before the decrement, so y goes from height - 1 down to 0 and the unsigned
  // counter ends the loop without a wrapped value reaching the body.
  for (uint32_t y = img.height; y-- > 0;) {
    const uint8_t* p = img.pixels.data() + size_t(y) * img.width * 3;
    for (uint32_t x = 0; x < img.width; ++x, p += 3) {
      // The source pixels are red, green, blue; BMP stores blue first.
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
    }
    for (uint32_t pad = img.width * 3; pad < row; ++pad) out.push_back(0);
  }
  return out;
}

// Turns the platform's optional failure into a result: no value means the file was written, a
// value is put into words.
VoidResult write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto failed = platform::replace_regular_file(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (failed) return error(platform::read_failure_text(*failed));
  return ok_status();
}

// The checks run in a fixed order: clipboard status, decoding, picture size, then the file name. A
// clipboard without a picture therefore answers no_image even for a path with a bad extension, and
// nothing is written until all of them have passed.
HostResult read_clipboard_image(const Json& params, platform::Clipboard& clip) {
  std::string path;
  // Only a missing or non-string path selects the default name. An empty string is kept as given
  // and is refused later for having no extension.
  if (const Json* p = param(params, "path"); p && p->is_string()) {
    path = p->get<std::string>();
  } else {
    // A folder of this user only: a fixed name in the shared temporary folder could be a planted
    // link.
    auto dir = platform::private_temp_dir();
    if (!dir) return error("clipboard_read_failed: saving PNG failed: " + dir.error());
    path = (*dir / kDefaultImageName).string();
  }
  platform::ClipboardData png = clip.read_png();
  switch (png.status) {
    case platform::ClipboardData::kAbsent:
      return error("no_image: the clipboard does not contain an image");
    case platform::ClipboardData::kBusy:
      return error("clipboard_busy: another application holds the clipboard");
    case platform::ClipboardData::kFailed: return error("clipboard_read_failed: " + png.detail);
    case platform::ClipboardData::kOk: break;
  }
  // A successful read can still carry no bytes; it is answered here so that it does not turn into
  // a decoding error.
  if (png.data.empty()) return error("no_image: the clipboard bitmap is empty");
  auto img = decode_picture(reinterpret_cast<const uint8_t*>(png.data.data()), png.data.size());
  if (!img)
    return error("clipboard_read_failed: decoding the clipboard's image/png failed: " +
                 img.error());
  if (img->width == 0 || img->height == 0) return error("no_image: the clipboard bitmap is empty");

  ImageFormat format = format_of(path);
  if (format == ImageFormat::kNone) {
    return error("clipboard_read_failed: saving PNG failed: the file name '" + path +
                 "' has no image extension (png or bmp)");
  }
  std::vector<uint8_t> bytes;
  if (format == ImageFormat::kPng) {
    // Opaque RGBA: whatever transparency the source had is gone.
    std::vector<uint8_t> rgba(size_t(img->width) * img->height * 4);
    // Three source bytes become four: pixel 2 is read from offsets 6 to 8 and lands at 8 to 11.
    for (size_t i = 0, j = 0; i < img->pixels.size(); i += 3, j += 4) {
      rgba[j] = img->pixels[i];
      rgba[j + 1] = img->pixels[i + 1];
      rgba[j + 2] = img->pixels[i + 2];
      rgba[j + 3] = 255;
    }
    auto encoded = encode_png(rgba.data(), img->width, img->height, PngColor::kRgba, std::nullopt);
    if (!encoded) return error("clipboard_read_failed: saving PNG failed: " + encoded.error());
    bytes = std::move(*encoded);
  } else {
    bytes = encode_bmp(*img);
  }
  if (auto w = write_file(path, bytes); !w) {
    return error("clipboard_read_failed: saving PNG failed: " + w.error());
  }
  // The answer is the cleaned path, so a name with invalid UTF-8 is reported with U+FFFD and then
  // differs from the name on disk.
  return Json(clean_text(path));
}

}  // namespace

namespace {

// The lambdas capture nothing, so the table can be constexpr; the clipboard comes from the context
// and is dereferenced at once, so it must be set.
constexpr HostMethod kMethods[] = {
    {"get_clipboard_sequence",
     [](const Json&, HostContext& ctx) -> HostResult {
       platform::Clipboard& clip = *ctx.clipboard;
       auto seq = clip.sequence();
       if (!seq) return error("clipboard_read_failed: " + seq.error());
       return Json(*seq);
     }},
    {"read_clipboard_text",
     [](const Json&, HostContext& ctx) -> HostResult {
       platform::Clipboard& clip = *ctx.clipboard;
       platform::ClipboardData text = clip.read_text();
       switch (text.status) {
         // Having no text counts as success with an empty string, unlike a missing picture, which
         // is an error.
         case platform::ClipboardData::kAbsent: return Json("");
         case platform::ClipboardData::kBusy: return error("clipboard_busy: " + text.detail);
         case platform::ClipboardData::kFailed:
           return error("clipboard_read_failed: " + text.detail);
         case platform::ClipboardData::kOk: break;
       }
       return Json(clean_text(text.data));
     }},
    {"write_clipboard_text",
     [](const Json& params, HostContext& ctx) -> HostResult {
       platform::Clipboard& clip = *ctx.clipboard;
       std::string text;
       // A missing or non-string text leaves the string empty, and the write still happens,
       // replacing what the clipboard held.
       if (const Json* t = param(params, "text"); t && t->is_string()) text = t->get<std::string>();
       if (auto w = clip.write_text(std::move(text)); !w) {
         return error("clipboard_write_failed: " + w.error());
       }
       return Json(true);
     }},
    {"read_clipboard_image",
     [](const Json& params, HostContext& ctx) {
       return read_clipboard_image(params, *ctx.clipboard);
     }},
};

}  // namespace

HostMethods clipboard_methods() { return kMethods; }

// Uses the same table as clipboard_dispatch, but on the caller's context, so a test can supply its
// own clipboard.
HostResult clipboard_dispatch_with(std::string_view method, const Json& params, HostContext& ctx) {
  return answer_from(kMethods, method, params, ctx);
}

HostResult clipboard_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
