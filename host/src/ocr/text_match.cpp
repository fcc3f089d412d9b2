// Matching a text pattern against an OCR result: wildcards, word and line modes.
#include <algorithm>
#include <cmath>

#include "host/params.h"
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

// Clamps instead of wrapping. Signed addition overflows only when both operands have the same
// sign, so the sign of b picks the bound: INT64_MAX + 1 stays INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t as_int(const Json* v) {
  if (!v || !v->is_number()) return 0;
  return json_to_i64_round(*v);
}

Json integer_rect(int64_t x, int64_t y, int64_t w, int64_t h, int64_t ox, int64_t oy) {
  return Json{
      {"x", saturating_add(x, ox)}, {"y", saturating_add(y, oy)}, {"width", w}, {"height", h}};
}

// A rect that is not an object becomes an empty box at the offset itself: with ox 1920 and oy 100
// it gives x 1920, y 100, width 0, height 0. The offset moves only the position, never the size.
Json integer_rect_of(const Json& rect, int64_t ox, int64_t oy) {
  if (!rect.is_object()) return integer_rect(0, 0, 0, 0, ox, oy);
  return integer_rect(as_int(param(rect, "x")), as_int(param(rect, "y")),
                      as_int(param(rect, "width")), as_int(param(rect, "height")), ox, oy);
}

// Keeps the fraction, unlike as_int, so line mode can join boxes first and round only the result.
double number_or_zero(const Json& rect, const char* key) {
  const Json* v = rect.is_object() ? param(rect, key) : nullptr;
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Counts the steps from blank to non-blank, so outer blanks add nothing: " Save" is one word, and
// an empty pattern has none.
size_t count_words(std::u32string_view p) {
  size_t n = 0;
  bool in_word = false;
  for (char32_t c : p) {
    bool space = is_unicode_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

// Pairs words with the line's text by position, which holds only if both counts agree. "Total
// $1,299.00 x due" has four runs, so with three words the result is empty and the caller falls
// back to the words' own text.
std::vector<std::u32string> words_as_shown(const Json& line) {
  const Json* words = line.is_object() ? param(line, "words") : nullptr;
  const Json* text = line.is_object() ? param(line, "text") : nullptr;
  if (!words || !words->is_array() || !text || !text->is_string()) return {};
  std::vector<std::u32string> runs;
  const std::u32string all = utf8_to_u32(text->get<std::string>());
  for (size_t i = 0; i < all.size();) {
    if (all[i] == U' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < all.size() && all[j] != U' ') ++j;
    runs.push_back(all.substr(i, j - i));
    i = j;
  }
  if (runs.size() != words->size()) return {};
  return runs;
}

// Matches the whole text, not a part of it. Only the latest star is remembered for a retry, since
// giving an earlier one more text could not help where the latest fails.
bool wildcard_match(std::u32string_view p, std::u32string_view t) {
  size_t pi = 0, ti = 0;
  bool star = false;
  size_t star_p = 0, star_t = 0;
  while (ti < t.size()) {
    // Tested before the literal comparison, or a star in the text would use up the pattern's star
    // as a plain character and "*" would fail on "*star".
    if (pi < p.size() && p[pi] == U'*') {
      star = true;
      star_p = pi + 1;
      star_t = ti;
      ++pi;
      continue;
    }
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    // Lets the star take one more character and replays the pattern after it. In "a*b*c" on
    // "aXbYc" the first star takes X this way.
    if (star) {
      ++star_t;
      pi = star_p;
      ti = star_t;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

Json match_ocr_text(const Json& result, const std::string& pattern, bool case_sensitive, int64_t ox,
                    int64_t oy) {
  std::u32string pat = utf8_to_u32(pattern);
  size_t words_in_pattern = count_words(pat);
  // What the screen shows alike compares alike: an engine reads an ellipsis as three points and
  // a curly quote as a straight one (or the other way round), as a user may type either.
  auto fold = [&](const std::u32string& s) {
    std::u32string plain = plain_typography(s);
    return case_sensitive ? plain : full_lower(plain, true);
  };
  pat = fold(pat);
  std::vector<Json> matches;
  const Json* lines = param(result, "lines");
  if (lines && lines->is_array()) {
    if (words_in_pattern <= 1) {
      for (const Json& line : *lines) {
        const Json* words = line.is_object() ? param(line, "words") : nullptr;
        if (!words || !words->is_array()) continue;
        const std::vector<std::u32string> runs = words_as_shown(line);
        size_t index = 0;
        for (const Json& word : *words) {
          const Json* t = param(word, "text");
          std::string text = t && t->is_string() ? t->get<std::string>() : "";
          // A pattern names a word with or without the signs that touch it.
          const std::u32string read = utf8_to_u32(text);
          // Also covers the case where the runs did not pair up: runs is then empty and each word
          // stands for itself.
          const std::u32string shown = index < runs.size() ? runs[index] : read;
          ++index;
          const std::u32string_view core = without_outer_signs(shown);
          // A word that ends a sentence or a clause: the pattern may leave out the stop ("(42)"
          // of "(42).").
          std::u32string_view unstopped = shown;
          while (!unstopped.empty() &&
                 std::u32string_view(U".,;:!?").find(unstopped.back()) != std::u32string_view::npos)
            unstopped.remove_suffix(1);
          auto fits = [&](std::u32string_view form) {
            return wildcard_match(pat, fold(std::u32string(form)));
          };
          // The word is dropped only if no form fits. For 42 shown as "(42)." the forms are
          // "(42).", "42" and "(42)". Equal sizes mean nothing was stripped, so that form needs no
          // second try. The empty check keeps an empty pattern from matching a word made of stops
          // alone.
          if (!fits(shown) && !fits(read) && (core.size() == shown.size() || !fits(core)) &&
              (unstopped.size() == shown.size() || unstopped.empty() || !fits(unstopped)))
            continue;
          const Json* rect = word.is_object() ? param(word, "rect") : nullptr;
          // Reports the engine's own text, not the form that matched, and keeps a word without a
          // rect as a match with a null one.
          matches.push_back(Json{{"text", text},
                                 {"rect", rect ? integer_rect_of(*rect, ox, oy) : Json(nullptr)}});
        }
      }
    } else {
      // The added stars let the pattern match anywhere in the line, even inside words, while
      // blanks between its words must match exactly.
      std::u32string line_pat = U"*" + pat + U"*";
      for (const Json& line : *lines) {
        if (!line.is_object()) continue;
        const Json* t = param(line, "text");
        std::string text = t && t->is_string() ? t->get<std::string>() : "";
        if (!wildcard_match(line_pat, fold(utf8_to_u32(text)))) continue;
        const Json* words = param(line, "words");
        if (!words || !words->is_array()) continue;
        // Inverted bounds let the first rect set all four edges. The box spans every word of the
        // line that has a rect, not just the matched ones.
        double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
        bool any = false;
        for (const Json& word : *words) {
          const Json* rect = word.is_object() ? param(word, "rect") : nullptr;
          if (!rect) continue;
          any = true;
          double x = number_or_zero(*rect, "x"), y = number_or_zero(*rect, "y");
          double w = number_or_zero(*rect, "width"), h = number_or_zero(*rect, "height");
          left = std::min(left, x);
          top = std::min(top, y);
          right = std::max(right, x + w);
          bottom = std::max(bottom, y + h);
        }
        // Unlike word mode, a line with no rect at all is left out.
        if (!any) continue;
        // Sums of huge coordinates can reach infinity, so such values become 0 before they are
        // rounded to integers.
        auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
        Json rect{{"x", finite(left)},
                  {"y", finite(top)},
                  {"width", finite(right - left)},
                  {"height", finite(bottom - top)}};
        matches.push_back(Json{{"text", text}, {"rect", integer_rect_of(rect, ox, oy)}});
      }
    }
  }
  // Orders by y, then x, with null rects last. Two nulls compare as equal, which the sort's
  // ordering rule needs, and ties keep the order of the result.
  std::stable_sort(matches.begin(), matches.end(), [](const Json& a, const Json& b) {
    const Json& ra = a["rect"];
    const Json& rb = b["rect"];
    if (ra.is_null() || rb.is_null()) return !ra.is_null() && rb.is_null();
    auto ka = std::pair(ra["y"].get<int64_t>(), ra["x"].get<int64_t>());
    auto kb = std::pair(rb["y"].get<int64_t>(), rb["x"].get<int64_t>());
    return ka < kb;
  });
  // Starts as an array so that no matches gives an empty list, not null.
  Json out = Json::array();
  for (auto& m : matches) out.push_back(std::move(m));
  return out;
}

}  // namespace qel::ocr
