/*
 * Checks the argument parsers, the display conversions and the display list cache without a real
 * host. The parser tests pin the exact error texts as well as the values. The conversion tests use
 * hand-made display lists, one with mixed scales, because the cache itself hands out scale 1.0
 * only. The cache test counts the calls reaching a fake host.
 */
#include "script_ops/op_args.h"

#include <gtest/gtest.h>

#include "script_ops/host_call.h"

namespace qel {
namespace {

TEST(OpArgs, AreaArguments) {
  // One text for an object whose numbers are missing or whose size is not above 0, the other for a
  // value that is neither an object nor null.
  const std::string needs = "qel.pixels: area needs numeric x, y, width, height";
  const std::string must =
      "qel.pixels: area must be a match from a finder or a rect {x, y, width, height}";
  struct Case {
    const char* json;
    std::optional<Area> area;
    const char* error;  // nullptr: no error
  } cases[] = {
      {R"({"x":10,"y":20,"w":5,"h":6})", Area{10, 20, 5, 6}, nullptr},
      {R"({"left":1,"top":2,"width":3,"height":4})", Area{1, 2, 3, 4}, nullptr},
      {R"({"rect":{"left":100,"top":50,"width":40,"height":20},"x":120,"y":60})",
       Area{100, 50, 40, 20}, nullptr},
      {R"({"left":"5","x":7,"y":0,"width":1,"height":1})", Area{7, 0, 1, 1}, nullptr},
      {R"({"rect":3,"x":1,"y":1,"width":2,"height":2})", Area{1, 1, 2, 2}, nullptr},
      {R"({"x":-4.5,"y":0,"width":0.5,"height":2})", Area{-4.5, 0, 0.5, 2}, nullptr},
      {R"({"x":0,"y":0,"width":0,"height":5})", std::nullopt, "needs"},
      {R"({"x":0,"y":0,"width":5})", std::nullopt, "needs"},
      {R"({"x":0,"y":0,"width":5,"height":-1})", std::nullopt, "needs"},
      {R"("area")", std::nullopt, "must"},
      {R"([1,2,3,4])", std::nullopt, "must"},
      {"null", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json v = Json::parse(c.json);
    auto r = parse_area_arg(&v, "qel.pixels");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::string(c.error) == "needs" ? needs : must);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // Compares two optionals, so the "null" case passes by both being empty.
      EXPECT_EQ(*r, c.area);
    }
  }
  // A null pointer is a missing argument, a different input from the JSON null in the table, with
  // the same result.
  auto absent = parse_area_arg(nullptr, "qel.pixels");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

TEST(OpArgs, PointArguments) {
  auto ok = parse_point_arg(Json{{"x", 3}, {"y", -4.5}}, "qel.window.move");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (PointArg{3, -4.5}));
  // Points are stricter than areas: left and top are no substitutes for x and y, and the string
  // "3" is not converted.
  for (const char* json : {R"({"x":3})", "[3,4]", R"({"x":"3","y":4})", R"({"left":1,"top":2})"}) {
    SCOPED_TRACE(json);
    auto r = parse_point_arg(Json::parse(json), "qel.window.move");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "qel.window.move: need finite (x, y)");
  }
}

TEST(OpArgs, DisplayLookupsAndConversions) {
  // The first display lies left of the origin, so a fallback to the first entry differs visibly
  // from a hit on the display at 0, 0.
  const std::vector<AppDisplay> two = {{-1920, 0, 1920, 1080, 1.0}, {0, 0, 2560, 1440, 1.0}};
  EXPECT_EQ(display_scale_at(two, -5, 10), (DisplayScale{1.0, -1920, 0}));
  EXPECT_EQ(display_scale_at(two, 0, 0), (DisplayScale{1.0, 0, 0}));
  EXPECT_EQ(display_scale_at(two, 2560, 0), (DisplayScale{1.0, -1920, 0}));  // on none: first
  EXPECT_EQ(display_scale_at(std::vector<AppDisplay>{}, 5, 5), (DisplayScale{1.0, 0, 0}));

  // Origin from the display holding the top-left corner, size from the one holding the centre.
  const std::vector<AppDisplay> mixed = {{0, 0, 100, 100, 1.0}, {100, 0, 100, 100, 2.0}};
  // The corner x 90 is on the scale 1 display and stays 90; the centre x 110 is on the scale 2
  // display, so 40 by 10 becomes 80 by 20.
  EXPECT_EQ(points_rect_to_physical(mixed, Area{90, 10, 40, 10}), (Area{90, 10, 80, 20}));
  EXPECT_EQ(points_rect_to_physical({}, Area{1, 2, 3, 4}), (Area{1, 2, 3, 4}));
  // Pixel 300 lies in the second display's 200 to 400, giving (300 - 200) / 2 + 100 = 150.
  EXPECT_EQ(physical_to_points(mixed, 300, 20), (PointArg{150, 10}));
  EXPECT_EQ(physical_to_points(mixed, 5000, 20), (PointArg{5000, 20}));  // first display, scale 1
}

TEST(OpArgs, DisplayListIsFetchedOncePerThreeSecondsAndFailuresAreRemembered) {
  int calls = 0;
  bool fail = false;
  // Captures by reference, so setting fail later changes the answers of this same host.
  HostRoad host([&](std::string_view method, const Json&) -> HostResult {
    if (method != "get_display_list") return error("unexpected");
    ++calls;
    if (fail) return error("capture_failed: no displays");
    return Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 2.0}},
                        Json{{"x", "bad"}}});
  });
  DisplayListCache first;
  auto list = first.get(host);
  // The reported scale 2.0 is replaced by 1.0, and the entry with the bad x is kept as zeros, not
  // dropped.
  EXPECT_EQ(list, (std::vector<AppDisplay>{{0, 0, 1920, 1080, 1.0}, {0, 0, 0, 0, 1.0}}));
  (void)first.get(host);
  EXPECT_EQ(calls, 1);

  // Each cache fetches for itself; one made later does not see the other's list.
  fail = true;
  DisplayListCache second;
  EXPECT_TRUE(second.get(host).empty());
  // Answered from the stored empty list, so the count goes from 1 to 2 and not to 3.
  EXPECT_TRUE(second.get(host).empty());
  EXPECT_EQ(calls, 2);
  // Holds only within three seconds of the first fetch; after that this cache would ask the
  // failing host and become empty.
  EXPECT_EQ(first.get(host), list);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qel
