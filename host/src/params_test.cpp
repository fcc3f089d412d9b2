/*
 * Pins down how JSON parameters are read at their edges: rounding against truncation, numbers
 * beyond 32 and 64 bits, and missing or wrong kinds. The two table tests keep their input as JSON
 * text, so the parser decides whether a number is signed, unsigned or floating, which selects the
 * conversion path under test. An empty optional in a row stands for a refusal. The later tests
 * check the double limits, the string reader and the array helper.
 */
#include "host/params.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Json parse(const char* s) { return Json::parse(s); }

TEST(ReadRectParam, Table) {
  // Fractions round to the nearest integer with halves away from zero: 10.5 gives 11, -10.5 gives
  // -11 and 50.4 gives 50. 1e300 takes the floating path but ends like 2^64-1, at INT64_MAX and so
  // at -1, and the unknown key beside it is ignored.
  struct Case {
    const char* params;
    std::optional<Rect> want;
  } cases[] = {
      {R"({"area":{"x":10.5,"y":-3,"width":100,"height":50.4}})", Rect{11, -3, 100, 50}},
      {R"({"area":{"x":-10.5,"y":2.4,"width":1,"height":1}})", Rect{-11, 2, 1, 1}},
      {R"({"area":{"x":0,"y":0,"width":0,"height":5}})", std::nullopt},
      {R"({"area":{"x":0,"y":0,"width":-5,"height":5}})", std::nullopt},
      {R"({"area":{"x":0,"y":0,"width":5}})", std::nullopt},
      {R"({"area":{"x":0,"y":0,"width":5,"height":"50"}})", std::nullopt},
      {R"({"area":{}})", std::nullopt},
      {R"({"area":[1,2,3,4]})", std::nullopt},
      {R"({"other":{"x":0,"y":0,"width":5,"height":5}})", std::nullopt},
      {"null", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"("area")", std::nullopt},
      // Low 32 bits: 2^32 + 1 reads as 1, 2^32 as 0.
      {R"({"area":{"x":0,"y":0,"width":4294967297,"height":5}})", Rect{0, 0, 1, 5}},
      {R"({"area":{"x":0,"y":0,"width":4294967296,"height":5}})", std::nullopt},
      // 2^64-1 clamps to INT64_MAX, whose low 32 bits are -1.
      {R"({"area":{"x":18446744073709551615,"y":0,"width":3,"height":5}})", Rect{-1, 0, 3, 5}},
      {R"({"area":{"x":1e300,"y":0,"width":3,"height":5,"extra":true}})", Rect{-1, 0, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(read_rect_param(parse(c.params), "area"), c.want);
  }
}

TEST(ReadNumberParam, Table) {
  // The same extreme numbers as for rectangles stay at the 64-bit limits here, as nothing is cut
  // to 32 bits. Fractions are dropped towards zero, so -3.9 gives -3.
  struct Case {
    const char* params;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"x":3.9})", 3},
      {R"({"x":-3.9})", -3},
      {R"({"x":1e300})", kMax},
      {R"({"x":-1e300})", kMin},
      {R"({"x":18446744073709551615})", kMax},
      {R"({"x":-9223372036854775808})", kMin},
      {R"({"x":42})", 42},
      {R"({"x":"3"})", std::nullopt},
      {R"({"x":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = read_number_param(parse(c.params), "x");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // One text covers a missing key, a string, a null and parameters that are no object.
      EXPECT_EQ(r.error(), "bad_params: missing or non-numeric 'x'");
    }
  }
}

TEST(ClampDouble, NoUndefinedConversionAtTheLimits) {
  EXPECT_EQ(clamp_double_to_i64(9223372036854775808.0), kMax);
  EXPECT_EQ(clamp_double_to_i64(-9223372036854775808.0), kMin);
  EXPECT_EQ(clamp_double_to_i64(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(clamp_double_to_i64(-std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(clamp_double_to_i64(std::nan("")), 0);
  // The largest double below 2^63, which is 2^63 - 1024: it must convert exactly and not be
  // clamped.
  EXPECT_EQ(clamp_double_to_i64(9223372036854774784.0), 9223372036854774784);
}

TEST(ReadStringParam, EmptyAcceptedOtherKindsRefused) {
  auto r = read_string_param(parse(R"({"path":""})"), "path");
  // An empty string is a value and not a missing one; refusing it is left to the caller.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  auto bad = read_string_param(parse(R"({"path":5})"), "path");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Missing string param 'path'");
  // An array that contains the text "path" has no such key, so it is refused like a missing
  // parameter.
  EXPECT_FALSE(read_string_param(parse("[\"path\"]"), "path").ok());
}

TEST(JsonStringArray, KeepsOrder) {
  EXPECT_EQ(json_text(json_string_array({})), "[]");
  EXPECT_EQ(json_text(json_string_array({"b", "a"})), R"(["b","a"])");
}

}  // namespace
}  // namespace qel
