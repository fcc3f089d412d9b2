// A screen rule as a reflex_run call gives it: its watch, area, action and timing.
#include <algorithm>

#include "host/hex_color.h"
#include "host/image_search.h"
#include "host/params.h"
#include "ocr/ocr.h"
#include "platform/saturate.h"
#include "screen_rules/reflex_rules.h"

namespace qel {

// A negative, fractional or non-numeric value counts as missing and gives the fallback, so a badly
// typed setting never fails the rule.
uint64_t count_or(const Json& obj, const char* key, uint64_t fallback) {
  return json_non_negative_integer(param(obj, key)).value_or(fallback);
}

std::optional<double> json_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

namespace {

Result<ColorWatch> read_color_watch(const Json& w) {
  const Json* c = param(w, "color");
  if (c == nullptr || !c->is_string()) return error("bad_params: color watch missing 'color'");
  const std::string& given = c->get_ref<const std::string&>();
  auto color = hex_color_param(given, given);
  if (!color) return std::move(color).take_error();
  ColorWatch cw;
  cw.r = color->r;
  cw.g = color->g;
  cw.b = color->b;
  // Saturated and not cut off: 300 becomes 255, where a plain cast would give 44.
  cw.tolerance = saturate_cast<uint8_t>(count_or(w, "tolerance", 0));
  cw.min_width = saturate_cast<uint32_t>(count_or(w, "minWidth", 3));
  cw.min_height = saturate_cast<uint32_t>(count_or(w, "minHeight", 3));
  return cw;
}

}  // namespace

std::vector<std::u32string> lower_tokens(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : ocr::utf8_to_u32(text)) {
    if (ocr::is_unicode_space(c)) {
      // A run of white space ends a word only once, because `cur` is empty after the first space:
      // "  Save   As " gives "save" and "as".
      if (!cur.empty()) out.push_back(ocr::full_lower(cur, true));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last word has no space after it to end it.
  if (!cur.empty()) out.push_back(ocr::full_lower(cur, true));
  return out;
}

namespace {

// Reads the part of the watch that belongs to its kind and sets `interval` to that kind's default
// pace, which parse_reflex_rule uses when the rule names none. Kinds are compared exactly, so
// "Color" is unknown.
Result<ReflexWatch> read_watch(const Json& w, const std::string& kind, uint64_t& interval) {
  if (kind == "color") {
    interval = 40;
    auto c = read_color_watch(w);
    if (!c.ok()) return error(c.error());
    return ReflexWatch(*c);
  }
  if (kind == "image") {
    interval = 40;
    const Json* p = param(w, "pattern");
    if (p == nullptr) return error("bad_params: image watch missing 'pattern'");
    auto decoded = decode_image_param(*p, "pattern");
    if (!decoded.ok()) return error(decoded.error());
    ImageWatch iw;
    iw.pattern = std::move(decoded->image);
    if (auto s = json_number(param(w, "minScore"))) iw.min_score = static_cast<float>(*s);
    return ReflexWatch(std::move(iw));
  }
  if (kind == "text") {
    interval = 250;
    const Json* t = param(w, "text");
    if (t == nullptr || !t->is_string()) return error("bad_params: text watch missing 'text'");
    TextWatch tw;
    tw.words = lower_tokens(t->get<std::string>());
    // Text of white space alone leaves no words, and match_words never matches an empty list, so
    // such a rule could not fire.
    if (tw.words.empty()) return error("bad_params: text watch is empty");
    if (const Json* l = param(w, "language"); l && l->is_string())
      tw.language = l->get<std::string>();
    const Json* e = param(w, "engine");
    // The comparison is exact: "OCRS" does not choose the local engine.
    tw.local_engine = e && e->is_string() && e->get<std::string>() == kLocalOcrEngineName;
    return ReflexWatch(std::move(tw));
  }
  if (kind == "still") {
    interval = 100;
    StillWatch sw;
    sw.still_ms = std::clamp<uint64_t>(count_or(w, "stillMs", 1000), 100, 30000);
    // Only the presence of the area is checked here; parse_reflex_rule reads its contents later,
    // after the action.
    if (param(w, "area") == nullptr) return error("bad_params: a 'still' watch needs an 'area'");
    return ReflexWatch(sw);
  }
  return error("bad_params: unknown watch kind '" + kind + "'");
}

}  // namespace

std::optional<size_t> match_words(const std::vector<std::u32string>& words,
                                  const std::vector<std::u32string>& tokens) {
  // Without the empty check, a list of no words would match at position 0.
  if (words.empty() || tokens.size() < words.size()) return std::nullopt;
  // The bound is a sum because subtracting unsigned sizes could wrap. Two words against three
  // tokens are tried at positions 0 and 1.
  for (size_t s = 0; s + words.size() <= tokens.size(); ++s) {
    bool all = true;
    for (size_t i = 0; i < words.size() && all; ++i)
      all = ocr::wildcard_match(words[i], tokens[s + i]);
    if (all) return s;
  }
  return std::nullopt;
}

// Stops at the first error, in the order watch, action, area, so a rule with several faults
// reports the earliest. Timing values are brought into range and do not cause errors.
Result<ReflexRule> parse_reflex_rule(const Json& value, ReflexClock::time_point start) {
  const Json* watch = param(value, "watch");
  if (watch == nullptr) return error("bad_params: rule missing 'watch'");
  const Json* kind = param(*watch, "kind");
  if (!watch->is_object() || watch->empty() || kind == nullptr || !kind->is_string()) {
    return error("bad_params: watch missing 'kind' (color | image | text)");
  }
  ReflexRule rule;
  uint64_t default_interval = 40;
  auto w = read_watch(*watch, kind->get<std::string>(), default_interval);
  if (!w.ok()) return error(w.error());
  rule.watch = std::move(w).value();

  const Json* action = param(value, "action");
  if (action == nullptr) return error("bad_params: rule missing 'action'");
  // Keys and click are independent: a rule may have both, one or neither. Keys that are not a
  // string are ignored, whereas a click that is present must have a numeric x and y.
  if (const Json* keys = param(*action, "keys"); keys && keys->is_string()) {
    rule.action.keys = keys->get<std::string>();
  }
  if (const Json* click = param(*action, "click")) {
    auto x = json_number(param(*click, "x"));
    if (!x) return error("bad_params: click.x");
    auto y = json_number(param(*click, "y"));
    if (!y) return error("bad_params: click.y");
    rule.action.click = ReflexClick{*x, *y, count_or(*click, "button", 0)};
  }

  auto area = read_watch_area(param(*watch, "area"));
  if (!area.ok()) return error(area.error());
  rule.area = *area;

  // A "when" that is no object is ignored, leaving no limits and a presence time of 0.
  if (const Json* when = param(value, "when"); when && when->is_object()) {
    rule.left_below = json_number(param(*when, "leftBelow"));
    rule.reaches_below = json_number(param(*when, "reachesBelow"));
    rule.present_ms = std::min<uint64_t>(30000, count_or(*when, "presentMs", 0));
  }
  rule.delay_ms = std::min<uint64_t>(5000, count_or(value, "delayMs", 0));
  rule.cooldown_ms = std::min<uint64_t>(60000, count_or(value, "cooldownMs", 0));
  // Both limits apply to the kind's default as well as to a given value: 1 becomes 20 and 9999
  // becomes 5000.
  rule.interval_ms =
      std::clamp<uint64_t>(count_or(value, "intervalMs", default_interval), 20, 5000);
  // 0 is raised to 1, so a rule cannot be set up never to fire. A negative or fractional value
  // leaves the unlimited default in place.
  if (auto m = json_non_negative_integer(param(value, "maxFires")))
    rule.max_fires = std::max<uint64_t>(1, *m);
  // Only a JSON true sets this; 1 and "yes" count as false.
  const Json* stop = param(value, "stop");
  rule.stop = stop && stop->is_boolean() && stop->get<bool>();

  rule.next_due = start;
  rule.last_change = start;
  return rule;
}

}  // namespace qel
