/*
 * Turns color text such as "#e11d48" or "e11d48" into three channel bytes. Parsing drops at most
 * one leading hash, then checks the length before the digits, and hex_color_param turns the fault
 * found into an error text.
 */
#include "host/hex_color.h"

#include <string>

namespace qel {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view hex_color_digits(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  return text;
}

std::optional<HexColor> parse_hex_color(std::string_view text, HexColorFault* fault) {
  const std::string_view hex = hex_color_digits(text);
  if (hex.size() != 6) {
    if (fault) *fault = HexColorFault::kLength;
    return std::nullopt;
  }
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      if (fault) *fault = HexColorFault::kDigit;
      return std::nullopt;
    }
    // The first digit is the high half of the byte: "e1" gives 14 * 16 + 1 = 225.
    bytes[i] = uint8_t(hi * 16 + lo);
  }
  return HexColor{bytes[0], bytes[1], bytes[2]};
}

// `shown` is what the length error quotes, so a caller can display something other than the text
// that was parsed.
Result<HexColor> hex_color_param(std::string_view text, std::string_view shown) {
  HexColorFault fault{};
  if (auto color = parse_hex_color(text, &fault)) return *color;
  if (fault == HexColorFault::kLength) {
    return error("bad_params: color '" + std::string(shown) + "' is not rrggbb");
  }
  return error("bad_params: color is not hex");
}

}  // namespace qel
