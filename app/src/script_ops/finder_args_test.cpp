/*
 * Checks the finder helpers on hand-made JSON, without a host or a real screen. Regions go in as
 * physical pixels and the resulting matches are compared by position, since their order is part of
 * the result. The stamp tests read the real clock, so their times lie well away from now or are
 * checked only against a lower bound.
 */
#include "script_ops/finder_args.h"

#include <gtest/gtest.h>

#include "platform/x11_capture.h"
#include "script_ops/capture_option.h"
#include "script_ops/dispatcher.h"

namespace qel {
namespace {

// On this one display points come out equal to pixels, so the expected numbers can be worked out
// from the regions directly.
const std::vector<AppDisplay> kOne = {{0, 0, 1920, 1080, 1.0}};

Json region(double x, double y, double w, double h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST(FinderArgs, ColourRegionsBecomeMatchesInReadingOrderWithTheLargestBest) {
  // First region 20 high: rows of 10. Centres at y 96 and 104 share row 10 (ordered by x);
  // 115 falls into row 12.
  Json regions = Json::array({region(300, 86, 10, 20), region(100, 94, 10, 20),
                              region(50, 105, 30, 20), region(10, 105, 4, 20)});
  // The centres are (305, 96), (105, 104), (65, 115) and (12, 115), which gives rows 10, 10, 12
  // and 12. Sorting by x within a row puts 105 before 305 and 12 before 65. The largest area, 30 x
  // 20 = 600, therefore ends up last.
  auto m = convert_color_regions(kOne, regions);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["x"], 105);
  EXPECT_EQ(m[1]["x"], 305);
  EXPECT_EQ(m[2]["x"], 12);
  EXPECT_EQ(m[3]["x"], 65);
  EXPECT_EQ(m[3]["best"], true);
  EXPECT_EQ(m[0]["best"], false);
  // The dump fixes the complete set of keys and the integer form: 65.0 would equal 65 in the
  // checks above but would print differently.
  EXPECT_EQ(m[3].dump(), R"({"best":true,"rect":{"height":20,"left":50,"top":105,"width":30},)"
                         R"("scope":"desktop","x":65,"y":115})");

  // Equal areas: the later region of the host's order is best.
  auto eq = convert_color_regions(kOne, Json::array({region(0, 0, 4, 4), region(10, 0, 4, 4)}));
  EXPECT_EQ(eq[0]["best"], false);
  EXPECT_EQ(eq[1]["best"], true);
  // Rounding half away from zero, size from the unrounded difference.
  auto half = convert_color_regions(kOne, Json::array({region(0.5, 1.5, 3, 3)}));
  EXPECT_EQ(half[0]["rect"]["left"], 1);
  EXPECT_EQ(half[0]["rect"]["top"], 2);
  // The centre is 0.5 + 1.5 = 2. Computed from the rounded left edge it would be 2.5 and round to
  // 3.
  EXPECT_EQ(half[0]["x"], 2);
  EXPECT_TRUE(convert_color_regions(kOne, Json::array()).empty());
}

TEST(FinderArgs, CaptureStampsAndLastCapture) {
  AppStateHandle state = make_app_state(default_settings(), std::nullopt);
  std::vector<Json> matches = {Json::object(), Json::object()};
  stamp_capture_result(matches, Json{{"captureId", "f7"}}, *state);
  for (const Json& m : matches) {
    EXPECT_EQ(m["captureId"], "f7");
    EXPECT_TRUE(m["captureTimeMs"].is_null());
    EXPECT_TRUE(m["captureAgeMs"].is_null());
  }
  EXPECT_EQ(state->last_capture.get().capture_id, "f7");
  EXPECT_TRUE(state->last_capture.get().capture_time_ms.is_null());

  // A minute ahead of the clock, far enough that the age stays 0 however long the test takes.
  const double future = epoch_millis() + 60000;
  CaptureStampValues s = capture_stamp(Json{{"captureId", 3}, {"captureTimeMs", future}});
  EXPECT_EQ(s.capture_age_ms, 0.0);
  EXPECT_EQ(s.capture_time_ms, future);
  CaptureStampValues past = capture_stamp(Json{{"captureTimeMs", epoch_millis() - 1000}});
  ASSERT_TRUE(past.capture_age_ms.is_number());
  // Only a lower bound, because time passes between the two clock readings.
  EXPECT_GE(past.capture_age_ms.get<double>(), 1000.0);
  EXPECT_TRUE(past.capture_id.is_null());

  // With no matches to stamp, the stored capture must still change from f7 to f8.
  std::vector<Json> none;
  stamp_capture_result(none, Json{{"captureId", "f8"}, {"captureTimeMs", 5}}, *state);
  EXPECT_EQ(state->last_capture.get().capture_id, "f8");
  EXPECT_EQ(state->last_capture.get().capture_time_ms, 5);
}

TEST(FinderArgs, BestScoreAndOcrOptions) {
  EXPECT_EQ(best_score_index({}), std::nullopt);
  // Items 1 and 2 tie at 0.95 and the later wins. The text "1" is not a number, counts as 0 and
  // loses.
  EXPECT_EQ(best_score_index({Json{{"score", 0.9}}, Json{{"score", 0.95}}, Json{{"score", 0.95}},
                              Json{{"score", "1"}}}),
            2u);
  // Both count as 0, so the tie rule picks the last item.
  EXPECT_EQ(best_score_index({Json::object(), Json::object()}), 1u);

  Json params = Json::object();
  ocr_engine_args(Json{{"engine", 5}, {"language", nullptr}}, params);
  EXPECT_EQ(params, (Json{{"language", nullptr}}));
  // The second call writes into the same `params`: the engine is added, and the earlier null
  // language stays because these arguments have none.
  ocr_engine_args(Json{{"engine", "ocrs"}}, params);
  EXPECT_EQ(params["engine"], "ocrs");
}

TEST(FinderArgs, CaptureOptionIsExact) {
  using platform::CaptureMode;
  // Case and spaces must match exactly. Another type, a missing key or arguments that are not an
  // object select the default mode without an error.
  const struct Case {
    Json args;
    CaptureMode mode;
  } cases[] = {
      {{{"capture", "latest"}}, CaptureMode::kLatest},
      {{{"capture", "new"}}, CaptureMode::kNew},
      {{{"capture", "same"}}, CaptureMode::kSame},
      {{{"capture", "Latest"}}, CaptureMode::kDefault},  // not a mode: the default
      {{{"capture", " same"}}, CaptureMode::kDefault},
      {{{"capture", ""}}, CaptureMode::kDefault},
      {{{"capture", 2}}, CaptureMode::kDefault},
      {Json::object(), CaptureMode::kDefault},
      {Json::array({"same"}), CaptureMode::kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(int(capture_option(c.args)), int(c.mode));
  }
}

}  // namespace
}  // namespace qel
