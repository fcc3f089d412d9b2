/*
 * Turns JSON parameters into checked C++ values, and a few values back into JSON. The readers look
 * their key up through param, so a missing key and parameters that are no object end in the same
 * refusal. Numbers then pass through integer_form or clamp_double_to_i64, which hold values beyond
 * 64 bits at the limits. read_rect_param reports a bad value as an empty optional, while the
 * number and string readers return an error text naming the key.
 */
#include "host/params.h"

#include <cmath>
#include <limits>

namespace qel {

// The pointer leads into params, so it is valid only while params lives unchanged. A key holding
// JSON null gives a non-null pointer, and the callers must still check the kind.
const Json* param(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

Json rect_json(const Rect& r) {
  return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

int64_t clamp_double_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double two63 = 9223372036854775808.0;
  if (v >= two63) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself fits in an int64_t.
  if (v < -two63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

namespace {

int64_t integer_form(const Json& n) {
  // Unsigned values above INT64_MAX are caught here, as a plain conversion would turn them
  // negative.
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  return n.get<int64_t>();
}

}  // namespace

int64_t json_to_i64_round(const Json& n) {
  if (n.is_number_float()) return clamp_double_to_i64(std::round(n.get<double>()));
  return integer_form(n);
}

int64_t json_to_i64_truncate(const Json& n) {
  if (n.is_number_float()) return clamp_double_to_i64(std::trunc(n.get<double>()));
  return integer_form(n);
}

std::optional<Rect> read_rect_param(const Json& params, std::string_view key) {
  const Json* area = param(params, key);
  if (area == nullptr || !area->is_object() || area->empty()) return std::nullopt;
  int32_t v[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = area->find(names[i]);
    if (it == area->end() || !it->is_number()) return std::nullopt;
    // Keep the low 32 bits (two's complement), as the wire format always has.
    v[i] =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(json_to_i64_round(*it))));
  }
  // Checked after the cut to 32 bits, so a width of 2^32, which has become 0, is refused too.
  if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return Rect{v[0], v[1], v[2], v[3]};
}

Result<int64_t> read_number_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  if (v == nullptr || !v->is_number()) {
    return error("bad_params: missing or non-numeric '" + std::string(key) + "'");
  }
  // Truncates, whereas read_rect_param rounds: 3.9 gives 3 here but 4 there.
  return json_to_i64_truncate(*v);
}

Result<std::string> read_string_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  if (v == nullptr || !v->is_string()) {
    return error("Missing string param '" + std::string(key) + "'");
  }
  return v->get<std::string>();
}

Json json_string_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

std::optional<std::string> nul_refusal(const Json& params,
                                       std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = param(params, key);
    // A std::string keeps its length, so find sees a NUL in the middle of the text. Missing keys
    // and other kinds pass, and the first offending key is the one named.
    if (v && v->is_string() && v->get_ref<const std::string&>().find('\0') != std::string::npos) {
      return std::string(key) + " refused: it holds a NUL character";
    }
  }
  return std::nullopt;
}

}  // namespace qel
