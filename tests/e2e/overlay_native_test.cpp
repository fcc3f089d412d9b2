// Overlay methods of the built program in native-messaging mode: the overlays appear on the root
// (read by the test, outside the program), while the program's own captures and colour searches
// see the pixels beneath them.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <future>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

uint32_t root_pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffff;
  const uint32_t p = uint32_t(XGetPixel(img, 0, 0) & 0xffffff);
  XDestroyImage(img);
  return p;
}

Json result_of(AppProcess& app, const std::string& method, const Json& params) {
  static int id = 0;
  auto reply = app.call(Json{{"id", ++id}, {"method", method}, {"params", params}}.dump());
  if (!reply) return Json("no reply");
  Json body = Json::parse(*reply);
  if (body.contains("error")) return Json{{"error", body["error"]["message"]}};
  return body["result"];
}

TEST(OverlayNative, OverlaysShowOnScreenButNotToTheProgramsOwnCaptures) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, 0x3366cc);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  AppProcess app({"--native-host"});

  EXPECT_EQ(result_of(app, "show_display_border", Json::object()), (Json{{"shown", true}}));
  EXPECT_TRUE(wait_until([&] { return root_pixel(d, 1, 500) == 0xFF6A00; }));
  Json marks{{"marks", Json::array({Json{{"x", 600}, {"y", 400}, {"width", 80}, {"height", 40}}})},
             {"durationMs", 10000}};
  EXPECT_EQ(result_of(app, "show_match_marks", marks), (Json{{"shown", 1}}));
  EXPECT_TRUE(wait_until([&] { return root_pixel(d, 600, 420) == 0xFF6A00; }));

  for (auto [x, y] : {std::pair{0, 498}, {599, 418}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    Json px = result_of(app, "read_pixels",
                        Json{{"area", {{"x", x}, {"y", y}, {"width", 4}, {"height", 4}}}});
    ASSERT_TRUE(px.contains("colors")) << px.dump();
    for (const Json& c : px["colors"]) EXPECT_EQ(c, "#3366cc");
  }
  // A colour search for the border's own orange finds nothing.
  EXPECT_EQ(result_of(app, "find_rectangle", Json{{"color", "#ff6a00"}}),
            (Json{{"height", 0}, {"width", 0}, {"x", 0}, {"y", 0}}));

  EXPECT_EQ(result_of(app, "hide_display_border", Json::object()), Json(true));
  EXPECT_TRUE(wait_until([&] { return root_pixel(d, 1, 500) == 0x3366cc; }));
  EXPECT_TRUE(wait_until([&] { return root_pixel(d, 600, 420) == 0x3366cc; }));
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  XCloseDisplay(d);
}

TEST(OverlayNative, SelectRegionAnswersAnXTestDrag) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, 0x3366cc);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  AppProcess app({"--native-host"});
  auto answer = std::async(std::launch::async, [&] {
    return result_of(app, "select_region", Json{{"timeoutMs", 30000}});
  });
  ASSERT_TRUE(wait_until([&] { return root_pixel(d, 960, 900) == 0x202020; }));
  XTestFakeMotionEvent(d, -1, 1200, 700, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeMotionEvent(d, -1, 1000, 650, CurrentTime);
  XTestFakeMotionEvent(d, -1, 900, 500, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(answer.get(),
            (Json{{"cancelled", false}, {"height", 200}, {"width", 300}, {"x", 900}, {"y", 500}}));
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel::test
