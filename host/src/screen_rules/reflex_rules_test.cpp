/*
 * Checks how the rules of a run are read, how their values default and clamp, and how words match
 * tokens. Faulty rule sets go through reflex_run_loop, so the checks on the set itself are covered
 * too, while accepted rules go straight to parse_reflex_rule and have their fields inspected.
 * Error texts are compared whole, so rewording a message in the readers means changing it here as
 * well.
 */
#include <gtest/gtest.h>

#include "host/image.h"
#include "screen_rules/reflex_rules.h"

namespace qel {
namespace {

// The default action is an empty object, which the parser accepts, so a case can fail on its watch
// alone.
Json rule_with(Json watch, Json action = Json::object()) {
  return Json{{"watch", std::move(watch)}, {"action", std::move(action)}};
}

TEST(ReflexRules, ReaderErrors) {
  // Some rows hold more than one fault and so fix the order of the checks. The 'still' rule
  // without area and action must complain about the area, because the watch is read first. The one
  // with a zero-width area and no action must complain about the action, because the area's
  // contents are read last. The row with the \xC3\xA9 bytes has six bytes but only four
  // characters, so it passes the length check and fails as not hex; its literal is split to keep
  // "00" out of the escape.
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "bad_params: missing 'rules' array"},
      {{{"rules", 5}}, "bad_params: missing 'rules' array"},
      {{{"rules", Json::array()}}, "bad_params: 1-16 rules"},
      {{{"rules", Json::array({1})}}, "bad_params: rule missing 'watch'"},
      {{{"rules", {rule_with(Json::object())}}},
       "bad_params: watch missing 'kind' (color | image | text)"},
      {{{"rules", {rule_with({{"kind", 3}})}}},
       "bad_params: watch missing 'kind' (color | image | text)"},
      {{{"rules", {rule_with({{"kind", "Color"}})}}}, "bad_params: unknown watch kind 'Color'"},
      {{{"rules", {rule_with({{"kind", "color"}})}}}, "bad_params: color watch missing 'color'"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", "ff000"}})}}},
       "bad_params: color 'ff000' is not rrggbb"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", "##ff0000"}})}}},
       "bad_params: color '##ff0000' is not rrggbb"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", ""}})}}},
       "bad_params: color '' is not rrggbb"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", "#gg0000"}})}}},
       "bad_params: color is not hex"},
      {{{"rules",
         {rule_with({{"kind", "color"},
                     {"color",
                      "\xC3\xA9\xC3\xA9"
                      "00"}})}}},
       "bad_params: color is not hex"},
      {{{"rules", {rule_with({{"kind", "image"}})}}}, "bad_params: image watch missing 'pattern'"},
      {{{"rules", {rule_with({{"kind", "text"}, {"text", 5}})}}},
       "bad_params: text watch missing 'text'"},
      {{{"rules", {rule_with({{"kind", "text"}, {"text", " \t "}})}}},
       "bad_params: text watch is empty"},
      {{{"rules", {Json{{"watch", {{"kind", "still"}}}}}}},
       "bad_params: a 'still' watch needs an 'area'"},
      {{{"rules",
         {Json{
             {"watch",
              {{"kind", "still"}, {"area", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}}}}}},
       "bad_params: rule missing 'action'"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", "ff0000"}}, {{"click", {{"x", 10}}}})}}},
       "bad_params: click.y"},
      {{{"rules",
         {rule_with({{"kind", "color"}, {"color", "ff0000"}},
                    {{"click", {{"x", "10"}, {"y", 5}}}})}}},
       "bad_params: click.x"},
      {{{"rules", {rule_with({{"kind", "color"}, {"color", "ff0000"}}, {{"click", 4}})}}},
       "bad_params: click.x"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(json_text(c.params));
    auto r = reflex_run_loop(c.params, desktop_context());
    // An ASSERT, because asking a successful result for its error text would make no sense.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Seventeen rules are too many; the second of three bad rules stops everything.
  Json good = rule_with({{"kind", "color"}, {"color", "ff0000"}});
  Json many = Json::array();
  // One more than the limit of 16. The repeated rule is valid, so only the count can be refused.
  for (int i = 0; i < 17; ++i) many.push_back(good);
  EXPECT_EQ(reflex_run_loop({{"rules", many}}, desktop_context()).error(),
            "bad_params: 1-16 rules");
  Json three = {good, rule_with({{"kind", "nope"}}), good};
  EXPECT_EQ(reflex_run_loop({{"rules", three}}, desktop_context()).error(),
            "bad_params: unknown watch kind 'nope'");
}

// First a rule with nothing optional in it, then rows of values that are too large, too small or
// of the wrong type, then the settings that belong to text and still watches.
TEST(ReflexRules, DefaultsAndClamps) {
  auto now = ReflexClock::now();
  // The leading '#' and the upper-case digits are part of the test: both forms must be accepted.
  auto rule =
      parse_reflex_rule(rule_with({{"kind", "color"}, {"color", "#FF0000"}}, {{"keys", "x"}}), now);
  ASSERT_TRUE(rule.ok()) << rule.error();
  auto& c = std::get<ColorWatch>(rule->watch);
  EXPECT_EQ(std::tie(c.r, c.g, c.b, c.tolerance, c.min_width, c.min_height),
            std::make_tuple(uint8_t(255), uint8_t(0), uint8_t(0), uint8_t(0), 3u, 3u));
  EXPECT_FALSE(rule->area);
  EXPECT_EQ(rule->interval_ms, 40u);
  EXPECT_EQ(rule->max_fires, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rule->action.keys, "x");
  EXPECT_FALSE(rule->stop);

  // The rows cover, in turn, values above their limits (a delay of 9000 becomes 5000), values
  // below them (an interval of 1 becomes 20, maxFires 0 becomes 1), a mix of too large and
  // negative ones, and wrong types. Negative and fractional numbers must act as if missing: a
  // tolerance of -5 or 12.5 gives 0.
  struct Case {
    Json extra;        // merged into the rule
    Json watch_extra;  // merged into the watch
    uint64_t delay, cooldown, interval, max_fires, present;
    int tolerance;
    bool stop;
  } cases[] = {
      {{{"delayMs", 9000}, {"cooldownMs", 100000}, {"when", {{"presentMs", 45000}}}},
       {{"tolerance", 300}},
       5000,
       60000,
       40,
       UINT64_MAX,
       30000,
       255,
       false},
      {{{"intervalMs", 1}, {"maxFires", 0}, {"stop", true}},
       {{"tolerance", -5}},
       0,
       0,
       20,
       1,
       0,
       0,
       true},
      {{{"intervalMs", 9999}, {"maxFires", -1}, {"stop", "yes"}},
       {{"tolerance", 12.5}},
       0,
       0,
       5000,
       UINT64_MAX,
       0,
       0,
       false},
      {{{"maxFires", 2.5}, {"stop", 1}, {"when", 7}},
       Json::object(),
       0,
       0,
       40,
       UINT64_MAX,
       0,
       0,
       false},
  };
  for (const auto& cs : cases) {
    Json w = {{"kind", "color"}, {"color", "00ff00"}};
    // Merged before the rule is built, because `update` replaces whole top-level keys: a "watch"
    // in the rule's extras would drop the kind and colour set here. It needs an object, so a row
    // with nothing to add passes an empty one.
    w.update(cs.watch_extra);
    Json r = rule_with(w);
    r.update(cs.extra);
    SCOPED_TRACE(json_text(r));
    auto p = parse_reflex_rule(r, now);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->delay_ms, cs.delay);
    EXPECT_EQ(p->cooldown_ms, cs.cooldown);
    EXPECT_EQ(p->interval_ms, cs.interval);
    EXPECT_EQ(p->max_fires, cs.max_fires);
    EXPECT_EQ(p->present_ms, cs.present);
    // The field is a uint8_t and the expected value an int, so the row can state 255 as a plain
    // number.
    EXPECT_EQ(std::get<ColorWatch>(p->watch).tolerance, cs.tolerance);
    EXPECT_EQ(p->stop, cs.stop);
  }

  // Outer and repeated spaces must leave no empty words, and the upper-case engine name must not
  // select the local engine; the next rule gives the exact name and does.
  auto text = parse_reflex_rule(
      rule_with({{"kind", "text"}, {"text", "  Save   As "}, {"engine", "OCRS"}}), now);
  ASSERT_TRUE(text.ok());
  auto& tw = std::get<TextWatch>(text->watch);
  EXPECT_EQ(tw.words, (std::vector<std::u32string>{U"save", U"as"}));
  EXPECT_FALSE(tw.local_engine);
  EXPECT_EQ(text->interval_ms, 250u);
  auto local =
      parse_reflex_rule(rule_with({{"kind", "text"}, {"text", "x"}, {"engine", "ocrs"}}), now);
  EXPECT_TRUE(std::get<TextWatch>(local->watch).local_engine);
  // 5 ms is raised to the minimum of 100, and the negative x must survive, as areas may lie left
  // of the primary display.
  auto still =
      parse_reflex_rule(rule_with({{"kind", "still"},
                                   {"stillMs", 5},
                                   {"area", {{"x", -10}, {"y", 0}, {"width", 5}, {"height", 5}}}}),
                        now);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(std::get<StillWatch>(still->watch).still_ms, 100u);
  EXPECT_EQ(still->area->x, -10);
  // An action that is no object does nothing but is accepted.
  EXPECT_TRUE(parse_reflex_rule(rule_with({{"kind", "color"}, {"color", "000000"}}, 1), now).ok());
}

TEST(ReflexRules, WordMatching) {
  auto toks = [](std::initializer_list<const char32_t*> t) {
    std::vector<std::u32string> v;
    for (auto* s : t) v.emplace_back(s);
    return v;
  };
  // "sav*" fails on "file" at position 0; at position 1 both words match, and that start is the
  // answer.
  EXPECT_EQ(match_words(toks({U"sav*", U"as"}), toks({U"file", U"save", U"as"})), 1u);
  // A word has to cover its whole token, so "save" does not match "saved" unless it ends in a
  // wildcard, as in the next line.
  EXPECT_FALSE(match_words(toks({U"save"}), toks({U"saved"})));
  EXPECT_EQ(match_words(toks({U"save*"}), toks({U"saved"})), 0u);
  EXPECT_EQ(match_words(toks({U"s?ve"}), toks({U"x", U"save"})), 1u);
  // More words than tokens can never match, even though the first word fits.
  EXPECT_FALSE(match_words(toks({U"a", U"b"}), toks({U"a"})));
}

// With no quiet time allowed, the run has to end by itself with the reason "quiet". The rule has
// neither keys nor click, so the test sends no input.
TEST(ReflexRules, QuietZeroEndsAtOnceWithoutFirings) {
  auto r = reflex_run_loop(
      {{"rules", {rule_with({{"kind", "color"}, {"color", "123456"}})}}, {"quietMs", 0}},
      desktop_context());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ended"], "quiet");
  // Must be an empty array: a missing key would read as null here and fail the comparison.
  EXPECT_EQ((*r)["firings"], Json::array());
}

}  // namespace
}  // namespace qel
