// Screen rules: the rule set of a "reflex_run" call and the run that polls the screen and fires
// the rules' actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/host_context.h"
#include "host/host_result.h"
#include "host/image.h"
#include "screen_rules/area_look.h"
#include "screen_rules/watch_area.h"

namespace qel {

using ReflexClock = std::chrono::steady_clock;

// The name the text-recognition handler gives its local neural engine.
inline constexpr const char* kLocalOcrEngineName = "ocrs";

struct ColorWatch {
  uint8_t r = 0, g = 0, b = 0;
  uint8_t tolerance = 0;
  uint32_t min_width = 3, min_height = 3;
};
struct ImageWatch {
  RgbImage pattern;
  float min_score = 0.8f;
};
struct TextWatch {
  std::vector<std::u32string> words;  // lower-case, no white space, at least one
  std::optional<std::string> language;
  bool local_engine = false;
};
struct StillWatch {
  uint64_t still_ms = 1000;
};
using ReflexWatch = std::variant<ColorWatch, ImageWatch, TextWatch, StillWatch>;

struct ReflexClick {
  double x = 0, y = 0;  // physical screen pixels
  uint64_t button = 0;  // 0 left, 1 right, 2 middle
};
struct ReflexAction {
  std::optional<std::string> keys;
  std::optional<ReflexClick> click;
};

struct ReflexRule {
  ReflexWatch watch;
  std::optional<WatchArea> area;
  ReflexAction action;
  std::optional<double> left_below;
  std::optional<double> reaches_below;
  uint64_t present_ms = 0;
  uint64_t delay_ms = 0;
  uint64_t cooldown_ms = 0;
  uint64_t interval_ms = 40;
  uint64_t max_fires = std::numeric_limits<uint64_t>::max();  // the largest value: no limit
  bool stop = false;

  // Run state.
  ReflexClock::time_point next_due{};
  ReflexClock::time_point last_change{};
  std::optional<AreaLook> previous;  // the still watch's last look
  std::optional<ReflexClock::time_point> present_since;
  uint64_t fires = 0;
  bool retired = false;
};

// A non-negative whole number at `key` of `obj`, or `fallback`.
uint64_t count_or(const Json& obj, const char* key, uint64_t fallback);
// The number `v` holds; none for a missing value or another type.
std::optional<double> json_number(const Json* v);
// Split at Unicode white space, empty pieces dropped, each piece lower-cased.
std::vector<std::u32string> lower_tokens(std::string_view text);

// One element of "rules"; every rule starts due at `start`.
Result<ReflexRule> parse_reflex_rule(const Json& value, ReflexClock::time_point start);

// The whole run: {"elapsedMs", "ended", "firings"} or an error text. The actions' input goes
// through the input methods over `ctx`.
HostResult reflex_run_loop(const Json& params, HostContext& ctx);

// Performs a rule's action; answers its description ("keys …", "click x,y", joined by " + ").
Result<std::string> fire_reflex_action(const ReflexRule& rule, int32_t cue_x, int32_t cue_y,
                                       bool capture_visible, HostContext& ctx);

// Whole-token match of the rule's words against one line's tokens: the first start position.
std::optional<size_t> match_words(const std::vector<std::u32string>& words,
                                  const std::vector<std::u32string>& tokens);

}  // namespace qel
