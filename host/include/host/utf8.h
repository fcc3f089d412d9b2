// Strict UTF-8: what files, settings and peers must hold before their text is taken as text.
#pragma once

#include <string_view>

namespace qel {

// True when `s` is well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view s);

}  // namespace qel
