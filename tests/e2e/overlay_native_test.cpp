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

// Reads a single pixel of the root window as 0xRRGGBB. A null image gives 0xffffffff, which no
// masked 24-bit colour can equal, so a wait for a colour simply polls again.
uint32_t root_pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffff;
  const uint32_t p = uint32_t(XGetPixel(img, 0, 0) & 0xffffff);
  XDestroyImage(img);
  return p;
}

// Folds the three outcomes of a request into one Json: the string "no reply", an object holding
// the error's message, or the result itself. A failed comparison therefore prints the cause. The
// id counter is shared by the tests and isn't atomic, so calls must not overlap.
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
  // The mark covers x 600 to 679 and y 400 to 439, so (600, 420) lies halfway down its left edge.
  EXPECT_TRUE(wait_until([&] { return root_pixel(d, 600, 420) == 0xFF6A00; }));

  // Each 4 x 4 area takes in an overlay pixel just seen on the root: x 0 to 3, y 498 to 501 holds
  // (1, 500), and x 599 to 602, y 418 to 421 holds (600, 420).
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
  // The call blocks until the drag ends, so it runs on its own thread while this one plays the
  // user. A future from std::async waits in its destructor, and it is destroyed before app, so a
  // failed assertion below can't leave the thread using a dead process object.
  auto answer = std::async(std::launch::async, [&] {
    return result_of(app, "select_region", Json{{"timeoutMs", 30000}});
  });
  // The dimmed pixel in place of the probe's colour shows that the selection is up; input sent
  // sooner could miss it.
  ASSERT_TRUE(wait_until([&] { return root_pixel(d, 960, 900) == 0x202020; }));
  XTestFakeMotionEvent(d, -1, 1200, 700, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  // The drag runs up and to the left through a midpoint. The answer must use the release point and
  // the smaller coordinates: x 900, y 500, width 1200 - 900 = 300, height 700 - 500 = 200.
  XTestFakeMotionEvent(d, -1, 1000, 650, CurrentTime);
  XTestFakeMotionEvent(d, -1, 900, 500, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Xlib buffers requests, so without this the events could stay unsent while the get below
  // blocks.
  XSync(d, False);
  EXPECT_EQ(answer.get(),
            (Json{{"cancelled", false}, {"height", 200}, {"width", 300}, {"x", 900}, {"y", 500}}));
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  XCloseDisplay(d);
}

// Packs up to three bytes into 24 bits and emits four 6-bit indices; absent bytes count as zero
// bits and their characters become '='. A lone 0xFF gives indices 63 and 48, hence "/w==".
std::string base64(const std::vector<uint8_t>& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// The program marks what it found; a second search of the same pattern must not see the marks.
TEST(OverlayNative, ASecondImageSearchScoresTheSameDespiteTheMatchMarks) {
  TestDisplay::shared();
  ProbeWindow background({.x = 0, .y = 0, .width = 1920, .height = 1080}, 0x3366cc);
  const int w = 64, h = 48;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // Fills 4 px blocks, rows tightly packed as RGB. The cast wraps modulo 256: red at x = 4, y = 0
  // is 37 * 7 = 259, stored as 3.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        px[(size_t(y) * w + x) * 3 + c] = uint8_t(((x / 4) * 37 + (y / 4) * 91 + c * 53) * 7);
  ProbeWindow target({.x = 700, .y = 500, .width = w, .height = h});
  target.show_rgb(px, w, h);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  AppProcess app({"--native-host"});
  const Json search{{"pattern", {{"data", base64(px)}, {"width", w}, {"height", h}}}};

  Json first = result_of(app, "search_desktop", search);
  ASSERT_TRUE(first.contains("regions")) << first.dump();
  ASSERT_GE(first["regions"].size(), 1u);
  const Json rect = first["regions"][0]["matchedRect"];
  EXPECT_EQ(rect, (Json{{"height", h}, {"width", w}, {"x", 700}, {"y", 500}}));
  Json mark = rect;
  mark["thickness"] = 3;
  EXPECT_EQ(result_of(app, "show_match_marks",
                      Json{{"marks", Json::array({mark})}, {"durationMs", 10000}}),
            (Json{{"shown", 1}}));
  // The second search proves something only once the mark is on screen. The target's own red here
  // is 5 * 91 * 7 modulo 256 = 113, so orange can't come from the pattern.
  ASSERT_TRUE(wait_until([&] { return root_pixel(d, 701, 520) == 0xFF6A00; }));

  Json second = result_of(app, "search_desktop", search);
  ASSERT_TRUE(second.contains("regions")) << second.dump();
  ASSERT_GE(second["regions"].size(), 1u);
  EXPECT_EQ(second["regions"][0]["matchedRect"], rect);
  // Equal scores are the stricter check: a captured mark could lower the score and still leave the
  // rectangle unchanged.
  EXPECT_EQ(second["regions"][0]["score"], first["regions"][0]["score"]);
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel::test
