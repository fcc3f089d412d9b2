// Strict UTF-8: what files, settings and peers must hold before their text is taken as text.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

// The length of the UTF-8 sequence that `lead` starts (1 to 4), or 0 for a byte that starts none
// (a continuation byte, or 0xF8 and above).
constexpr size_t utf8_lead_length(unsigned char lead) {
  return lead < 0x80             ? 1
         : (lead & 0xE0) == 0xC0 ? 2
         : (lead & 0xF0) == 0xE0 ? 3
         : (lead & 0xF8) == 0xF0 ? 4
                                 : 0;
}

// True when `s` is well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view s);

}  // namespace qel
