// Pieces the screen-reading ops share around their host calls: the per-op capture choice, OCR
// options, capture stamps, colour regions as script match objects and the best image match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script_ops/capture_option.h"
#include "script_ops/op_args.h"
#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

// Copies args.engine (a text) and args.language (any value) into the host parameters.
void ocr_engine_args(const Json& args, Json& params);

struct CaptureStampValues {
  Json capture_id;       // copied from the answer; null when absent
  Json capture_time_ms;  // a number or null
  Json capture_age_ms;   // now minus the time, one decimal, at least 0; null with the time
};
CaptureStampValues capture_stamp(const Json& answer);
// Stamps every match with the answer's capture stamp, then stores (id, time) in last_capture,
// an empty list too.
void stamp_capture_result(std::vector<Json>& matches, const Json& answer, AppState& state);

// Host colour regions in physical pixels -> script match objects in screen points, the largest
// (the later on equal areas) marked best, in reading order.
std::vector<Json> convert_color_regions(const std::vector<AppDisplay>& displays,
                                        const Json& regions);
double rect_area(const Json& match);
bool reading_order_less(double tolerance, const Json& a, const Json& b);

// The index of the highest numeric "score" (a later item wins a tie); none for an empty list.
std::optional<size_t> best_score_index(const std::vector<Json>& items);

// A finite number as JSON, anything else as null (what scripts receive for coordinates).
Json finite_or_null(double v);

// Whether runs show their on-screen cues (the setting in force now).
bool animations_on(AppState& s);
// An area as {x, y, width, height}: in screen points as they are, in physical pixels with what is
// not finite as null.
Json area_points_json(const Area& a);
Json physical_json(const Area& a);
// Seconds to whole milliseconds (half away from zero), 0 for anything not above 0, saturating.
uint64_t seconds_to_ms(double seconds);
// The shortest decimal text of a number for messages ("10", "2.5", "0.8").
std::string shortest_number(double v);

}  // namespace qel
