// Parameter readings and overlay geometry of the overlay methods (no display needed), and the
// answers that never reach the "display-border" thread.
#include <gtest/gtest.h>

#include "overlays/border.h"
#include "overlays/overlay_params.h"
#include "overlays/worker_state.h"
#include "host/modules.h"

namespace qel::border {
namespace {

TEST(OverlayParams, LevelsDurationsAndSizesClampOrKeepTheDefault) {
  // One value feeds both fields of a mark, which shows their separate ranges: 300 becomes alpha
  // 255 and thickness 64, while 0 and -5 rise to 1 in both. A fraction or a string is not clamped
  // but replaced by the defaults, alpha 230 and the thickness passed with the call.
  struct Case {
    Json value;
    int64_t alpha, thickness;
  } cases[] = {{0, 1, 1}, {300, 255, 64}, {-5, 1, 1}, {12.5, 230, 3}, {"7", 230, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json marks = Json::array({Json{{"x", 0},
                                   {"y", 0},
                                   {"width", 5},
                                   {"height", 5},
                                   {"alpha", c.value},
                                   {"thickness", c.value}}});
    // The 3 passed here is the call's thickness, which the rows with 12.5 and "7" expect back.
    auto m = read_match_marks(marks, 3);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)[0].alpha, c.alpha);
    EXPECT_EQ((*m)[0].thickness, c.thickness);
  }
  // Integers are clamped to 1000..600000, so 500 rises to 1000. 2500.5 and -1 do not count as
  // durations and give the default 120000; -1 is not raised to the lower limit.
  struct Dur {
    Json value;
    uint64_t timeout;
  } durations[] = {{500, 1000}, {1000000, 600000}, {2500.5, 120000}, {-1, 120000}, {7000, 7000}};
  for (const Dur& d : durations) {
    SCOPED_TRACE(d.value.dump());
    EXPECT_EQ(read_duration(&d.value, 120000, 1000, 600000), d.timeout);
  }
  // Sizes accept fractions, unlike levels and durations: 77.7 loses its fraction and gives 77, and
  // 5 and 500 end at the limits 12 and 200.
  for (auto [v, want] : {std::pair<Json, int32_t>{5, 12}, {12.9, 12}, {500, 200}, {77.7, 77}}) {
    EXPECT_EQ(read_size(&v, 36, 12, 200), want) << v.dump();
  }
}

TEST(OverlayParams, ColoursCoordinatesAndRectangles) {
  // The leading # is optional and the hex digits may be in either case.
  for (const char* text : {"#00FF00", "00ff00", "00FF00"}) {
    EXPECT_EQ(read_color(Json{{"color", text}}, 0x202020), 0x00FF00u) << text;
  }
  // Three digits, eight digits, non-hex letters and a plain number all fall back to the default.
  // 65280 equals 0x00FF00, yet it is refused because it is not a string.
  for (Json bad : {Json("#0f0"), Json("00ff00ff"), Json("zzzzzz"), Json(65280)}) {
    EXPECT_EQ(read_color(Json{{"color", bad}}, 0x202020), 0x202020u) << bad.dump();
  }
  // Halves move away from zero on both sides, and 1e12 stops at the 32-bit limit instead of
  // wrapping. A numeric string is not converted.
  EXPECT_EQ(read_coordinate(Json(10.5)), 11);
  EXPECT_EQ(read_coordinate(Json(-3.5)), -4);
  EXPECT_EQ(read_coordinate(Json(1e12)), INT32_MAX);
  EXPECT_FALSE(read_coordinate(Json("3")).has_value());

  // The name given by the caller becomes the prefix in the message, and x is reported first
  // although y and height are missing too.
  auto r = read_overlay_rect(Json{{"width", 100}}, "border");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_params: missing numeric 'border.x'");
  r = read_overlay_rect(Json{{"x", 1}, {"y", 2}, {"width", 0}, {"height", 5}}, "area");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_params: area.width/height must be positive");
  // A value that is no object gets the same answer as an object without x.
  r = read_overlay_rect(Json("nope"), "display");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_params: missing numeric 'display.x'");
}

// Errors found in the parameters answer before any command is sent (no thread is started).
TEST(OverlayParams, BadParametersAndHidesAnswerWithoutTheWindowThread) {
  // Successes and errors share the answer column: "true" is the dumped JSON of a success. Hiding
  // what was not shown succeeds, and so does a banner with empty text or without an object for its
  // parameters. One bad mark refuses the whole list even when the mark before it is valid, and
  // method and corner names must match in case.
  struct Case {
    const char* method;
    Json params;
    std::string answer;
  } cases[] = {
      {"hide_banner", Json::object(), "true"},
      {"hide_display_border", nullptr, "true"},
      {"hide_corner_marker", Json::object(), "true"},
      {"show_banner", Json{{"text", ""}}, "true"},
      {"show_banner", Json("text"), "true"},
      {"show_match_marks", Json::object(), "bad_params: missing 'marks' array"},
      {"show_match_marks", Json{{"marks", Json::array()}}, "bad_params: 'marks' is empty"},
      {"show_match_marks",
       Json{{"marks", Json::array({Json{{"x", 1}, {"y", 1}, {"width", 4}, {"height", 4}},
                                   Json{{"x", 1}, {"y", 1}, {"width", 0}, {"height", 4}}})}},
       "bad_params: marks[].width/height must be positive"},
      {"show_input_cue", Json{{"y", 3}}, "bad_params: missing numeric 'x'"},
      {"show_input_cue", Json{{"x", 1}, {"y", 3}, {"kind", "tap"}},
       "bad_params: unknown cue kind 'tap' (click | move | down | up)"},
      {"show_corner_marker", Json{{"corner", "TOP-LEFT"}},
       "bad_params: corner 'TOP-LEFT' (top-left|top-right|bottom-left|bottom-right)"},
      {"show_display_border", Json{{"width", 100}}, "bad_params: missing numeric 'border.x'"},
      {"show_search_area", Json{{"x", 1}, {"y", 1}, {"width", 0}, {"height", 1}},
       "bad_params: area.width/height must be positive"},
      {"select_region", Json{{"display", {{"x", 1}}}}, "bad_params: missing numeric 'display.y'"},
      {"Show_banner", Json::object(), "Unknown method: Show_banner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    HostResult r = overlay_dispatch(c.method, c.params);
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.answer);
  }
  // Checked once after the whole table, so a single row that started the thread would fail the
  // test.
  EXPECT_FALSE(desktop_overlays().started());
}

TEST(OverlayGeometry, OutlinesShadesCuesAndBanner) {
  // Thickness 10 is cut to 6 / 2 = 3, so the right strip starts at x = 6 - 3 and is 30 - 2 * 3 =
  // 24 high.
  auto o = outline_strips({0, 0, 6, 30}, 10);
  EXPECT_EQ(o[0], (OverlayRect{0, 0, 6, 3}));
  EXPECT_EQ(o[3], (OverlayRect{3, 3, 3, 24}));
  EXPECT_EQ(outline_strips({5, 5, 1, 40}, 4)[0].height, 1);

  // A hole partly outside the outer rectangle: nothing is drawn outside it.
  auto s = shade_strips({-50, 10, 100, 20}, {0, 0, 200, 100});
  EXPECT_EQ(s[0], (OverlayRect{0, 0, 200, 10}));
  EXPECT_EQ(s[1], (OverlayRect{0, 30, 200, 70}));
  EXPECT_EQ(s[2].width, 0);  // no area: hidden
  EXPECT_EQ(s[3], (OverlayRect{50, 10, 150, 20}));
  // An empty hole at the corner: the bottom strip shades everything.
  EXPECT_EQ(shade_strips({0, 0, 0, 0}, {0, 0, 200, 100})[1], (OverlayRect{0, 0, 200, 100}));

  // Worked values: click 30 has pen 30 / 7 = 4 and side 2 * (30 + 4) + 8 = 76; click 8 falls back
  // to pen 3, so its side is 2 * (8 + 3) + 8 = 30; type 30 has radius 1650 / 100 = 16 after
  // integer division and side 2 * 16 + 16 = 48.
  struct Cue {
    CueKind kind;
    int32_t radius, r, side, pen;
  } cues[] = {{CueKind::kClick, 30, 30, 76, 4},
              {CueKind::kClick, 8, 8, 30, 3},
              {CueKind::kDown, 30, 12, 36, 2},
              {CueKind::kType, 30, 16, 48, 3}};
  for (const Cue& c : cues) {
    const CueGeometry g = cue_geometry(c.kind, c.radius);
    EXPECT_EQ(g.radius, c.r);
    EXPECT_EQ(g.side, c.side);
    EXPECT_EQ(g.pen, c.pen);
  }

  const BannerGeometry b = banner_geometry({0, 0, 1920, 1080}, 100, 1.5);
  EXPECT_EQ(b.rect.height, 96);
  EXPECT_GE(b.rect.width, 360);
  EXPECT_EQ(b.rect.y, 54);
  // A text wider than the work area does not widen the banner past it; the width stops 40 short of
  // 1920.
  EXPECT_EQ(banner_geometry({0, 0, 1920, 1080}, 5000, 1.0).rect.width, 1920 - 40);
  // The text is plain ASCII, so its 19 bytes are also 19 UTF-16 units, and the next line works out
  // 14 * 20 + 40 = 320.
  EXPECT_EQ(utf16_length("Qelvane for Desktop"), 19u);
  EXPECT_EQ(14 * (utf16_length("Qelvane for Desktop") + 1) + 40, 320u);
}

}  // namespace
}  // namespace qel::border
