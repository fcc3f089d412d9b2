// Screen rules against the real X server: probes paint what the rules look for and record what
// the rules do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/host_context.h"
#include "host/image.h"
#include "overlays/border.h"
#include "ocr/test_text_image.h"
#include "screen_rules/reflex_rules.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using test::ProbeEvent;
using test::ProbeWindow;

Json area(int x, int y, int w, int h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

Json color_rule(const char* color, Json a, Json action) {
  return {{"watch", {{"kind", "color"}, {"color", color}, {"area", std::move(a)}}},
          {"action", std::move(action)}};
}

HostResult run(Json params) { return host_dispatch("reflex_run", params); }

bool clicked(const std::vector<ProbeEvent>& ev) {
  for (const auto& e : ev) {
    if (e.kind == ProbeEvent::kButtonRelease) return true;
  }
  return false;
}

class ReflexRun : public ::testing::Test {
 protected:
  void SetUp() override { test::TestDisplay::shared(); }
};

TEST_F(ReflexRun, ColourRuleClicksWhatTheProbePaints) {
  ProbeWindow probe({.x = 300, .y = 300, .width = 60, .height = 40}, 0x20c040);
  Json rule =
      color_rule("#20C040", area(200, 200, 300, 300), {{"click", {{"x", 330.4}, {"y", 320.2}}}});
  rule["maxFires"] = 1;
  auto r = run({{"rules", {rule}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ended"], "all-retired");
  ASSERT_EQ((*r)["firings"].size(), 1u);
  const Json& f = (*r)["firings"][0];
  EXPECT_EQ(f["rule"], 0);
  EXPECT_EQ(std::make_tuple(f["x"], f["y"], f["width"], f["height"]),
            std::make_tuple(Json(300), Json(300), Json(60), Json(40)));
  EXPECT_EQ(f["action"], "click 330,320");
  ASSERT_TRUE(probe.wait_for(clicked));
  for (const auto& e : probe.events()) {
    if (e.kind == ProbeEvent::kButtonPress) {
      EXPECT_EQ(e.root_x, 330);
      EXPECT_EQ(e.root_y, 320);
      EXPECT_EQ(e.button, 1u);
    }
  }
}

TEST_F(ReflexRun, ConditionsDecideWhetherARuleFires) {
  ProbeWindow probe({.x = 300, .y = 300, .width = 60, .height = 40}, 0xc02040);
  struct Case {
    Json when;
    bool fires;
  } cases[] = {
      {{{"leftBelow", 300}}, false},
      {{{"leftBelow", 301}}, true},
      {{{"reachesBelow", 340}}, true},
      {{{"reachesBelow", 341}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_text(c.when));
    Json rule = color_rule("c02040", area(250, 250, 200, 200), Json::object());
    rule["when"] = c.when;
    rule["maxFires"] = 1;
    auto r = run({{"rules", {rule}}, {"timeoutMs", 300}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["ended"], c.fires ? "all-retired" : "timeout");
    EXPECT_EQ((*r)["firings"].size(), c.fires ? 1u : 0u);
    if (!c.fires) {
      EXPECT_GE((*r)["elapsedMs"].get<int>(), 300);
    }
  }
}

TEST_F(ReflexRun, PresenceCooldownStopAndOrder) {
  ProbeWindow probe({.x = 100, .y = 600, .width = 50, .height = 50}, 0x3355ff);
  Json base = color_rule("3355ff", area(50, 550, 200, 200), Json::object());

  // presentMs: the first firing comes only after the item has been seen that long.
  Json present = base;
  present["when"] = {{"presentMs", 300}};
  present["maxFires"] = 1;
  auto r = run({{"rules", {present}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE((*r)["firings"][0]["t"].get<int>(), 300);

  // cooldown: successive firings lie at least a cooldown apart.
  Json cool = base;
  cool["cooldownMs"] = 250;
  cool["maxFires"] = 3;
  r = run({{"rules", {cool}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["firings"].size(), 3u);
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE((*r)["firings"][i]["t"].get<int>() - (*r)["firings"][i - 1]["t"].get<int>(), 250);
  }

  // A stop rule ends the run at its firing; the rule after it is not looked at in that pass.
  Json stopper = base;
  stopper["stop"] = true;
  r = run({{"rules", {stopper, base}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ended"], "stop-rule");
  ASSERT_EQ((*r)["firings"].size(), 1u);
  EXPECT_EQ((*r)["firings"][0]["rule"], 0);
  EXPECT_EQ((*r)["firings"][0]["action"], "");

  // quiet: ends after a stretch without firings.
  Json never = color_rule("010203", area(50, 550, 200, 200), Json::object());
  r = run({{"rules", {never}}, {"quietMs", 250}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["ended"], "quiet");
  EXPECT_GE((*r)["elapsedMs"].get<int>(), 250);
}

TEST_F(ReflexRun, KeysAreTypedThenAFailedClickReportsTheFiringsSoFar) {
  ProbeWindow probe({.x = 700, .y = 100, .width = 80, .height = 80}, 0xee7700);
  ASSERT_TRUE(probe.focus());
  Json typer = color_rule("ee7700", area(650, 50, 200, 200), {{"keys", "ok"}});
  typer["maxFires"] = 1;
  Json bad = color_rule("ee7700", area(650, 50, 200, 200),
                        {{"keys", "!"}, {"click", {{"x", 710}, {"y", 110}, {"button", 7}}}});
  bad["delayMs"] = 100;
  auto r = run({{"rules", {typer, bad}}, {"timeoutMs", 5000}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("firings so far: [{\"action\":\"keys ok\""), std::string::npos)
      << r.error();
  EXPECT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    int presses = 0;
    for (const auto& e : ev) presses += e.kind == ProbeEvent::kKeyRelease;
    return presses >= 3;
  }));
  EXPECT_EQ(probe.typed_text(), "ok!");
}

// A synthesizer that writes down the input a rule's action sends.
class Written : public input::Synthesizer {
 public:
  explicit Written(std::vector<std::string>& log) : log_(log) {}
  VoidResult move_to(input::Point p) override {
    at_ = p;
    return note("move " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  VoidResult button(input::MouseButton b, bool down) override {
    return note("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
  }
  VoidResult key(const input::Key&, input::KeyAction) override { return note("key"); }
  VoidResult scroll(int32_t, bool) override { return note("scroll"); }
  VoidResult type(const std::vector<input::TypedUnit>& units) override {
    std::u32string s;
    for (const auto& u : units) s += u.ch;
    return note("type " + input::u32_to_utf8(s));
  }
  Result<input::Point> pointer() override { return at_; }

 private:
  VoidResult note(std::string what) {
    log_.push_back(std::move(what));
    return ok_status();
  }
  std::vector<std::string>& log_;
  input::Point at_{0, 0};
};

// A rule's keys and click go through the input of the context the run is handed, not the
// desktop's.
TEST_F(ReflexRun, ActionsSendThroughTheRunsContext) {
  std::vector<std::string> sent;
  ScreenCapture captures;
  border::OverlayQueue overlays;
  HostContext ctx;
  ctx.capture = &captures;
  ctx.overlays = &overlays;
  ctx.make_synthesizer = [&]() -> Result<std::unique_ptr<input::Synthesizer>> {
    return std::unique_ptr<input::Synthesizer>(new Written(sent));
  };
  Json rule = {{"watch", {{"kind", "still"}, {"stillMs", 100}, {"area", area(890, 490, 60, 60)}}},
               {"action", {{"keys", "ok"}, {"click", {{"x", 710}, {"y", 110}}}}},
               {"maxFires", 1}};
  auto r = host_dispatch(ctx, "reflex_run", {{"rules", {rule}}, {"timeoutMs", 20000}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["firings"].size(), 1u);
  EXPECT_EQ((*r)["firings"][0]["action"], "keys ok + click 710,110");
  EXPECT_EQ(sent,
            (std::vector<std::string>{"type ok", "move 710,110", "button 0 down", "button 0 up"}));
  EXPECT_TRUE(overlays.started());  // the keys' cue, drawn by the context's overlay thread
}

// The host methods a text rule calls, and what the reader below answers them.
std::vector<std::pair<std::string, Json>> g_asked;

HostResult read_go(HostContext&, std::string_view method, const Json& params) {
  g_asked.emplace_back(std::string(method), params);
  return Json{
      {"lines",
       {{{"words",
          {{{"text", "Go"}, {"rect", {{"x", 12}, {"y", 7}, {"width", 20}, {"height", 10}}}}}}}}}};
}

// A text rule looks through the captures of the run's context and reads the text through the
// context's calls: what the reader there answers is what the rule finds.
TEST_F(ReflexRun, TextRulesLookAndReadThroughTheRunsContext) {
  g_asked.clear();
  ScreenCapture captures;
  HostContext ctx;
  ctx.capture = &captures;
  ctx.call = read_go;
  Json rule = {{"watch", {{"kind", "text"}, {"text", "go"}, {"area", area(100, 120, 200, 100)}}},
               {"action", Json::object()},
               {"maxFires", 1}};
  auto r = host_dispatch(ctx, "reflex_run", {{"rules", {rule}}, {"timeoutMs", 20000}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ended"], "all-retired");
  ASSERT_EQ((*r)["firings"].size(), 1u);
  const Json& f = (*r)["firings"][0];
  EXPECT_EQ(std::make_tuple(f["x"], f["y"], f["width"], f["height"]),
            std::make_tuple(Json(112), Json(127), Json(20), Json(10)));
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(g_asked[0].first, "ocr_image");
  EXPECT_TRUE(g_asked[0].second.contains("content"));
  EXPECT_GE(captures.last_capture_info().capture_id, 1u);
}

TEST_F(ReflexRun, StillRuleFiresAboutEveryStillMs) {
  ProbeWindow probe({.x = 900, .y = 500, .width = 40, .height = 40}, 0x777777);
  // Three firings, however long a busy machine takes for them: each at least stillMs after the
  // one before (the area stays still throughout), and the run ends when the rule has fired out.
  Json rule = {{"watch", {{"kind", "still"}, {"stillMs", 300}, {"area", area(890, 490, 60, 60)}}},
               {"action", Json::object()},
               {"maxFires", 3}};
  auto r = run({{"rules", {rule}}, {"timeoutMs", 20000}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ended"], "all-retired");
  const Json& f = (*r)["firings"];
  ASSERT_EQ(f.size(), 3u);
  EXPECT_GE(f[0]["t"].get<int>(), 300);
  for (size_t i = 1; i < f.size(); ++i)
    EXPECT_GE(f[i]["t"].get<int>() - f[i - 1]["t"].get<int>(), 300);
  EXPECT_EQ(std::make_tuple(f[0]["x"], f[0]["y"], f[0]["width"], f[0]["height"]),
            std::make_tuple(Json(890), Json(490), Json(60), Json(60)));
}

TEST_F(ReflexRun, ImageRuleFiresOnAPattern) {
  RgbImage pattern(24, 24);
  for (uint32_t y = 0; y < 24; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      uint8_t* p = pattern.row(y) + x * 3;
      p[0] = static_cast<uint8_t>(x * 10);
      p[1] = static_cast<uint8_t>(y * 10);
      p[2] = static_cast<uint8_t>((x ^ y) * 9);
    }
  }
  ProbeWindow probe({.x = 1200, .y = 200, .width = 24, .height = 24});
  probe.show_rgb(pattern.pixels, 24, 24);
  auto png = *encode_png(pattern, std::nullopt);
  Json rule = {{"watch",
                {{"kind", "image"},
                 {"pattern", {{"data", base64_encode(png)}}},
                 {"area", area(1100, 100, 300, 300)}}},
               {"action", Json::object()},
               {"maxFires", 1}};
  auto r = run({{"rules", {rule}}, {"timeoutMs", 5000}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["firings"].size(), 1u);
  EXPECT_EQ((*r)["firings"][0]["x"], 1200);
  EXPECT_EQ((*r)["firings"][0]["y"], 200);
}

TEST_F(ReflexRun, TextRuleFiresOnAWordWithBothEngines) {
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  ocr::testing::TextCanvas canvas(360, 60, 0xffffff);
  canvas.draw_text(12, 14, "Open Save As", 24, 0x000000);
  ProbeWindow probe({.x = 400, .y = 700, .width = 360, .height = 60});
  probe.show_rgb(canvas.image().pixels, 360, 60);
  for (Json engine : {Json(nullptr), Json("ocrs")}) {
    SCOPED_TRACE(json_text(engine));
    Json watch = {{"kind", "text"}, {"text", "sav* as"}, {"area", area(390, 690, 380, 80)}};
    if (!engine.is_null()) watch["engine"] = engine;
    Json rule = {{"watch", watch}, {"action", Json::object()}, {"maxFires", 1}};
    auto r = run({{"rules", {rule}}, {"timeoutMs", 20000}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["firings"].size(), 1u) << json_text(*r);
    int x = (*r)["firings"][0]["x"];
    // The item is the word "Save": right of "Open", inside the probe.
    EXPECT_GT(x, 400 + 40);
    EXPECT_LT(x, 400 + 200);
  }
}

}  // namespace
}  // namespace qel

namespace {

// The rules post input cues, which start the overlay windows' thread; like every thread of the
// host it is detached and ends with the process. The test process therefore ends without running
// static destructors under that thread.
class EndWithoutStaticDestructors : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
  }
};
const auto* const kEndEnvironment =
    ::testing::AddGlobalTestEnvironment(new EndWithoutStaticDestructors);

}  // namespace
