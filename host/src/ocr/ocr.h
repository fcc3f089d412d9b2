// Text recognition inside the host: image input, the result record, the system engine
// (Tesseract), the local engine (OpenCV DNN with two ONNX models) and the text finder.
// Boxes are pixels of the recognised image (origin top-left, y downwards) unless a name says
// screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_result.h"
#include "host/image.h"

namespace qel {
class ScreenCapture;
namespace platform {
enum class CaptureMode : uint8_t;
}
}  // namespace qel

namespace qel::ocr {

// When a reading must be done: a reading still going then stops and answers what it has read.
// None: the reading runs to its end.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// --- image input and model folder ---

// The largest image file `path` may name: a screen's picture is far smaller, and a device or a
// runaway file must not fill the memory.
inline constexpr size_t kMaxImageFileBytes = size_t(256) << 20;
// The most pixels a picture given to text recognition may have: an 8K screen (33 megapixels) and
// more fit; a reading needs some twenty bytes a pixel, so a 100-megapixel picture (a few hundred
// kilobytes of PNG) would take gigabytes.
inline constexpr uint64_t kMaxImagePixels = 36'000'000;
// The bytes of an image file from `content` (base64) or `path` (a regular file only). A PNG or BMP
// whose header declares more than kMaxImagePixels is refused before anything decodes it.
Result<std::vector<uint8_t>> read_image_input(const Json& params);

// $QELVANE_OCR_MODELS whenever it is set (also when empty), else
// <roaming app data>/qelvane/ocr-models (temp folder when that is unknown). Resolved per call.
std::filesystem::path ocr_models_dir();
// Folders shared by every user of the machine, looked in when ocr_models_dir() lacks the models
// and QELVANE_OCR_MODELS is not set: /usr/local/share/qelvane/ocr-models,
// /usr/share/qelvane/ocr-models.
std::vector<std::filesystem::path> shared_ocr_models_dirs();
// The folder the local engine loads from: ocr_models_dir() when it holds both files (or when
// QELVANE_OCR_MODELS is set), else the first shared folder that does, else ocr_models_dir().
std::filesystem::path ocr_models_load_dir();

inline constexpr const char* kDetectionModelFile = "text-detection.onnx";
inline constexpr const char* kRecognitionModelFile = "text-recognition.onnx";

// --- result record ---

struct OcrBox {
  double x = 0, y = 0, width = 0, height = 0;
};
struct OcrWord {
  std::string text;
  OcrBox rect;
};
struct OcrLine {
  std::string text;
  std::vector<OcrWord> words;
};

// The order in which a reader takes boxes (of lines, or of words on one page): rows first, top to
// bottom, then left to right within a row. A box joins the row above when its centre lies within
// half a height (the smaller of the box's and the row's) of the row's centre. Answers indices
// into `boxes`; the same boxes in any order give the same sequence of boxes.
std::vector<size_t> reading_order(const std::vector<OcrBox>& boxes);

// {lines: [{text, words: [{rect, text}]}], text}; box values as floats, null when not finite.
Json ocr_result_json(const std::vector<OcrLine>& lines);

// --- system engine ---

// `language` (a string) picks the engine, else the profile languages from the locale variables.
HostResult system_ocr(const Json& params, const std::vector<uint8_t>& bytes,
                      const Deadline& deadline = std::nullopt);
// The same for an image already decoded (the text finder's capture).
HostResult system_ocr(const Json& params, const RgbImage& image,
                      const Deadline& deadline = std::nullopt);
// Drops the kept readings of unchanged text rows (benchmarks time first readings with it).
void forget_system_ocr_readings();
// The system engine's idle engines (one per worker of a reading, 10-15 MB each) give their memory
// to the largest buffers of the local engine's reading: set aside, they are freed; restored, they
// are built again on threads of their own (150-500 ms each) while the reading goes on, and a
// reading of the system engine that wants one meanwhile waits for the first ready. Awaited, the
// builds have ended; awaited until a deadline, those still running then go on.
void set_aside_system_engines();
void restore_system_engines();
// Engines set aside and not yet being built again.
size_t system_engines_aside();
void await_system_engines(const Deadline& until = std::nullopt);
// Engines idle now, and engines set up since the start, for tests.
size_t system_engines_idle();
size_t system_engines_built();
// Tags of the installed recognizer languages, in tessdata order (sorted by file name).
Result<std::vector<std::string>> system_ocr_languages();
// "eng" → "en-US"; a code without a row answers itself.
std::string tag_for_tessdata(std::string_view code);
// The installed tessdata code for a tag, by whole tag, then by primary language subtag.
std::optional<std::string> tessdata_for_tag(std::string_view tag,
                                            const std::vector<std::string>& installed);
// The language tags of the user's locale variables (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), in
// order of preference, "en-US" last.
std::vector<std::string> profile_language_tags();

// A box of the straightened-text frame back into image pixels: turned by `angle_deg` clockwise
// about the image centre (W / 2, H / 2); the axis-aligned hull of the turned corners.
OcrBox rotate_word_rect(const OcrBox& box, double image_w, double image_h, double angle_deg);

// --- local engine ---

// With a deadline too close to load the models first (they are loaded once per process), the
// answer has no lines.
HostResult local_ocr_image(const Json& params, const Deadline& deadline = std::nullopt);
// Whether a line the detector found (its box in image pixels) is to be recognised.
using LineFilter = std::function<bool(const OcrBox& line)>;
// The same for an image already decoded (the text finder's capture and its word crops). With
// `wanted`, the lines it refuses are not recognised (their time goes to no answer), and the
// reading is not kept for unchanged pictures, as it is not the whole picture's.
HostResult local_ocr_pixels(const RgbImage& image, const Deadline& deadline = std::nullopt,
                            const LineFilter& wanted = {});
// Drops the kept lines of unchanged tiles (benchmarks time first readings with it).
void forget_local_ocr_readings();

struct Tile {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Tile&) const = default;
};
// One tile for images up to 1024 px a side, else overlapping tiles in reading order.
std::vector<Tile> plan_tiles(uint32_t width, uint32_t height);
// Whether the tile (image pixels) is one flat colour: no pixel differs from its right or lower
// neighbour by more than a faint step (a gradient's steps are not ink). Such a tile holds no text.
bool flat_tile(const RgbImage& image, const Tile& tile);
// The lines of all tiles: duplicates from the overlaps dropped, then in reading order.
std::vector<OcrLine> merge_tile_lines(std::vector<OcrLine> lines);

// One recognised character of a line: its code point (U+0020 between words) and its box in
// pixels of the image handed to the run.
struct RecognizedChar {
  char32_t cp = 0;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// A line's text and words from its characters; nullopt when the text is blank.
std::optional<OcrLine> assemble_line(const std::vector<RecognizedChar>& chars, double origin_x,
                                     double origin_y);

// --- handler pieces ---

// The engine choice of `ocr_image` and the chosen engine's answer.
HostResult ocr_image_op(const Json& params, const Deadline& deadline = std::nullopt);
// The same engine choice for pixels in hand: what ocr_image_op answers for their lossless PNG in
// `content`, without encoding and decoding it (`content` and `path` of the params are not read).
HostResult ocr_pixels_op(const Json& params, const RgbImage& image,
                         const Deadline& deadline = std::nullopt);
// The same, where the local engine reads only the lines `wanted` accepts (see local_ocr_pixels).
HostResult ocr_pixels_op(const Json& params, const RgbImage& image, const Deadline& deadline,
                         const LineFilter& wanted);
// Gives the memory that readings freed back to the system (the process keeps it otherwise).
void release_reading_memory();
// Writes both model files (each under a temporary name, then renamed) into ocr_models_dir().
HostResult install_models(const Json& params);
// A text wait's time limit when the request gives no `timeoutMs`.
constexpr uint64_t kTextWaitDefaultTimeoutMs = 10000;
// The screen is read through `capture` in `mode`, also where the reading runs on the finder's own
// thread; `capture` outlives every reading started for the call. `arrived`: when the request came,
// if earlier than the call (its time limit runs from then).
HostResult find_text_on_screen(
    const Json& params, ScreenCapture& capture, platform::CaptureMode mode,
    std::optional<std::chrono::steady_clock::time_point> arrived = std::nullopt);
// Drops the text finder's kept second readings of unchanged regions (benchmarks time first
// readings with it).
void forget_text_find_readings();

// Whole-text wildcard match over code points: "*" any run, "?" one code point.
bool wildcard_match(std::u32string_view pattern, std::u32string_view text);
// Each word of a line as the line shows it, with the signs and stops that touch it: the line
// text's runs between blanks, when there is one for each word (the local engine's word holds only
// what lies between its first and last letter or number); else nothing.
std::vector<std::u32string> words_as_shown(const Json& line);
// The matches of a pattern in one OCR result, rects made integer and moved by (ox, oy).
Json match_ocr_text(const Json& result, const std::string& pattern, bool case_sensitive, int64_t ox,
                    int64_t oy);

// --- Unicode helpers ---
std::u32string utf8_to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string u32_to_utf8(std::u32string_view s);
bool is_unicode_space(char32_t c);     // White_Space
bool is_letter_or_number(char32_t c);  // Alphabetic, or a number (Nd, Nl, No)
// The word without the signs and stops before its first and after its last letter or number (the
// combining marks of its last letter stay), or the whole word when it has no letter or number.
std::u32string_view without_outer_signs(std::u32string_view word);
std::u32string full_lower(std::u32string_view s, bool per_character);
// The text with the forms that a screen shows alike written one way: an ellipsis as three points,
// curly quotes and primes as straight ones, dashes and the minus sign as a hyphen, fullwidth
// forms and ideographic stops as their ASCII letters and signs, no-break spaces as spaces.
std::u32string plain_typography(std::u32string_view s);

}  // namespace qel::ocr
