/*
 * Parses text into JSON values and writes them back, turning the parser's exceptions into error
 * results. The nesting is measured by a plain scan before the parser runs, so overly deep input is
 * refused without being parsed.
 */
#include "host/json.h"

namespace qel {

std::optional<uint64_t> json_non_negative_integer(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Signed values only from here: 5 passes, -5 gives nullopt.
  const int64_t i = v->get<int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<uint64_t>(i);
}

std::string json_text(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Deepest nesting of arrays and objects, counted outside strings. Stops early past `limit`.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // May drop below zero on stray closers; the parser rejects those.
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> parse_json(std::string_view text, int max_depth) {
  if (!nesting_within(text, max_depth)) {
    return error("recursion limit exceeded (more than " + std::to_string(max_depth) +
                 " nested levels)");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return error(e.what());
  }
}

}  // namespace qel
