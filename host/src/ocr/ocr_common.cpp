/*
 * Turns image parameters into size-checked bytes, recognised lines into a JSON record, and text
 * into code points and plainer forms. Image bytes, whether from base64 or a file, pass one pixel
 * check before they are handed on for decoding. Model installation writes to the user's own folder
 * or the one the environment names, while the lookup for loading may fall back to a machine-wide
 * folder. The text helpers work on UTF-32, where one element is one code point, and go through
 * UTF-16 just for ICU's lowercasing. Nothing is kept between calls: the environment and the
 * folders are looked at anew each time.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <tuple>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/params.h"
#include "host/settings.h"
#include "ocr/ocr.h"
#include "platform/fd_io.h"
#include "platform/folders.h"

namespace qel::ocr {

// Returns indices into boxes, each exactly once, so a caller can reorder whatever it keeps in
// parallel with them.
std::vector<size_t> reading_order(const std::vector<OcrBox>& boxes) {
  // NaN compares false with everything, which would break the strict weak ordering std::sort
  // requires; counting it as 0 keeps the box in the answer.
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  auto centre = [&](size_t i) { return finite(boxes[i].y) + finite(boxes[i].height) / 2; };
  // A total order on the boxes' own values, so that the input order never matters.
  auto by_value = [&](size_t a, size_t b) {
    const OcrBox &p = boxes[a], &q = boxes[b];
    auto key = [&](const OcrBox& r, size_t i) {
      return std::tuple(centre(i), finite(r.x), finite(r.height), finite(r.width));
    };
    return key(p, a) < key(q, b);
  };
  std::vector<size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), by_value);
  // Rows, top to bottom: each box in order of its centre joins the last row when it is near
  // enough to that row's centre (the mean of its members' centres), else starts a new row.
  struct Row {
    // Sums rather than means, so adding a member is two additions. Both means divide by the member
    // count, so a Row must be created with its first box.
    double centre_sum = 0, height_sum = 0;
    std::vector<size_t> members;
    double centre() const { return centre_sum / double(members.size()); }
    double height() const { return height_sum / double(members.size()); }
  };
  std::vector<Row> rows;
  for (size_t i : order) {
    // A negative height would make the tolerance below negative and split even boxes with equal
    // centres.
    const double c = centre(i), h = std::max(0.0, finite(boxes[i].height));
    // Only the last row can match, because centres arrive in ascending order. The smaller height
    // sets the tolerance, so a tall heading doesn't pull in small text above or below it. With
    // heights of 20 and centres 10, 19, 28: 19 joins (9 <= 10) and moves the row's centre to 14.5,
    // then 28 is 13.5 away and starts a new row.
    if (!rows.empty() &&
        std::abs(c - rows.back().centre()) <= 0.5 * std::min(h, rows.back().height())) {
      rows.back().centre_sum += c;
      rows.back().height_sum += h;
      rows.back().members.push_back(i);
    } else {
      rows.push_back(Row{c, h, {i}});
    }
  }
  std::vector<size_t> out;
  out.reserve(boxes.size());
  for (Row& row : rows) {
    std::sort(row.members.begin(), row.members.end(), [&](size_t a, size_t b) {
      double xa = finite(boxes[a].x), xb = finite(boxes[b].x);
      return xa != xb ? xa < xb : by_value(a, b);
    });
    out.insert(out.end(), row.members.begin(), row.members.end());
  }
  return out;
}

namespace {

// Judged by the header alone: the decoders would first allocate the whole picture.
Result<std::vector<uint8_t>> within_pixel_bound(std::vector<uint8_t> bytes) {
  // Bytes from which no size can be read are not refused here; they are returned as they came.
  if (auto size = picture_size(bytes.data(), bytes.size())) {
    // Widened before multiplying: in 32 bits 65536x65536 would wrap to 0 and pass. A picture of
    // exactly the bound is accepted.
    if (uint64_t(size->width) * size->height > kMaxImagePixels) {
      return error("bad_params: the image is " + std::to_string(size->width) + "x" +
                   std::to_string(size->height) + " pixels; text recognition reads at most " +
                   std::to_string(kMaxImagePixels / 1'000'000) +
                   " megapixels (pass a smaller picture or a part of it)");
    }
  }
  return bytes;
}

}  // namespace

Result<std::vector<uint8_t>> read_image_input(const Json& params) {
  // A string 'content' settles the source: if its base64 is bad the call fails and 'path' is not
  // tried. A 'content' of another type is ignored.
  if (const Json* c = param(params, "content"); c && c->is_string()) {
    auto bytes = base64_decode(c->get_ref<const std::string&>());
    if (!bytes) return error("bad_params: base64 decode failed: " + bytes.error());
    return within_pixel_bound(std::move(bytes).value());
  }
  if (const Json* p = param(params, "path"); p && p->is_string()) {
    const std::string& path = p->get_ref<const std::string&>();
    // A FIFO or a device (/dev/zero) is no image; a file above the bound is none a screen holds.
    std::string bytes;
    if (auto failed = platform::read_regular_file(path, bytes, kMaxImageFileBytes,
                                                  platform::Oversize::kRefuse)) {
      return error("read_failed: " + path + ": " + platform::read_failure_text(*failed));
    }
    return within_pixel_bound(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  return error("bad_params: pass image bytes as 'content' (base64) or a 'path'");
}

std::filesystem::path ocr_models_dir() {
  // Set but empty still counts as set and gives an empty path; install_models then creates no
  // folder and writes relative to the working directory.
  if (const char* v = std::getenv("QELVANE_OCR_MODELS")) return std::filesystem::path(v);
  auto folders = platform::known_folders();
  std::filesystem::path base = folders.roaming_app_data ? *folders.roaming_app_data : folders.temp;
  return base / "qelvane" / "ocr-models";
}

std::vector<std::filesystem::path> shared_ocr_models_dirs() {
  return {"/usr/local/share/qelvane/ocr-models", "/usr/share/qelvane/ocr-models"};
}

std::filesystem::path ocr_models_load_dir() {
  std::filesystem::path own = ocr_models_dir();
  // An explicit folder is final, even when it holds no models.
  if (std::getenv("QELVANE_OCR_MODELS")) return own;
  // Both files must be in the same folder, so a detection model is never paired with a recognition
  // model from elsewhere. The error_code overloads make a folder that can't be examined count as
  // incomplete instead of throwing.
  auto complete = [](const std::filesystem::path& d) {
    std::error_code ec;
    return std::filesystem::exists(d / kDetectionModelFile, ec) &&
           std::filesystem::exists(d / kRecognitionModelFile, ec);
  };
  if (complete(own)) return own;
  for (const auto& d : shared_ocr_models_dirs())
    if (complete(d)) return d;
  // With no complete pair anywhere the user's own folder is still returned, so a result does not
  // prove that the models exist.
  return own;
}

namespace {
// JSON has no form for NaN or infinity, so null stands for them.
Json box_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
}  // namespace

Json ocr_result_json(const std::vector<OcrLine>& lines) {
  Json out_lines = Json::array();
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const OcrLine& line = lines[i];
    Json words = Json::array();
    for (const OcrWord& w : line.words) {
      words.push_back(Json{{"text", w.text},
                           {"rect", Json{{"x", box_number(w.rect.x)},
                                         {"y", box_number(w.rect.y)},
                                         {"width", box_number(w.rect.width)},
                                         {"height", box_number(w.rect.height)}}}});
    }
    out_lines.push_back(Json{{"text", line.text}, {"words", std::move(words)}});
    // Tests the index, not whether text is empty, so empty lines keep their place: "A B", "", "C"
    // gives "A B\n\nC".
    if (i) text += '\n';
    text += line.text;
  }
  return Json{{"lines", std::move(out_lines)}, {"text", std::move(text)}};
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // Moves i past at least one byte even when the sequence is ill-formed, so the loop ends; c is
    // then negative and becomes U+FFFD.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : char32_t(c));
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // The append macro below checks nothing, so surrogates and values beyond Unicode must be
    // replaced first. This also keeps the length within the four bytes of buf.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, UChar32(c));
    out.append(reinterpret_cast<const char*>(buf), size_t(len));
  }
  return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

bool is_letter_or_number(char32_t c) {
  // The general categories below add what is not alphabetic, such as digits, superscript two or
  // one half.
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Strips signs from both ends and leaves inner ones: "(report.pdf)," gives "report.pdf". The
// result is a view into the caller's characters and must not outlive them.
std::u32string_view without_outer_signs(std::u32string_view word) {
  size_t first = 0, last = word.size();
  while (first < last && !is_letter_or_number(word[first])) ++first;
  // A word made only of signs is returned whole, not emptied. Past this point word[first] is a
  // letter or number, which stops the backward loop without a bounds check. That loop also stops
  // at a combining mark, since it may belong to the letter before it, as in a decomposed accent.
  if (first == last) return word;
  auto is_mark = [](char32_t c) {
    int8_t t = u_charType(UChar32(c));
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
  };
  while (!is_letter_or_number(word[last - 1]) && !is_mark(word[last - 1])) --last;
  return word.substr(first, last - first);
}

std::u32string plain_typography(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // The one replacement that changes the length; after it, positions in the result no longer
    // match those in s. The fullwidth range further down is shifted by a constant: U+FF21 - 0xFEE0
    // = U+0041, "A".
    if (c == U'\u2026')
      out += U"...";
    else if (c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B' || c == U'\u2032')
      out += U'\'';
    else if (c == U'\u201C' || c == U'\u201D' || c == U'\u201E' || c == U'\u201F' || c == U'\u2033')
      out += U'"';
    else if ((c >= U'\u2010' && c <= U'\u2015') || c == U'\u2212' || c == U'\uFE63')
      out += U'-';
    // A fullwidth star or question mark stays itself: as ASCII it would be a wildcard.
    else if (c >= U'\uFF01' && c <= U'\uFF5E' && c != U'\uFF0A' && c != U'\uFF1F')
      out += char32_t(c - 0xFEE0);
    else if (c == U'\u3002' || c == U'\uFF61')
      out += U'.';
    else if (c == U'\u3001' || c == U'\uFF64')
      out += U',';
    else if (c == U'\u00A0' || c == U'\u202F' || c == U'\u3000')
      out += U' ';
    else
      out += c;
  }
  return out;
}

// Lowercasing a whole string looks at neighbours: a capital sigma ending a Greek word becomes the
// final form U+03C2. With per_character each code point is converted alone, so sigma gives U+03C3
// wherever it stands. One character may still become several in either mode, as U+0130 becomes "i"
// and U+0307.
std::u32string full_lower(std::u32string_view s, bool per_character) {
  auto lower_utf16 = [](const std::u16string& in) {
    // Leaves room for characters that grow; the extra 4 keeps the buffer non-empty for empty
    // input.
    std::u16string out(in.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t len =
        u_strToLower(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                     reinterpret_cast<const UChar*>(in.data()), int32_t(in.size()), "", &status);
    // A result too long for the buffer is a failure too; the text then comes back with its case
    // unchanged.
    if (U_FAILURE(status)) return in;
    out.resize(size_t(len));
    return out;
  };
  auto to16 = [](std::u32string_view v) {
    std::u16string o;
    for (char32_t c : v) {
      if (c >= 0x10000) {
        // U+10400 leaves 0x400 after the subtraction: the upper bits give 0xD801, the lower ten
        // 0xDC00.
        o.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
        o.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        o.push_back(char16_t(c));
      }
    }
    return o;
  };
  auto to32 = [](const std::u16string& v) {
    std::u32string o;
    for (size_t i = 0; i < v.size(); ++i) {
      char32_t c = v[i];
      // Only a high surrogate directly followed by a low one is joined: 0xD801 0xDC28 gives
      // U+10428. An unpaired one is copied as it is.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < v.size() && v[i + 1] >= 0xDC00 &&
          v[i + 1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (v[i + 1] - 0xDC00);
        ++i;
      }
      o.push_back(c);
    }
    return o;
  };
  if (!per_character) return to32(lower_utf16(to16(s)));
  std::u32string out;
  for (char32_t c : s) out += to32(lower_utf16(to16(std::u32string_view(&c, 1))));
  return out;
}

}  // namespace qel::ocr
