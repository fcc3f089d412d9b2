// Parameter readers shared by the host methods. Params that are not an object read as an object
// without keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_result.h"
#include "platform/rect.h"

namespace qel {

// Rect (platform/rect.h): physical screen pixels unless a caller says otherwise; width and height
// are always > 0.

Json rect_json(const Rect& r);

// Conversions of the three number forms to signed 64 bits: unsigned above INT64_MAX clamps; floats
// round half away from zero (round) or truncate toward zero (truncate), then clamp. NaN gives 0.
int64_t json_to_i64_round(const Json& number);
int64_t json_to_i64_truncate(const Json& number);
// Clamping float-to-integer conversion without undefined behaviour.
int64_t clamp_double_to_i64(double v);

// An optional rectangle under `key`; every problem gives nullopt.
std::optional<Rect> read_rect_param(const Json& params, std::string_view key);

// "bad_params: missing or non-numeric '<key>'" unless `key` holds a number.
Result<int64_t> read_number_param(const Json& params, std::string_view key);

// "Missing string param '<key>'" unless `key` holds a string.
Result<std::string> read_string_param(const Json& params, std::string_view key);

// "<key> refused: it holds a NUL character" for the first of `keys` whose value is a string with a
// NUL in it, else nullopt. The system reads a path, a name or an argument only up to the NUL, so
// it would act on another file or program than the one given.
std::optional<std::string> nul_refusal(const Json& params,
                                       std::initializer_list<std::string_view> keys);

Json json_string_array(const std::vector<std::string>& texts);

// The member `key` of params when params is an object that has it, else nullptr.
const Json* param(const Json& params, std::string_view key);

}  // namespace qel
