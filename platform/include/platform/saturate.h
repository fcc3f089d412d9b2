// Conversion to a narrower integer type that saturates instead of wrapping: a value beyond the
// type's range gives its nearest end, NaN gives 0 and a floating-point value is cut toward zero
// (round it first for the nearest).
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace qel {

template <typename To, typename From>
constexpr To saturate_cast(From v) {
  static_assert(std::is_integral_v<To>);
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<From>(hi)) return hi;
    if (v <= static_cast<From>(lo)) return lo;
    return static_cast<To>(v);
  } else {
    if (std::cmp_less(v, lo)) return lo;
    if (std::cmp_greater(v, hi)) return hi;
    return static_cast<To>(v);
  }
}

}  // namespace qel
