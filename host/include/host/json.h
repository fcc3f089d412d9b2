// JSON as the host speaks it: numbers keep their parsed form (unsigned, signed, float), objects
// keep their keys in ascending byte order, and text is written with those keys sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qel {

using Json = nlohmann::json;

// Compact text (indent < 0) or indented by `indent` blanks. Invalid UTF-8 in strings is replaced,
// never thrown.
std::string json_text(const Json& v, int indent = -1);

// One JSON value; only JSON white space may follow it. Objects and arrays nested deeper than
// max_depth are refused. The error text is the parser's message (with line and column).
Result<Json> parse_json(std::string_view text, int max_depth = 512);

// True for the integer forms (unsigned or signed), false for floats and every other kind.
inline bool is_json_integer(const Json& v) { return v.is_number_integer(); }

// A JSON integer of 0 or more as written (no fraction, no exponent: the parser keeps those as
// floats); nothing for a null pointer, a negative integer or any other kind.
std::optional<uint64_t> json_non_negative_integer(const Json* v);

}  // namespace qel
