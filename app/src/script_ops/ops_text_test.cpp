// textSearch and waitStill: argument rules and messages against a scripted host, and a text
// search on the real X server through the real host and OCR engines.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "host/host.h"
#include "ocr/test_text_image.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

// Each test gets fresh app state. Tests that call script_host replace the state's host with a
// recording one; the others keep the host that make_app_state provided.
class TextOps : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    Settings s = default_settings();
    // Keeps the operations out of their animation branches, so no search area or match marks are
    // drawn over the screen under test.
    s.playDesktopAnimations = false;
    ctx_.state = make_app_state(s, std::nullopt);
  }
  // A host that answers `answer` to the wait method (after the slice it was given, at most
  // 100 ms) and records the parameters; every other method goes to the real router.
  void script_host(const std::string& method, Json answer) {
    // The lambda holds a pointer to the fixture but its own copies of the method name and answer.
    // A second call swaps the host and leaves earlier recordings in place, so tests clear sent_
    // themselves.
    ctx_.state->host =
        HostRoad([this, method, answer](std::string_view m, const Json& p) -> HostResult {
          if (m != method) return host_dispatch(m, p);
          {
            // The inner block frees the mutex before the sleep, so first_sent and sent_count never
            // wait for a pretended slice.
            std::lock_guard<std::mutex> lock(mu_);
            sent_.push_back(p);
          }
          // A request without timeoutMs counts as a zero slice and is answered at once.
          uint64_t slice = p.value("timeoutMs", uint64_t(0));
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(slice, 100)));
          Json a = answer;
          // Reports the full slice however short the sleep was: a request for 1000 ms returns
          // after about 100 ms with elapsedMs 1000.
          a["elapsedMs"] = slice;
          return a;
        });
  }
  // Returns a copy, or null when nothing was sent, so a missing request shows up as a failed
  // comparison and not as a read past the end.
  Json first_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.empty() ? Json() : sent_.front();
  }
  size_t sent_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }

  EngineContext ctx_;
  std::mutex mu_;
  std::vector<Json> sent_;
};

// A normal answer without matches. Whether that is an error or an empty list then depends on
// required alone.
const Json kMiss{
    {"found", false}, {"matches", Json::array()}, {"captureId", 7}, {"captureTimeMs", nullptr}};

// The cases cover text that is blank once trimmed, text that is not a string, a missing scope, and
// a scope in the wrong letter case.
TEST_F(TextOps, TextSearchRefusalsSendNothing) {
  script_host("wait_for_text", kMiss);
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"text", "  "}, {"scope", "desktop"}},
       "qel.ocr.findText: needs the text to look for ('*' and '?' wildcards)"},
      {{{"text", 5}, {"scope", "desktop"}},
       "qel.ocr.findText: needs the text to look for ('*' and '?' wildcards)"},
      {{{"text", "Total"}},
       "qel.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"},
      {{{"text", "Total"}, {"scope", "Desktop"}},
       "qel.ocr.findText: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = dispatch_bridge_op(ctx_, "textSearch", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto bad_area =
      dispatch_bridge_op(ctx_, "textSearch", {{"text", "a"}, {"scope", "desktop"}, {"area", "x"}});
  ASSERT_FALSE(bad_area.ok());
  // Checks only the start of the message, because the remaining words come from the area parser.
  EXPECT_EQ(bad_area.error().rfind("qel.ocr.findText", 0), 0u) << bad_area.error();
  // Covers all the calls above: none of the refusals may reach the wait method.
  EXPECT_EQ(sent_count(), 0u);
}

// Zero timeouts keep the table quick. An interval of 10 is raised to 50, 75.9 is cut to 75, and
// 0.0004 s is under half a millisecond, so it is sent as 0.
TEST_F(TextOps, TextSearchParametersAndMisses) {
  script_host("wait_for_text", kMiss);
  struct Case {
    Json extra;
    uint64_t timeout_ms, interval_ms;
  } cases[] = {
      {{{"timeout", 0}}, 0, 300},
      {{{"timeout", 0}, {"interval", 10}}, 0, 50},
      {{{"timeout", 0}, {"interval", 75.9}}, 0, 75},
      {{{"timeout", 0.0004}}, 0, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // Without this, first_sent would return the request of an earlier case.
    sent_.clear();
    Json args{{"text", " Total "},
              {"scope", "desktop"},
              {"required", false},
              {"engine", "ocrs"},
              {"language", "en-US"}};
    args.update(c.extra);
    auto r = dispatch_bridge_op(ctx_, "textSearch", args);
    ASSERT_TRUE(r.ok()) << r.error();
    // With required false a miss succeeds with an empty array, not null.
    EXPECT_EQ(*r, Json::array());
    Json p = first_sent();
    EXPECT_EQ(p["text"], "Total");
    EXPECT_EQ(p["timeoutMs"], c.timeout_ms);
    EXPECT_EQ(p["intervalMs"], c.interval_ms);
    EXPECT_EQ(p["caseSensitive"], false);
    EXPECT_EQ(p["engine"], "ocrs");
    // The key must be absent when no area is given, not present as null.
    EXPECT_FALSE(p.contains("searchArea"));
    EXPECT_FALSE(p.contains("displayHint"));
  }
  // The miss with required true and an area; the wait covered the whole 2.5 s.
  sent_.clear();
  Json area{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 40}};
  auto r = dispatch_bridge_op(
      ctx_, "textSearch",
      {{"text", " Total "}, {"scope", "desktop"}, {"timeout", 2.5}, {"area", area}});
  // The expected text shows two rules at once: the name is quoted with its spaces, and 2.5 is
  // rounded up to 3s.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "qel.ocr.findText(' Total '): nothing found within 3s on the screen inside the given area");
  // Points and physical pixels coincide on the test display, so the area arrives with the numbers
  // it was given, as doubles.
  EXPECT_EQ(first_sent()["searchArea"],
            (Json{{"x", 10.0}, {"y", 20.0}, {"width", 300.0}, {"height", 40.0}}));
  r = dispatch_bridge_op(ctx_, "textSearch",
                         {{"text", "Total"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "qel.ocr.findText('Total'): nothing found within 0s on the screen");
}

TEST_F(TextOps, TextSearchMatchesBecomeScriptMatches) {
  // The second match deliberately lacks its text, width and height, to show that incomplete items
  // survive conversion.
  script_host(
      "wait_for_text",
      Json{{"found", true},
           {"captureId", 12},
           {"captureTimeMs", nullptr},
           {"matches",
            {{{"text", "Save"}, {"rect", {{"x", 10}, {"y", 20}, {"width", 31}, {"height", 11}}}},
             {{"rect", {{"x", 100.5}, {"y", 7}}}}}}});
  auto r = dispatch_bridge_op(ctx_, "textSearch",
                              {{"text", "Sav*"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The dump lists keys in sorted order, which makes comparing the whole string stable. Both
  // centres are 25.5 before rounding, from (10 + 41) / 2 and (20 + 31) / 2, hence 26.0.
  EXPECT_EQ(
      (*r)[0].dump(),
      R"({"best":true,"captureAgeMs":null,"captureId":12,"captureTimeMs":null,)"
      R"("rect":{"height":11.0,"left":10.0,"top":20.0,"width":31.0},"scope":"desktop","text":"Save","x":26.0,"y":26.0})");
  EXPECT_EQ((*r)[1]["best"], false);
  EXPECT_TRUE((*r)[1]["text"].is_null());
  // 100.5 rounds away from zero to 101.
  EXPECT_EQ((*r)[1]["rect"]["left"], 101.0);
  // The search also stores the capture id in the app state, beyond stamping it on the matches.
  EXPECT_EQ(ctx_.state->last_capture.get().capture_id, 12);
}

// Runs through refusals, raised minimums, a tolerated timeout and a success, replacing the
// scripted answer before the last step.
TEST_F(TextOps, WaitStillParametersAndMessages) {
  script_host("wait_for_still", Json{{"stilled", false}, {"changed", false}});
  Json area{{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};
  auto r = dispatch_bridge_op(ctx_, "waitStill", {{"until", "still"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "qel.desktop.waitStill: pass the area to watch — {x, y, width, height} in screen px");
  // The area is incomplete and the mode is change, yet the message starts with waitStill because
  // the area is parsed before the mode is known.
  r = dispatch_bridge_op(ctx_, "waitStill", {{"until", "change"}, {"area", {{"x", 1}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("qel.desktop.waitStill", 0), 0u) << r.error();
  EXPECT_EQ(sent_count(), 0u);

  // All three numbers lie below their minimums: 0.1 s is sent as 200 ms, stillMs 40 as 100 and
  // interval 5 as 20. The message still says 0.1s.
  r = dispatch_bridge_op(ctx_, "waitStill",
                         {{"area", area}, {"timeout", 0.1}, {"stillMs", 40}, {"interval", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "qel.desktop.waitStill: the area kept changing within 0.1s");
  Json p = first_sent();
  EXPECT_EQ(p["timeoutMs"], 200u);
  EXPECT_EQ(p["stillMs"], 100);
  EXPECT_EQ(p["intervalMs"], 20u);
  EXPECT_EQ(p["until"], "still");

  sent_.clear();
  r = dispatch_bridge_op(ctx_, "waitStill",
                         {{"area", area},
                          {"until", "change"},
                          {"timeout", 0.2},
                          {"stillMs", 250.4},
                          {"required", false}});
  ASSERT_TRUE(r.ok()) << r.error();
  // With required false a timeout is a successful result, marked by timedOut so scripts can tell
  // it from a reached state.
  EXPECT_EQ((*r)["timedOut"], true);
  EXPECT_TRUE((*r)["waitedMs"].is_number());
  EXPECT_EQ(first_sent()["stillMs"], 250);
  EXPECT_EQ(first_sent()["until"], "change");

  // Now the wait is reached. The call leaves out until and stillMs, so this also covers the
  // default mode and checks that no stillMs is made up.
  script_host("wait_for_still", Json{{"stilled", true}});
  sent_.clear();
  r = dispatch_bridge_op(ctx_, "waitStill", {{"area", area}, {"timeout", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->contains("waitedMs"));
  EXPECT_FALSE(first_sent().contains("stillMs"));
}

// Does not call script_host, so the search reads pixels from an actual window.
TEST_F(TextOps, FindTextOnTheRealScreen) {
  // Must be set before the search, since that is when the engines load. The final 1 overwrites any
  // value already in the environment.
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  // The canvas has the same size as the window, so a canvas position plus (400, 300) is its screen
  // position. "Open project" is there as text that must not match.
  ocr::testing::TextCanvas c(500, 120, 0xf4f4f4);
  c.draw_text(20, 20, "Open project", 16, 0x202020);
  c.fill_rect(260, 60, 140, 40, 0x2f6fd8);
  // Drawn last on purpose of the lookup below: words().back() has to be this word.
  c.draw_text(285, 70, "Save", 18, 0xffffff, true);
  test::ProbeWindow probe({.x = 400, .y = 300, .width = 500, .height = 120});
  probe.show_rgb(c.image().pixels, 500, 120);
  // Leaves a margin of 10 px around the window on every side.
  Json area{{"x", 390}, {"y", 290}, {"width", 520}, {"height", 140}};
  // The first search of the process loads both engines, which a busy machine makes slow: the limit
  // only bounds a failure, a find answers as soon as it is read.
  auto r =
      dispatch_bridge_op(ctx_, "textSearch",
                         {{"text", "Save"}, {"scope", "desktop"}, {"timeout", 30}, {"area", area}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_GE(r->size(), 1u);
  const Json& m = (*r)[0];
  EXPECT_EQ(m["text"], "Save");
  EXPECT_EQ(m["best"], true);
  const auto& w = c.words().back();
  // Compares centres with 6 px of tolerance, because the recognised box need not fit the drawn
  // glyphs exactly.
  EXPECT_NEAR(m["x"].get<double>(), 400 + w.x + w.width / 2.0, 6) << m.dump();
  EXPECT_NEAR(m["y"].get<double>(), 300 + w.y + w.height / 2.0, 6) << m.dump();
}

TEST_F(TextOps, OcrReadRefusesAnEnlargedWholeDisplay) {
  // 1920x1080 at 6x is 11520x6480 px: far above the budget, refused before any enlargement.
  auto r = dispatch_bridge_op(ctx_, "ocrRead", {{"scale", 6}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "qel.ocr.read: the image enlarged 6.0x would be 11520x6480 px, above the limit "
            "of 36000000 px; pass a smaller area or scale");
  // A small area at 6x stays within it and is read.
  auto small = dispatch_bridge_op(
      ctx_, "ocrRead",
      {{"scale", 6}, {"area", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 40}}}});
  EXPECT_TRUE(small.ok()) << small.error();
}

}  // namespace
}  // namespace qel
