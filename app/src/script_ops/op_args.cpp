/*
 * Turns loosely typed JSON arguments into checked C++ values, and moves points and rectangles
 * between screen points and physical pixels. The scalar readers go through arg_value, so a missing
 * key and a non-object argument end the same way; the area and point parsers build on arg_number
 * and turn a missing number into an error that opens with the caller's API name. The conversions
 * take the display list as a parameter, in the form DisplayListCache::get returns it. That cache
 * holds the only state kept between calls, guarded by its mutex.
 */
#include "script_ops/op_args.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/x11_capture.h"
#include "script_ops/host_call.h"

namespace qel {

// The pointer aims into args itself, so it must not outlive that object or a change to it.
const Json* arg_value(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

double number_or_zero(const Json& obj, std::string_view key) {
  return arg_number(obj, key).value_or(0.0);
}

std::optional<double> arg_number(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

double arg_number_or(const Json& args, std::string_view key, double fallback) {
  return arg_number(args, key).value_or(fallback);
}

std::string arg_string(const Json& args, std::string_view key, std::string_view fallback) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

bool arg_bool(const Json& args, std::string_view key, bool fallback) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

Result<std::optional<Area>> parse_area_arg(const Json* value, std::string_view api_name) {
  if (!value || value->is_null()) return std::optional<Area>();
  if (!value->is_object()) {
    return error(std::string(api_name) +
                 ": area must be a match from a finder or a rect {x, y, width, height}");
  }
  const Json* rect = arg_value(*value, "rect");
  // When rect is an object the outer members are not read at all, so an x beside it cannot mix in.
  // A rect of another type is ignored and the outer members count.
  const Json& src = rect && rect->is_object() ? *rect : *value;
  // The second spelling is also used when the first is present but not a number: left "5" with x 7
  // gives 7.
  auto first = [&](std::string_view a, std::string_view b) {
    auto v = arg_number(src, a);
    return v ? v : arg_number(src, b);
  };
  auto x = first("left", "x");
  auto y = first("top", "y");
  auto w = first("width", "w");
  auto h = first("height", "h");
  // Written as !(w > 0) so that a NaN size is refused along with zero and negative ones. A
  // negative x or y is accepted.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) {
    return error(std::string(api_name) + ": area needs numeric x, y, width, height");
  }
  return std::optional<Area>(Area{*x, *y, *w, *h});
}

Result<PointArg> parse_point_arg(const Json& value, std::string_view api_name) {
  auto x = arg_number(value, "x");
  auto y = arg_number(value, "y");
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) {
    return error(std::string(api_name) + ": need finite (x, y)");
  }
  return PointArg{*x, *y};
}

namespace {

const AppDisplay* display_holding(const std::vector<AppDisplay>& displays, double x, double y) {
  for (const AppDisplay& d : displays) {
    if (d.x <= x && x < d.x + d.width && d.y <= y && y < d.y + d.height) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

// Keeps a zero, negative or NaN scale out of the division in physical_to_points.
double usable_scale(double s) { return s > 0 ? s : 1.0; }

}  // namespace

std::vector<AppDisplay> DisplayListCache::get(const HostRoad& host) {
  // Held through the host call too, so callers arriving meanwhile wait and then share that one
  // fetch.
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (fetched_ && (now < *fetched_ || now - *fetched_ < std::chrono::seconds(3))) return list_;
  std::vector<AppDisplay> list;
  HostResult r = host.call("get_display_list", Json::object(), platform::CaptureMode::kDefault);
  if (r.ok() && r->is_array()) {
    for (const Json& e : *r) {
      // An entry without usable numbers becomes a 0 by 0 display, which holds no point but can
      // still be the first-display fallback.
      list.push_back(AppDisplay{number_or_zero(e, "x"), number_or_zero(e, "y"),
                                number_or_zero(e, "width"), number_or_zero(e, "height"), 1.0});
    }
  }
  list_ = std::move(list);
  // This is the time from before the host call, so a slow fetch uses up part of its own three
  // seconds.
  fetched_ = now;
  return list_;
}

DisplayScale display_scale_at(const std::vector<AppDisplay>& displays, double x, double y) {
  const AppDisplay* d = display_holding(displays, x, y);
  if (!d) return {};
  return DisplayScale{usable_scale(d->scale), d->x, d->y};
}

DisplayScale display_at_center(const std::vector<AppDisplay>& displays, const Area& a) {
  return display_scale_at(displays, a.x + a.width * 0.5, a.y + a.height * 0.5);
}

DisplayScale primary_display(const std::vector<AppDisplay>& displays) {
  return display_scale_at(displays, 0, 0);
}

PointArg physical_to_points(const std::vector<AppDisplay>& displays, double px, double py) {
  if (displays.empty()) return {px, py};
  const AppDisplay* hit = &displays.front();
  for (const AppDisplay& d : displays) {
    const double s = d.scale;
    // A display covers its origin and size times its own scale: one at x 100, width 100, scale 2
    // covers pixels 200 up to 400.
    if (d.x * s <= px && px < (d.x + d.width) * s && d.y * s <= py && py < (d.y + d.height) * s) {
      hit = &d;
      break;
    }
  }
  const double s = usable_scale(hit->scale);
  return {(px - hit->x * s) / s + hit->x, (py - hit->y * s) / s + hit->y};
}

Area points_rect_to_physical(const std::vector<AppDisplay>& displays, const Area& a) {
  if (displays.empty()) return a;
  // A rectangle can straddle displays of different scale, so its size follows the display under
  // its centre while its position follows the one under its top-left corner.
  const DisplayScale size = display_at_center(displays, a);
  const DisplayScale origin = display_scale_at(displays, a.x, a.y);
  return Area{(a.x - origin.origin_x) * origin.scale + origin.origin_x * origin.scale,
              (a.y - origin.origin_y) * origin.scale + origin.origin_y * origin.scale,
              a.width * size.scale, a.height * size.scale};
}

double round_half_away(double v) { return std::round(v); }

}  // namespace qel
