/*
 * Lowers ASCII letters, leaving other bytes alone, and cuts UTF-8 text by code points while
 * replacing malformed bytes.
 */
#include "ai/ai_text.h"
#include "host/utf8.h"

#include <cstdint>

namespace qel {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utf8_prefix(std::string_view s, size_t max_chars) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < max_chars) {
    unsigned char c = s[i];
    size_t n = utf8_lead_length(c);
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = 0;
    if (ok && n > 1) {
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below
      // 0x800.
      if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
                 cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
        ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a cut-off E2 82 gives two marks, each counted against
      // max_chars.
      ++i;
    }
    ++chars;
  }
  return out;
}

}  // namespace qel
