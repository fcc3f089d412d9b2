/*
 * Checks that parsing and writing JSON keep number kinds, enforce the depth limit and cope with
 * broken UTF-8.
 */
#include "host/json.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Json, NumberFormsSurviveARoundTrip) {
  // The first number is the largest uint64_t, which neither a signed integer nor a double could
  // hold exactly.
  auto v = parse_json(R"({"u":18446744073709551615,"i":-5,"f":8080.0,"d":96.0})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_FALSE(is_json_integer((*v)["f"]));
  EXPECT_EQ(json_text(*v), R"({"d":96.0,"f":8080.0,"i":-5,"u":18446744073709551615})");
}

TEST(Json, TrailingTextAndDepth) {
  EXPECT_TRUE(parse_json("{\"a\":1} \n\t\r").ok());
  EXPECT_FALSE(parse_json("{\"a\":1} x").ok());
  EXPECT_FALSE(parse_json("").ok());
  // Exactly 128 levels pass; one more pair of brackets makes 129 and fails.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(parse_json(deep, 128).ok());
  EXPECT_FALSE(parse_json("[" + deep + "]", 128).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\"]", 128).ok());
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xff");
  EXPECT_NO_THROW(json_text(v));
}

}  // namespace
}  // namespace qel
