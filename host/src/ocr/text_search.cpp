// A search for text on the screen: its pattern as the finder holds it, and how near a reading's
// words come to it.
#include "ocr/text_search.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/params.h"

namespace qel::ocr {

// All or nothing: a null pointer, a non-object, or one member missing or not a number gives
// nullopt. No sign or size is checked.
std::optional<std::array<double, 4>> four_numbers(const Json* a) {
  if (!a || !a->is_object()) return std::nullopt;
  const Json *x = param(*a, "x"), *y = param(*a, "y"), *w = param(*a, "width"),
             *h = param(*a, "height");
  if (x && y && w && h && x->is_number() && y->is_number() && w->is_number() && h->is_number())
    return std::array<double, 4>{x->get<double>(), y->get<double>(), w->get<double>(),
                                 h->get<double>()};
  return std::nullopt;
}

std::u32string letters_and_digits(std::string_view text) {
  std::u32string out;
  for (char32_t c : full_lower(utf8_to_u32(text), false)) {
    if (is_unicode_space(c)) continue;
    // Upper case needs no test, as the text is already lowered. Letters beyond ASCII pass, so a
    // text of signs alone comes out empty.
    if (c < 0x80 && !((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))) continue;
    if ((c >= 0x2010 && c <= 0x205E) || c == 0xAB || c == 0xBB || c == 0xB4)
      continue;  // dashes, quotes
    out.push_back(c);
  }
  return out;
}

size_t edits_to_contain(const std::u32string& needle, const std::u32string& hay) {
  // Row zero is all zeros, so skipping the start of `hay` costs nothing; the minimum over the last
  // row frees its end too. "cat" in "xcut" gives 1; an empty `hay` gives the needle's length.
  std::vector<size_t> prev(hay.size() + 1, 0), cur(hay.size() + 1);
  for (size_t i = 1; i <= needle.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hay.size(); ++j)
      cur[j] = std::min(
          {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (needle[i - 1] == hay[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}

// Without a deadline this is never true; the exact instant counts as passed.
bool passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace qel::ocr
