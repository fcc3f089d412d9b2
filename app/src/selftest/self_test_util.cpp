/*
 * Turns the self-test's raw figures into text, integers, JSON numbers and milliseconds.
 */
#include "selftest/self_test_util.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

namespace qel {

using std::chrono::milliseconds;

std::string printf_text(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  // At most 1023 bytes plus the terminator fit; longer text is cut.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one above the largest int64_t, so the cast below never sees an
  // unrepresentable value.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncation toward zero
}

int64_t round_i64(double v) { return saturating_i64(std::round(v)); }

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// JSON has no NaN or infinity, so both become null.
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool near(int64_t a, int64_t b, int64_t by) { return std::llabs(a - b) <= by; }

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

}  // namespace qel
