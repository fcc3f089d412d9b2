// Small helpers of the self-test's measurement: printf-style text, saturating conversions, times
// between instants and the pause between polls.
#pragma once

#include <cstdint>
#include <string>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

std::string printf_text(const char* f, ...) __attribute__((format(printf, 1, 2)));
int64_t saturating_i64(double v);
int64_t round_i64(double v);
double ms_between(Instant from, Instant to);
Json num(double v);
bool near(int64_t a, int64_t b, int64_t by);
void sleep_ms(int ms);

}  // namespace qel
