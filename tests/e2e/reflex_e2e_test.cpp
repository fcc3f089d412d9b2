// A screen rule run through the program's native-messaging mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/app_process.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

// Sends one reflex_run request to the program in native-host mode, then checks both the reply and
// the click a real window receives. Two rules watch the same colour in the same area and may fire
// once each, so the run ends when both are used up, not at the timeout. The probe has to exist
// before the request, because its fill is the watched colour.
TEST(NativeHostRules, ColourRuleClicksTheProbe) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 600, .y = 400, .width = 50, .height = 30}, 0x11aa55);
  AppProcess app({"--native-host"});
  nlohmann::json req = {
      {"id", 1},
      {"method", "reflex_run"},
      {"params",
       {{"timeoutMs", 5000},
        {"rules",
         {{{"watch",
            {{"kind", "color"},
             {"color", "11aa55"},
             {"area", {{"x", 550}, {"y", 350}, {"width", 200}, {"height", 200}}}}},
           {"action", {{"click", {{"x", 120.4}, {"y", 339.5}}}}},
           {"maxFires", 1}},
          {{"watch",
            {{"kind", "color"},
             {"color", "11aa55"},
             {"area", {{"x", 550}, {"y", 350}, {"width", 200}, {"height", 200}}}}},
           {"action", {{"click", {{"x", 610}, {"y", 410}}}}},
           {"maxFires", 1}}}}}}};
  auto reply = app.call(req.dump());
  ASSERT_TRUE(reply);
  auto r = nlohmann::json::parse(*reply);
  ASSERT_TRUE(r.contains("result")) << *reply;
  EXPECT_EQ(r["result"]["ended"], "all-retired");
  ASSERT_EQ(r["result"]["firings"].size(), 2u);
  // Fractions are rounded to whole pixels: 120.4 becomes 120 and 339.5 becomes 340. This point
  // misses the probe, so only the second rule's click can satisfy the wait below.
  EXPECT_EQ(r["result"]["firings"][0]["action"], "click 120,340");
  EXPECT_EQ(r["result"]["firings"][1]["action"], "click 610,410");
  EXPECT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    for (const auto& e : ev) {
      if (e.kind == ProbeEvent::kButtonPress && e.root_x == 610 && e.root_y == 410) return true;
    }
    return false;
  }));
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace qel::test
