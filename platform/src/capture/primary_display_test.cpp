// The primary display on layouts where RandR names none: a bare Xvfb, and monitors made with
// xrandr --setmonitor without a '*'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/displays.h"
#include "tests/support/test_display.h"

namespace qel::platform {
namespace {

using test::TestDisplay;

// Drives one X display through a chain of monitor layouts and checks which monitor is reported as
// primary and where the others lie relative to it. Each case changes the layout with xrandr, reads
// it back, reduces the displays to the compared fields, then checks that the separately read
// mapping agrees. The cases depend on their order, because each starts from the monitors the
// previous one left.
struct Shown {
  std::string name;
  int32_t x, y;
  bool primary;
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shown.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.name << "@" << s.x << "," << s.y << (s.primary ? " primary" : "");
}

TEST(PrimaryDisplay, OneDisplayIsPrimaryAndHoldsTheOrigin) {
  TestDisplay& display = TestDisplay::shared({.width = 1920, .height = 1080});
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> xrandr;  // run before the look
    // Positions count from the primary's corner, not the root's: with B primary at root x 960, B
    // is wanted at 0 and A, at root 0, at 0 - 960 = -960.
    std::vector<Shown> want;                       // in RandR's order (a primary it names first)
  } cases[] = {
      {"a bare Xvfb: its one monitor", {}, {{"screen", 0, 0, true}}},
      {"the monitor at the root's corner, though listed second",
       {{"--setmonitor", "B", "960/254x1080/286+960+0", "screen"},
        {"--setmonitor", "A", "960/254x1080/286+0+0", "none"}},
       {{"B", 960, 0, false}, {"A", 0, 0, true}}},
      {"three monitors, the one at the corner in the middle of the list",
       {{"--setmonitor", "C", "640/169x540/143+0+540", "none"},
        {"--delmonitor", "A"},
        {"--setmonitor", "A", "960/254x540/143+0+0", "none"}},
       {{"B", 960, 0, false}, {"C", 0, 540, false}, {"A", 0, 0, true}}},
      {"none at the corner: the first",
       {{"--delmonitor", "A"}, {"--delmonitor", "C"}},
       {{"B", 0, 0, true}}},
      {"a monitor RandR names primary keeps the flag",
       {{"--setmonitor", "*A", "960/254x1080/286+0+0", "none"}},
       {{"A", 0, 0, true}, {"B", 960, 0, false}}},
      {"and so does one away from the corner",
       {{"--delmonitor", "A"},
        {"--delmonitor", "B"},
        {"--setmonitor", "*B", "960/254x1080/286+960+0", "screen"},
        {"--setmonitor", "A", "960/254x1080/286+0+0", "none"}},
       {{"B", 0, 0, true}, {"A", -960, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied by value because the program name is inserted in front and the case is const.
    for (auto args : c.xrandr) {
      args.insert(args.begin(), "xrandr");
      // Fatal, since later cases would otherwise run on the wrong monitors.
      ASSERT_EQ(display.run(args), 0);
    }
    auto layout = read_display_layout();
    ASSERT_TRUE(layout) << layout.error();
    std::vector<Shown> got;
    for (const DisplayInfo& d : layout->displays) got.push_back({d.name, d.x, d.y, d.primary});
    EXPECT_EQ(got, c.want);
    auto mapping = read_screen_mapping();
    ASSERT_TRUE(mapping) << mapping.error();
    // Every pointer move and capture converts coordinates with the mapping alone.
    EXPECT_EQ(mapping->primary_root_x, layout->mapping.primary_root_x);
    EXPECT_EQ(mapping->primary_root_y, layout->mapping.primary_root_y);
  }
}

}  // namespace
}  // namespace qel::platform
