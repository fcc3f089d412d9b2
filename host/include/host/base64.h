// Base64 with the standard alphabet and "=" padding, as files, pictures and peers carry bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qel {

std::string base64_encode(const uint8_t* data, size_t len);
inline std::string base64_encode(const std::vector<uint8_t>& b) {
  return base64_encode(b.data(), b.size());
}
inline std::string base64_encode(std::string_view b) {
  return base64_encode(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}
// Strict: canonical form only (no white space, padding required, no stray bits). Error texts
// like "invalid byte 0x2a at offset 5", "invalid length 7", "invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace qel
