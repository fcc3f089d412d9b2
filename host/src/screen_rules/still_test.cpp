// wait_for_still and the watch-area reader, against probe-painted pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/host.h"
#include "host/modules.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "watch_area.h"

namespace qel {
namespace {

// Sends a request by method name through host_dispatch, so routing is tested along with the
// method. The text must parse as JSON, because the parse result is unwrapped without a check.
HostResult call(std::string_view method, const std::string& params) {
  return host_dispatch(method, parse_json(params).value());
}

TEST(WatchArea, KeepsSignedCoordinatesAndRefusesBadAreas) {
  // Fractions are cut toward zero (-5.7 gives -5, 10.9 gives 10) and oversized numbers are held at
  // the type's limit, so 1e12 becomes INT32_MAX for x and UINT32_MAX for width. A height of 0.5 is
  // accepted and stored as 0, while a plain 0 is refused below.
  struct Ok {
    const char* area;
    WatchArea want;
  } oks[] = {
      {R"({"x":-200,"y":-5.7,"width":10.9,"height":3})", {-200, -5, 10, 3}},
      {R"({"x":1e12,"y":0,"width":1e12,"height":0.5})", {INT32_MAX, 0, UINT32_MAX, 0}},
  };
  for (const auto& c : oks) {
    SCOPED_TRACE(c.area);
    auto v = parse_json(c.area).value();
    auto r = read_watch_area(&v);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.want);
  }
  auto absent = read_watch_area(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // The key named in the message is the one that could not be read. An area that is a string fails
  // at its x, whereas a request without an area, or one that is an array, gets the message about
  // the missing area.
  struct Bad {
    const char* params;
    const char* error;
  } bads[] = {
      {R"({"area":{"x":0,"y":0,"width":0,"height":5}})",
       "bad_params: area width/height must be positive"},
      {R"({"area":{"x":0,"y":0,"width":5,"height":-3}})",
       "bad_params: area width/height must be positive"},
      {R"({"area":{"x":0,"y":0,"width":5}})", "bad_params: area.height missing/not a number"},
      {R"({"area":{"x":0,"y":"0","width":5,"height":5}})",
       "bad_params: area.y missing/not a number"},
      {R"({"area":"0,0,5,5"})", "bad_params: area.x missing/not a number"},
      {R"({})", "bad_params: wait_for_still needs an 'area'"},
      {R"([1,2])", "bad_params: wait_for_still needs an 'area'"},
  };
  for (const auto& c : bads) {
    SCOPED_TRACE(c.params);
    auto r = call("wait_for_still", c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Calls still_reflex_dispatch directly, so the message checked is that router's own answer to a
  // name it does not know.
  auto unknown = still_reflex_dispatch("wait_for_stillness", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown method: wait_for_stillness");
  auto rules = call("reflex_run", "{}");
  ASSERT_FALSE(rules.ok());
  // Rule runs are handed on: the rule engine, not the router, refuses an empty request.
  EXPECT_EQ(rules.error().rfind("bad_params: ", 0), 0u) << rules.error();
}

TEST(WaitForStill, StillAreaStillsAndARepaintIsAChange) {
  test::TestDisplay::shared();
  test::ProbeWindow probe({.x = 100, .y = 100, .width = 60, .height = 40}, 0x336699);
  // The probe covers x 100 to 160 and y 100 to 140, so this square from 110 to 130 lies wholly
  // inside it and nothing painted around the probe can disturb the result.
  const std::string area = R"({"x":110,"y":110,"width":20,"height":20})";

  auto still = call("wait_for_still", R"({"area":)" + area + R"(,"stillMs":300,"intervalMs":20})");
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(still->at("stilled"), true);
  EXPECT_GE(still->at("elapsedMs").get<uint64_t>(), 300u);
  EXPECT_EQ(still->size(), 2u);

  // Running out of time without a change is a successful answer with changed false, not an error.
  auto quiet = call("wait_for_still", R"({"area":)" + area + R"(,"until":"change","timeoutMs":0})");
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(quiet->at("changed"), false);
  EXPECT_GE(quiet->at("elapsedMs").get<uint64_t>(), 200u);  // the limit is at least 200 ms

  // The probe repaints once the wait has seen the area at least once.
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    uint32_t colour = 0x336699;
    // A repaint about every 50 ms leaves no unchanged stretch of 500 ms for the second wait below.
    // Each step changes all three colour bytes, the first from 0x336699 to 0x34689C.
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      colour = (colour + 0x010203) & 0xffffff;
      probe.fill(colour);
    }
  });
  auto change =
      call("wait_for_still", R"({"area":)" + area + R"(,"until":"change","timeoutMs":10000})");
  // A steadily repainting area never stills within its limit.
  auto busy = call("wait_for_still", R"({"area":)" + area + R"(,"stillMs":500,"timeoutMs":1000})");
  // The painter is stopped and joined before the first ASSERT that follows. A failing ASSERT
  // returns from the test, and destroying a thread that is still joinable ends the whole process.
  stop = true;
  painter.join();
  ASSERT_TRUE(change.ok()) << change.error();
  EXPECT_EQ(change->at("changed"), true);
  ASSERT_TRUE(busy.ok()) << busy.error();
  EXPECT_EQ(busy->at("stilled"), false);

  // Negative coordinates alone are valid in an area. This one is refused because it shares no
  // pixel with the capture.
  auto outside = call("wait_for_still", R"({"area":{"x":-500,"y":-500,"width":10,"height":10}})");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "bad_params: area lies outside the capture");
}

}  // namespace
}  // namespace qel
