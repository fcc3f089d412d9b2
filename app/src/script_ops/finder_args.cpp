/*
 * Prepares arguments for the host's screen-reading calls and turns its answers into the JSON that
 * scripts receive. Colour regions pass from physical pixels to points, get their best match marked
 * and are then sorted into rows; separately, matches are stamped with the capture they came from,
 * which is also stored in the state. Missing or unusable numbers mostly become 0 or null rather
 * than errors. Conversions to integer types are range-checked first, because casting a double that
 * does not fit is undefined in C++.
 */
#include "script_ops/finder_args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "script_ops/dispatcher.h"

namespace qel {

void ocr_engine_args(const Json& args, Json& params) {
  // An engine that is not a text is skipped, and whatever `params` already held stays.
  if (const Json* e = arg_value(args, "engine"); e && e->is_string()) params["engine"] = *e;
  if (const Json* l = arg_value(args, "language")) params["language"] = *l;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool animations_on(AppState& s) { return settings_snapshot(s).playDesktopAnimations; }

Json area_points_json(const Area& a) {
  return Json{{"x", a.x}, {"y", a.y}, {"width", a.width}, {"height", a.height}};
}

Json physical_json(const Area& a) {
  return Json{{"x", finite_or_null(a.x)},
              {"y", finite_or_null(a.y)},
              {"width", finite_or_null(a.width)},
              {"height", finite_or_null(a.height)}};
}

uint64_t seconds_to_ms(double seconds) {
  double ms = std::round(seconds * 1000.0);
  // Written as a negation so that NaN, for which every comparison is false, also gives 0. 0.0004 s
  // rounds to 0 ms and gives 0 too.
  if (!(ms > 0)) return 0;
  // As a double this literal is 2^64, the first value that does not fit, so it must be caught
  // before the cast.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(ms);
}

std::string shortest_number(double v) {
  // Whole numbers are printed through an integer so that 10.0 reads "10". The bound keeps the cast
  // in range and exact.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.0e15)
    return std::to_string(int64_t(v));
  return Json(v).dump();
}

namespace {
// Whole numbers go to scripts as JSON integers; what is not finite as null.
Json rounded(double v) {
  const double r = round_half_away(v);
  if (!std::isfinite(r)) return nullptr;
  // Values outside the int64 range stay doubles, as the cast would not be defined for them.
  if (r >= -9.2e18 && r <= 9.2e18) return static_cast<int64_t>(r);
  return r;
}
}  // namespace

CaptureStampValues capture_stamp(const Json& answer) {
  CaptureStampValues s{nullptr, nullptr, nullptr};
  if (const Json* id = arg_value(answer, "captureId")) s.capture_id = *id;
  if (auto t = arg_number(answer, "captureTimeMs")) {
    if (std::isfinite(*t)) {
      // The original JSON value is copied, so an integer time stays an integer for the script.
      s.capture_time_ms = *arg_value(answer, "captureTimeMs");
      // A capture time ahead of this clock would give a negative age; it becomes 0. An age of
      // 12.34 is reported as 12.3.
      const double age = std::max(epoch_millis() - *t, 0.0);
      s.capture_age_ms = finite_or_null(std::round(age * 10.0) / 10.0);
    }
  }
  return s;
}

void stamp_capture_result(std::vector<Json>& matches, const Json& answer, AppState& state) {
  // Taken once before the loop, so that all matches of one answer carry the same age.
  const CaptureStampValues s = capture_stamp(answer);
  for (Json& m : matches) {
    m["captureId"] = s.capture_id;
    m["captureTimeMs"] = s.capture_time_ms;
    m["captureAgeMs"] = s.capture_age_ms;
  }
  state.last_capture.set(LastCapture{s.capture_id, s.capture_time_ms});
}

double rect_area(const Json& match) {
  const Json* rect = arg_value(match, "rect");
  if (!rect) return 0.0;
  return arg_number_or(*rect, "width", 0.0) * arg_number_or(*rect, "height", 0.0);
}

namespace {
// The row is y divided by the tolerance, rounded: with tolerance 10, y 96 and 104 both give row 10
// and 115 gives 12. A match without a numeric y goes to row 0, and huge values stop at the int64
// limits.
int64_t reading_row(double tolerance, const Json& m) {
  const double v = arg_number_or(m, "y", std::numeric_limits<double>::quiet_NaN()) / tolerance;
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}
}  // namespace

// Whole row numbers are compared instead of the distance between two y values. "Close enough" is
// not transitive, and std::stable_sort needs a consistent order.
bool reading_order_less(double tolerance, const Json& a, const Json& b) {
  const int64_t ra = reading_row(tolerance, a), rb = reading_row(tolerance, b);
  if (ra != rb) return ra < rb;
  const double xa = arg_number_or(a, "x", 0.0), xb = arg_number_or(b, "x", 0.0);
  return xa < xb;
}

std::vector<Json> convert_color_regions(const std::vector<AppDisplay>& displays,
                                        const Json& regions) {
  std::vector<Json> out;
  if (!regions.is_array()) return out;
  for (const Json& r : regions) {
    const double x = arg_number_or(r, "x", 0), y = arg_number_or(r, "y", 0);
    const double w = arg_number_or(r, "width", 0), h = arg_number_or(r, "height", 0);
    // Both corners are converted and the size is their difference. Rounding comes only when values
    // are stored, so the centre is not shifted by a rounded edge.
    const PointArg t = physical_to_points(displays, x, y);
    const PointArg b = physical_to_points(displays, x + w, y + h);
    const double dx = b.x - t.x, dy = b.y - t.y;
    Json m = Json::object();
    m["rect"] = Json{{"left", rounded(t.x)},
                     {"top", rounded(t.y)},
                     {"width", rounded(dx)},
                     {"height", rounded(dy)}};
    m["x"] = rounded(t.x + dx * 0.5);
    m["y"] = rounded(t.y + dy * 0.5);
    m["scope"] = "desktop";
    m["best"] = false;
    out.push_back(std::move(m));
  }
  if (out.empty()) return out;
  size_t best = 0;
  for (size_t i = 1; i < out.size(); ++i) {
    // `>=` lets the later of two equal areas win. The areas compared are those of the rounded
    // rectangles.
    if (rect_area(out[i]) >= rect_area(out[best])) best = i;
  }
  // Marked before sorting: the flag moves with its match, while the index `best` would no longer
  // fit afterwards.
  out[best]["best"] = true;
  if (out.size() >= 2) {
    double tolerance = 1.0;
    // Half the height of the first region in the host's order, so this must be read before the
    // sort. The minimum of 1 also prevents a division by zero for a flat region.
    if (auto h = arg_number(out[0]["rect"], "height")) tolerance = std::max(*h * 0.5, 1.0);
    std::stable_sort(out.begin(), out.end(), [tolerance](const Json& a, const Json& b) {
      return reading_order_less(tolerance, a, b);
    });
  }
  return out;
}

std::optional<size_t> best_score_index(const std::vector<Json>& items) {
  if (items.empty()) return std::nullopt;
  size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < items.size(); ++i) {
    // A score that is missing or not a number counts as 0, so it still beats a negative one.
    const double s = arg_number_or(items[i], "score", 0.0);
    if (s >= best_score) {
      best_score = s;
      best = i;
    }
  }
  return best;
}

}  // namespace qel
