// Reading op arguments: lenient key readers, areas and points in screen points, and the
// application's display list with the conversions between screen points and physical pixels.
//
// The application's display list gives every display the scale 1.0, so screen points and physical
// pixels coincide; the conversions are written for any scale all the same.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.h"
#include "platform/result.h"

namespace qel {

class HostRoad;

// Lenient readers: a missing key, a key of another JSON type, or a value that is not an object
// reads as the default. Numbers are any JSON integer or float, read as double.
std::optional<double> arg_number(const Json& args, std::string_view key);
double arg_number_or(const Json& args, std::string_view key, double fallback);
std::string arg_string(const Json& args, std::string_view key, std::string_view fallback = "");
bool arg_bool(const Json& args, std::string_view key, bool fallback);
const Json* arg_value(const Json& args, std::string_view key);  // nullptr when missing
double number_or_zero(const Json& obj, std::string_view key);   // a numeric member, else 0

// A rectangle in screen points; width and height are above 0 when it comes from parse_area_arg.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};
struct PointArg {
  double x = 0, y = 0;
  bool operator==(const PointArg&) const = default;
};

// Absent or null: no area. A finder match carries its rectangle in "rect".
Result<std::optional<Area>> parse_area_arg(const Json* value, std::string_view api_name);
Result<PointArg> parse_point_arg(const Json& value, std::string_view api_name);

// One display of the application's list (the host's DisplayInfo with its scale set to 1).
struct AppDisplay {
  double x = 0, y = 0, width = 0, height = 0, scale = 1.0;
  bool operator==(const AppDisplay&) const = default;
};

// The host's get_display_list, reused for 3 s (a failed fetch too: it stores an empty list). One
// lives in the application's state.
class DisplayListCache {
 public:
  // Never fails; every caller gets its own copy.
  std::vector<AppDisplay> get(const HostRoad& host);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
  std::vector<AppDisplay> list_;
};

struct DisplayScale {
  double scale = 1.0, origin_x = 0, origin_y = 0;
  bool operator==(const DisplayScale&) const = default;
};

// The display holding the point (half-open), else the first display; (1, 0, 0) with none.
DisplayScale display_scale_at(const std::vector<AppDisplay>& displays, double x, double y);
DisplayScale display_at_center(const std::vector<AppDisplay>& displays, const Area& a);
DisplayScale primary_display(const std::vector<AppDisplay>& displays);

PointArg physical_to_points(const std::vector<AppDisplay>& displays, double px, double py);
Area points_rect_to_physical(const std::vector<AppDisplay>& displays, const Area& a);

// Half away from zero; what is returned to scripts.
double round_half_away(double v);

}  // namespace qel
