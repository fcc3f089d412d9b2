// The words that the program's own windows show of a search (its pattern typed into a field, the
// macro's text), left out of the screen's readings.
#include "ocr/echo_filter.h"

#include <algorithm>
#include <cmath>

#include "host/params.h"
#include "platform/own_window.h"

namespace qel::ocr {

void drop_own_echoes(Json& result, const Search& search, int64_t ox, int64_t oy) {
  if (!search.own_window || search.own_echoes.empty()) return;
  // A pattern without letters or digits ('*') is not told apart from the rest of the echo: the
  // echo would be its framing alone ("text"), which ordinary lines of the window hold too.
  const size_t pattern_letters = letters_and_digits(search.pattern).size();
  if (pattern_letters == 0) return;
  Json* lines = result.is_object() && result.contains("lines") ? &result["lines"] : nullptr;
  if (!lines || !lines->is_array()) return;
  const auto& [wx, wy, ww, wh] = *search.own_window;
  Json kept = Json::array();
  for (Json& line : *lines) {
    bool echo = false;
    const Json* words = line.is_object() ? param(line, "words") : nullptr;
    const Json* text = line.is_object() ? param(line, "text") : nullptr;
    if (words && words->is_array() && text && text->is_string()) {
      double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
      for (const Json& w : *words) {
        auto r = four_numbers(w.is_object() ? param(w, "rect") : nullptr);
        if (!r) continue;
        left = std::min(left, (*r)[0]);
        top = std::min(top, (*r)[1]);
        right = std::max(right, (*r)[0] + (*r)[2]);
        bottom = std::max(bottom, (*r)[1] + (*r)[3]);
      }
      const double cx = double(ox) + (left + right) / 2, cy = double(oy) + (top + bottom) / 2;
      if (std::isfinite(cx) && std::isfinite(cy) && cx >= wx && cx < wx + ww && cy >= wy &&
          cy < wy + wh) {
        const std::u32string read = letters_and_digits(text->get_ref<const std::string&>());
        for (const auto& e : search.own_echoes) {
          // The echo's framing ("text '...'", "' (up to") must be read too: fewer edits than it
          // has letters, so that the window's own line showing the searched words is kept.
          const size_t framing = e.size() > pattern_letters ? e.size() - pattern_letters : 0;
          if (framing == 0) continue;
          if (edits_to_contain(e, read) <=
              std::min<size_t>(std::max<size_t>(1, e.size() / 6), framing - 1)) {
            echo = true;
            break;
          }
        }
      }
    }
    if (!echo) kept.push_back(std::move(line));
  }
  *lines = std::move(kept);
}

}  // namespace qel::ocr
