// The coordinate prompt and the reading of a provider's answer: a point, or JSON.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/ai_client.h"
#include "ai/ai_text.h"

namespace qel {

// The match is on a lower-cased substring, so prefixes and suffixes do not matter: "Org/QWEN3-VL"
// matches on "qwen3". An empty or unlisted name gives false, meaning pixel coordinates. The
// prompt's wording and the reading of a reply's scale share this test, so a name added here
// changes both.
bool model_uses_normalized_coords(std::string_view model) {
  std::string m = lower_ascii(model);
  return m.find("gemini") != std::string::npos || m.find("qwen3") != std::string::npos;
}

std::string coordinate_prompt(const std::string& description, const std::string& model,
                              uint32_t width, uint32_t height) {
  std::string instruction =
      model_uses_normalized_coords(model)
          ? "Reply with ONLY the x,y coordinates of that element normalized to a 0-1000 scale, "
            "where 0,0 is the top-left and 1000,1000 the bottom-right of the image, in the format "
            "x,y \xE2\x80\x94 no words, no units, no explanation."
          : "Reply with ONLY the x,y pixel coordinates of that element in the image, in the format "
            "x,y \xE2\x80\x94 no words, no units, no explanation.";
  return description + ". Analyze the provided image (" + std::to_string(width) + " x " +
         std::to_string(height) + " pixels). " + instruction;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 5 ASCII digits at the start of `s`.
std::optional<double> leading_number(std::string_view s, size_t& used) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  // A run of six or more digits is rejected whole, not cut to five. `used` is then left untouched,
  // so read it only after a success.
  if (n == 0 || n >= 6) return std::nullopt;
  double v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  used = n;
  return v;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::pair<double, double>> parse_xy_answer(std::string_view answer) {
  std::string text(answer);
  // Each "|||" becomes one space: "512|||,|||384" turns into "512 , 384", whose gaps the scans
  // below can skip.
  for (size_t p; (p = text.find("|||")) != std::string::npos;) text.replace(p, 3, " ");

  // Labelled form: "x: 1, y: 2" in any letter case.
  std::string low = lower_ascii(text);
  // Whatever breaks the label pattern, such as the minus in "x: -5, y: 3", falls through to the
  // bare form instead of failing here.
  if (size_t i = low.find('x'); i != std::string::npos) {
    ++i;
    while (i < low.size() && (low[i] == ' ' || low[i] == ':' || low[i] == '=')) ++i;
    size_t used = 0;
    if (auto x = leading_number(std::string_view(low).substr(i), used)) {
      i += used;
      while (i < low.size() && (low[i] == ',' || low[i] == ' ')) ++i;
      if (i < low.size() && low[i] == 'y') {
        ++i;
        while (i < low.size() && (low[i] == ' ' || low[i] == ':' || low[i] == '=')) ++i;
        if (auto y = leading_number(std::string_view(low).substr(i), used))
          return std::pair{*x, *y};
      }
    }
  }

  // Bare form: the first "a,b" pair of numbers.
  std::string_view t(text);
  size_t i = 0;
  while (i < t.size()) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    size_t used = 0;
    auto first = leading_number(t.substr(i), used);
    // The run is too long, so move one digit on and try again: "1234567,8" fails at 1 and at 2,
    // then yields 34567 and 8.
    if (!first) {
      ++i;
      continue;
    }
    size_t after = i + used;
    size_t j = after;
    while (j < t.size() && is_ws(t[j])) ++j;
    if (j < t.size() && t[j] == ',') {
      ++j;
      while (j < t.size() && is_ws(t[j])) ++j;
      if (auto second = leading_number(t.substr(j), used)) return std::pair{*first, *second};
    }
    // No comma with a number after it: resume behind this number. In "7 then 8,9" the 7 is dropped
    // and 8,9 is found.
    i = after;
  }
  return std::nullopt;
}

Result<Json> parse_json_answer(std::string_view answer) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(answer);
  // The json fence is tested before the plain one, which it also starts with; the other order
  // would leave the word json in front of the value.
  if (s.rfind("```json", 0) == 0) {
    s.remove_prefix(7);
  } else if (s.rfind("```", 0) == 0) {
    s.remove_prefix(3);
  }
  if (s.size() >= 3 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  s = trim(s);
  // The whole text goes first, so a value without brackets, such as 42, is accepted too.
  auto whole = parse_json(s);
  if (whole.ok()) return whole;
  // Cuts away prose around the value by taking the span from the first opening to the last closing
  // bracket of either kind. The brackets are not matched here; parse_json judges the result.
  size_t open = s.find_first_of("[{");
  size_t close = s.find_last_of("]}");
  // Without a usable span, as in "} then {", the first parse's message is reported. The order
  // check also keeps close - open + 1 from wrapping around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return error(whole.error());
  }
  return parse_json(s.substr(open, close - open + 1));
}

}  // namespace qel
