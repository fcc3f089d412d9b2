// Readings of overlay method parameters (shared by the handler and its tests).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "overlays/border.h"
#include "host/json.h"

namespace qel::border {

struct ColorThickness {
  uint32_t color = 0xFF6A00;
  int32_t thickness = 0;
};

int32_t narrow_i32(int64_t v);
// Any number; fractions rounded half away from zero; narrowed by clamping to 32 bits.
std::optional<int32_t> read_coordinate(const Json& v);
// A JSON integer of 0 or more, clamped; anything else gives the default.
uint64_t read_duration(const Json* v, uint64_t def, uint64_t lo, uint64_t hi);
// Any JSON integer, clamped; anything else gives the default.
int64_t read_level(const Json* v, int64_t def, int64_t lo, int64_t hi);
// Any number, clamped then truncated.
int32_t read_size(const Json* v, int32_t def, double lo, double hi);
uint32_t read_color(const Json& params, uint32_t def);
Result<OverlayRect> read_overlay_rect(const Json& value, std::string_view name);
ColorThickness read_color_thickness(const Json& params, int32_t default_thickness);
Result<std::vector<MatchMark>> read_match_marks(const Json& marks, int32_t call_thickness);

}  // namespace qel::border
