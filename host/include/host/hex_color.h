// Colours written as "rrggbb" or "#rrggbb", hex digits of either case. Callers pack the bytes in
// the order they need and word their own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace qel {

struct HexColor {
  uint8_t r = 0, g = 0, b = 0;
  uint32_t rrggbb() const { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }
  uint32_t bbggrr() const { return uint32_t(b) << 16 | uint32_t(g) << 8 | r; }
};

// Why a text is no colour: not six characters once a leading '#' is dropped, or one of the six
// no hex digit.
enum class HexColorFault { kLength, kDigit };

// `text` without its one leading '#'.
std::string_view hex_color_digits(std::string_view text);

// The colour, or nothing with the reason in `fault` (when given).
std::optional<HexColor> parse_hex_color(std::string_view text, HexColorFault* fault = nullptr);

// The colour of a method's "color" text, `shown` in the error of a wrong length. Errors:
// "bad_params: color '<shown>' is not rrggbb", "bad_params: color is not hex".
Result<HexColor> hex_color_param(std::string_view text, std::string_view shown);

}  // namespace qel
