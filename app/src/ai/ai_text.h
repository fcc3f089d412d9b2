// Text helpers of the AI client: ASCII lower case, and a UTF-8 text cut to a number of code
// points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

std::string lower_ascii(std::string_view s);
// Replaces invalid UTF-8 by U+FFFD and cuts after `max_chars` code points.
std::string utf8_prefix(std::string_view s, size_t max_chars);

}  // namespace qel
