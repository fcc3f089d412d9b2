#include "shared/log_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

TEST(LogThrottle, OneLineOfAKindPerIntervalAndTheLeftOutAreCounted) {
  LogThrottle t(1s);
  const Clock::time_point t0{};
  const std::string line = "extension connection ended: rejected (origin/token)";
  EXPECT_EQ(t.admit(line, t0), line) << "the first line of a kind is logged at once";
  for (int i = 1; i <= 40; ++i) EXPECT_FALSE(t.admit(line, t0 + i * 20ms)) << i;
  EXPECT_TRUE(t.flush(t0 + 999ms).empty()) << "the second has not passed yet";
  // The next line after the second tells how many were left out before it.
  EXPECT_EQ(t.admit(line, t0 + 1000ms), line + " (40 more like it not logged)");
  EXPECT_FALSE(t.admit(line, t0 + 1100ms));
  EXPECT_FALSE(t.admit(line, t0 + 1200ms));
  // A flood that stops is still told, once its second is over.
  EXPECT_TRUE(t.flush(t0 + 1500ms).empty());
  EXPECT_EQ(t.flush(t0 + 2000ms), std::vector<std::string>{line + ": 2 more like it not logged"});
  EXPECT_TRUE(t.flush(t0 + 5000ms).empty()) << "told once";
  // A kind quiet for a second is forgotten: its next line is logged as a first one.
  EXPECT_EQ(t.admit(line, t0 + 6000ms), line);
}

TEST(LogThrottle, KindsAreCountedApartUpToTheLimitThenTogether) {
  LogThrottle t(1s, 2);
  const Clock::time_point t0{};
  EXPECT_EQ(t.admit("a", t0), "a");
  EXPECT_EQ(t.admit("b", t0), "b") << "another kind is not held back by the first";
  EXPECT_FALSE(t.admit("a", t0 + 1ms));
  // Beyond two kinds every new text shares one count, so a peer cannot grow the log (or the
  // throttle) by varying its text.
  EXPECT_EQ(t.admit("c", t0 + 2ms), "c");
  EXPECT_FALSE(t.admit("d", t0 + 3ms));
  EXPECT_FALSE(t.admit("e", t0 + 4ms));
  auto told = t.flush(t0 + 1s + 5ms);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"a: 1 more like it not logged",
                                            "e: 2 more like it not logged"}));
}

}  // namespace
}  // namespace qel
