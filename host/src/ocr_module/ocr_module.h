// The boundary between the host and its text-recognition module (libqelvane-ocr.so beside the
// executable). The module holds the recognition engines and everything that needs Tesseract and
// OpenCV, so a process that never recognises text never loads them: a native-messaging host
// started for one message answers in a few milliseconds instead of first loading some hundred
// shared libraries.
//
// Both sides are built from the same tree by the same compiler; the table passes the engines'
// own C++ signatures. kAbi changes whenever the table does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_result.h"
#include "host/image.h"
#include "ocr/ocr.h"

namespace qel::ocr::module {

inline constexpr uint32_t kAbi = 5;
inline constexpr const char* kFileName = "libqelvane-ocr.so";
inline constexpr const char* kEntry = "qel_ocr_module_table";

struct Table {
  uint32_t abi;
  // The reading ends by the deadline when one is given (a steady_clock time).
  HostResult (*ocr_image_op)(const Json& params,
                             const std::optional<std::chrono::steady_clock::time_point>& deadline);
  HostResult (*ocr_pixels_op)(const Json& params, const vision::RgbImage& image,
                              const std::optional<std::chrono::steady_clock::time_point>& deadline);
  HostResult (*install_models)(const Json& params);
  Result<std::vector<std::string>> (*system_ocr_languages)();
  Json (*match_ocr_text)(const Json& result, const std::string& pattern, bool case_sensitive,
                         int64_t ox, int64_t oy);
  bool (*wildcard_match)(std::u32string_view pattern, std::u32string_view text);
  std::u32string (*utf8_to_u32)(std::string_view s);
  std::string (*u32_to_utf8)(std::u32string_view s);
  bool (*is_unicode_space)(char32_t c);
  std::u32string (*full_lower)(std::u32string_view s, bool per_character);
  // ocr_pixels_op where the local engine recognises only the lines `wanted` accepts.
  HostResult (*ocr_pixels_lines_op)(
      const Json& params, const vision::RgbImage& image,
      const std::optional<std::chrono::steady_clock::time_point>& deadline,
      const std::function<bool(const OcrBox& line)>& wanted);
  // Where the module's program_log lines go from then on: the loading program's program_log.
  void (*set_program_log)(void (*log)(std::string_view kind, std::string_view text));
};

using EntryFn = const Table* (*)();

// The loaded module's table (loaded on first use, once per process), or why it cannot be loaded:
// "text recognition module: dlopen: ..." and the like.
Result<const Table*> table();

}  // namespace qel::ocr::module
