/*
 * Checks three small conversions that treat bad input differently: hex colors report which rule
 * was broken, saturate_cast clamps to the nearest value the target type holds, and
 * json_non_negative_integer gives no value. The color and JSON tests run tables of cases, with the
 * input text attached to each failure.
 */
#include "host/hex_color.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "host/json.h"
#include "platform/saturate.h"

namespace qel {
namespace {

TEST(HexColor, ReadsSixDigitsWithOrWithoutTheHash) {
  struct Case {
    const char* text;
    bool ok;
    HexColorFault fault;
    uint32_t rrggbb;
  };
  // Length is judged after one hash is removed and before any digit is looked at. " e11d4" and
  // "0x1d48" therefore have the right six characters and fail on a digit, while "##e11d48" still
  // has seven and fails on length.
  const Case cases[] = {
      {"#e11d48", true, {}, 0xE11D48},
      {"E11D48", true, {}, 0xE11D48},
      {"#00ff7F", true, {}, 0x00FF7F},
      {"000000", true, {}, 0},
      {"", false, HexColorFault::kLength, 0},
      {"#", false, HexColorFault::kLength, 0},
      {"#fff", false, HexColorFault::kLength, 0},
      {"##e11d48", false, HexColorFault::kLength, 0},
      {"#e11d480", false, HexColorFault::kLength, 0},
      {"#e11d4g", false, HexColorFault::kDigit, 0},
      {" e11d4", false, HexColorFault::kDigit, 0},
      {"0x1d48", false, HexColorFault::kDigit, 0},
  };
  for (const Case& c : cases) {
    // Starts at the other fault, so that a refusal must write the one it found.
    HexColorFault fault =
        c.fault == HexColorFault::kLength ? HexColorFault::kDigit : HexColorFault::kLength;
    const auto color = parse_hex_color(c.text, &fault);
    ASSERT_EQ(color.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(color->rrggbb(), c.rrggbb) << c.text;
      // The expected value swaps the outer bytes and keeps the middle one: 0xE11D48 gives 0x480000
      // | 0x1D00 | 0xE1 = 0x481DE1.
      EXPECT_EQ(color->bbggrr(), (c.rrggbb & 0xFF) << 16 | (c.rrggbb & 0xFF00) | c.rrggbb >> 16)
          << c.text;
    } else {
      EXPECT_EQ(fault, c.fault) << c.text;
    }
  }
  auto ok = hex_color_param("#0a0B0c", "shown");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->rrggbb(), 0x0A0B0Cu);
  // The message must quote the second argument and not the text that was parsed.
  auto short_text = hex_color_param("#abc", "shown");
  ASSERT_FALSE(short_text.ok());
  EXPECT_EQ(short_text.error(), "bad_params: color 'shown' is not rrggbb");
  auto not_hex = hex_color_param("#abcdeg", "shown");
  ASSERT_FALSE(not_hex.ok());
  EXPECT_EQ(not_hex.error(), "bad_params: color is not hex");
  EXPECT_EQ(hex_color_digits("#abc"), "abc");
  EXPECT_EQ(hex_color_digits("##abc"), "#abc");
  EXPECT_EQ(hex_color_digits("abc"), "abc");
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN has no nearest value and
// becomes 0. Integer sources are clamped too, whether signed or unsigned: 300 becomes 255 in a
// uint8_t.
TEST(SaturateCast, EndsOfTheRangeNaNAndTruncation) {
  constexpr int32_t lo = std::numeric_limits<int32_t>::min();
  constexpr int32_t hi = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(saturate_cast<int32_t>(2.9), 2);
  EXPECT_EQ(saturate_cast<int32_t>(-2.9), -2);
  EXPECT_EQ(saturate_cast<int32_t>(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_cast<int32_t>(1e300), hi);
  EXPECT_EQ(saturate_cast<int32_t>(-1e300), lo);
  EXPECT_EQ(saturate_cast<int32_t>(2147483647.0), hi);
  EXPECT_EQ(saturate_cast<int32_t>(-2147483648.0), lo);
  EXPECT_EQ(saturate_cast<int32_t>(std::numeric_limits<double>::infinity()), hi);
  EXPECT_EQ(saturate_cast<int32_t>(int64_t(1) << 40), hi);
  EXPECT_EQ(saturate_cast<int32_t>(-(int64_t(1) << 40)), lo);
  EXPECT_EQ(saturate_cast<int32_t>(int64_t(-7)), -7);
  EXPECT_EQ(saturate_cast<uint32_t>(-0.5), 0u);
  EXPECT_EQ(saturate_cast<uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(saturate_cast<uint32_t>(int64_t(-1)), 0u);
  EXPECT_EQ(saturate_cast<uint32_t>(std::numeric_limits<uint64_t>::max()), 4294967295u);
  EXPECT_EQ(saturate_cast<uint8_t>(uint64_t(300)), 255);
}

TEST(Json, NonNegativeIntegerOnlyAsWritten) {
  // A null pointer is a valid argument and gives no value, so a lookup that found nothing can be
  // passed straight in.
  EXPECT_EQ(json_non_negative_integer(nullptr), std::nullopt);
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The way the number is written decides: 1.0 and 1e3 are whole in value but parse as floating
  // point, so they are refused. The largest 64-bit value must come through without loss.
  const Case cases[] = {
      {"0", 0},
      {"17", 17},
      {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json v = Json::parse(c.text);
    EXPECT_EQ(json_non_negative_integer(&v), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qel
