// Area and display captures, capture modes, stamps and the image-search methods against the test
// harness's Xvfb with two virtual monitors (LEFT primary at 0,0 and RIGHT at 960,0, 960x1080 each).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "host/capture.h"
#include "host/browser_recognition.h"
#include "host/host.h"
#include "host/host_context.h"
#include "host/image_search.h"
#include "host/modules.h"
#include "ocr/reading_lane.h"
#include "platform/folders.h"
#include "real_screens.h"
#include "tests/support/probe_window.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"

namespace qel {
namespace {

using test::ProbeWindow;
using test::TestDisplay;

std::vector<uint8_t> pattern_pixels(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // Blocks of 4 pixels: structure like screen content.
  std::vector<uint8_t> cells(size_t((w + 3) / 4) * ((h + 3) / 4) * 3);
  for (auto& c : cells) c = uint8_t(rng());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        px[(size_t(y) * w + x) * 3 + c] = cells[(size_t(y / 4) * ((w + 3) / 4) + x / 4) * 3 + c];
  return px;
}

// The captures of the running test, and a context that hands them to the image-search methods:
// each test starts with an owner of its own, with no stamp, no retained frame, no display chosen.
std::unique_ptr<ScreenCapture> g_captures;
ScreenCapture& captures() { return *g_captures; }

HostResult cv(std::string_view method, const Json& params) {
  HostContext ctx;
  ctx.capture = &captures();
  return answer_from(image_search_methods(), method, params, ctx);
}

void two_monitors() {
  test::DisplayOptions o;
  o.two_monitors = true;
  TestDisplay::shared(o);
  g_captures = std::make_unique<ScreenCapture>();
}

Json pattern_param(const std::vector<uint8_t>& px, int w, int h) {
  return {{"data", base64_encode(px)}, {"width", w}, {"height", h}};
}

uint64_t capture_id() { return captures().last_capture_info().capture_id; }

TEST(CvOnScreen, FindsAPatternOnTheSecondMonitor) {
  two_monitors();
  const auto px = pattern_pixels(64, 48, 3);
  ProbeWindow probe({.x = 1200, .y = 300, .width = 64, .height = 48});
  probe.show_rgb(px, 64, 48);

  auto list = cv("get_display_list", Json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(json_text((*list)[1]),
            R"({"dpi":96.0,"height":1080,"id":)" +
                std::to_string((*list)[1]["id"].get<uint64_t>()) +
                R"(,"isPrimary":false,"name":"RIGHT","physicalHeight":1080,"physicalWidth":960,)"
                R"("scaleFactor":1.0,"width":960,"x":960,"y":0})");
  EXPECT_EQ((*list)[0]["isPrimary"], true);
  EXPECT_EQ((*list)[0]["x"], 0);

  const Json hint = {{"x", 1000}, {"y", 100}, {"width", 50}, {"height", 50}};
  const uint64_t before = capture_id();
  auto found =
      cv("search_desktop", {{"pattern", pattern_param(px, 64, 48)}, {"displayHint", hint}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_GE((*found)["regions"].size(), 1u);
  const Json& best = (*found)["regions"][0];
  EXPECT_EQ(best["matchedRect"], Json({{"x", 1200}, {"y", 300}, {"width", 64}, {"height", 48}}));
  EXPECT_GT(best["score"].get<double>(), 0.99);
  EXPECT_FALSE(found->contains("captureId"));
  EXPECT_GT(capture_id(), before);

  // Without a hint the primary (left) monitor is searched: nothing there.
  auto left = cv("search_desktop", {{"pattern", pattern_param(px, 64, 48)}});
  ASSERT_TRUE(left);
  EXPECT_TRUE((*left)["regions"].empty());

  // A search area in screen pixels is moved into the capture of the right monitor.
  auto area = cv("search_desktop",
                 {{"pattern", pattern_param(px, 64, 48)},
                  {"displayHint", hint},
                  {"options",
                   {{"limitSearchArea", true},
                    {"searchArea", {{"x", 1190}, {"y", 290}, {"width", 100}, {"height", 80}}}}}});
  ASSERT_TRUE(area) << area.error();
  ASSERT_EQ((*area)["regions"].size(), 1u);
  EXPECT_EQ((*area)["regions"][0]["matchedRect"]["x"], 1200);

  const uint64_t mid = capture_id();
  auto waited =
      cv("wait_for_image",
         {{"pattern", pattern_param(px, 64, 48)}, {"displayHint", hint}, {"timeoutMs", 2000}});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ((*waited)["found"], true);
  EXPECT_EQ((*waited)["regions"][0]["matchedRect"], best["matchedRect"]);
  EXPECT_GT((*waited)["captureId"].get<uint64_t>(), mid);
  EXPECT_TRUE((*waited)["captureTimeMs"].is_null());  // display captures carry no frame time
  EXPECT_TRUE((*waited)["elapsedMs"].is_number_unsigned());

  // A miss with timeout 0 is one attempt.
  const uint64_t miss_before = capture_id();
  auto miss = cv("wait_for_image", {{"pattern", pattern_param(px, 64, 48)}, {"timeoutMs", 0}});
  ASSERT_TRUE(miss);
  EXPECT_EQ((*miss)["found"], false);
  EXPECT_TRUE((*miss)["regions"].empty());
  EXPECT_EQ(capture_id(), miss_before + 1);

  // Relative search: the target beside the anchor, in screen pixels.
  auto rel =
      cv("search_relative", {{"pattern", pattern_param(px, 64, 48)},
                             {"displayHint", hint},
                             {"offset", {{"x", 70}, {"y", 0}, {"width", 20}, {"height", 10}}}});
  ASSERT_TRUE(rel) << rel.error();
  ASSERT_GE((*rel)["regions"].size(), 1u);
  EXPECT_EQ(json_text((*rel)["regions"][0]["matchedRect"]),
            R"({"height":10.0,"width":20.0,"x":1270.0,"y":300.0})");
}

// One call of every method that looks at the screen, on the screen that ScreenMethodCall sets up.
struct ScreenMethodCall {
  const char* method;
  Json params;
};

std::vector<ScreenMethodCall> screen_method_calls(const std::string& shot) {
  const Json area = {{"x", 1100}, {"y", 200}, {"width", 80}, {"height", 60}};
  const Json hint = {{"x", 1000}, {"y", 100}, {"width", 50}, {"height", 50}};
  const Json pattern = pattern_param(pattern_pixels(8, 8, 2), 8, 8);
  return {
      {"search_desktop", {{"pattern", pattern}, {"displayHint", hint}}},
      {"search_relative",
       {{"pattern", pattern},
        {"offset", {{"x", 10}, {"y", 0}, {"width", 5}, {"height", 5}}},
        {"displayHint", hint}}},
      {"wait_for_image", {{"pattern", pattern}, {"displayHint", hint}, {"timeoutMs", 0}}},
      {"capture_desktop", {{"path", shot}, {"displayHint", hint}}},
      {"capture_desktop", {{"path", shot}, {"rect", area}}},
      {"read_pixels", {{"area", {{"x", 1100}, {"y", 200}, {"width", 4}, {"height", 4}}}}},
      {"find_color_regions", {{"color", "#102030"}, {"searchArea", area}}},
      {"find_color_regions", {{"color", "#102030"}, {"displayHint", hint}}},
      {"wait_for_color_regions", {{"color", "#102030"}, {"searchArea", area}, {"timeoutMs", 0}}},
      {"find_rectangle", {{"color", "#102030"}, {"displayHint", hint}}},
      {"wait_for_still", {{"area", area}, {"stillMs", 100}}},
      // One reading on the calling thread, and one on the text finder's own thread (a last slice
      // of a wait: no time to poll again, the whole deadline for its reading).
      {"wait_for_text", {{"text", "NoSuchWordHere"}, {"displayHint", hint}, {"timeoutMs", 0}}},
      {"wait_for_text",
       {{"text", "NoSuchWordHere"},
        {"displayHint", hint},
        {"timeoutMs", 0},
        {"deadlineMs", 30000}}},
  };
}

// Whether the text finder's last reading has ended (within a minute): one may outlive its call,
// and it reads through the captures of that call.
bool readings_ended() {
  return ocr::reading_lane().wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

// Every method that looks at the screen looks through the captures of the context it is handed:
// their stamp rises, the desktop's own stays where it was.
TEST(CvOnScreen, ScreenMethodsCaptureThroughTheirContext) {
  two_monitors();
  const auto px = pattern_pixels(80, 60, 9);
  ProbeWindow probe({.x = 1100, .y = 200, .width = 80, .height = 60});
  probe.show_rgb(px, 80, 60);
  const std::string shot = (TestDisplay::shared().home() / "context-shot.png").string();
  for (const ScreenMethodCall& c : screen_method_calls(shot)) {
    SCOPED_TRACE(c.method + (" " + json_text(c.params)));
    ScreenCapture own;
    HostContext ctx;
    ctx.capture = &own;
    const uint64_t desktop_before = desktop_capture().last_capture_info().capture_id;
    auto r = host_dispatch(ctx, c.method, c.params);
    ASSERT_TRUE(r) << r.error();
    const uint64_t id = own.last_capture_info().capture_id;
    EXPECT_GE(id, 1u);
    EXPECT_EQ(desktop_capture().last_capture_info().capture_id, desktop_before);
    auto last = host_dispatch(ctx, "get_last_capture", Json::object());
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ((*last)["captureId"], id);
    EXPECT_TRUE(readings_ended());  // before the captures go
  }
  std::filesystem::remove(shot);
}

// Every method that looks at the screen captures in the mode of the context it is handed, also
// where it reads on another thread: with captures that hold no frame yet, "same" has nothing to
// serve, and every method answers so.
TEST(CvOnScreen, ScreenMethodsCaptureInTheModeOfTheirContext) {
  two_monitors();
  const auto px = pattern_pixels(80, 60, 9);
  ProbeWindow probe({.x = 1100, .y = 200, .width = 80, .height = 60});
  probe.show_rgb(px, 80, 60);
  const std::string shot = (TestDisplay::shared().home() / "mode-shot.png").string();
  for (const ScreenMethodCall& c : screen_method_calls(shot)) {
    SCOPED_TRACE(c.method + (" " + json_text(c.params)));
    ScreenCapture own;
    HostContext ctx;
    ctx.capture = &own;
    ctx.capture_mode = CaptureMode::kSame;
    auto same = host_dispatch(ctx, c.method, c.params);
    EXPECT_FALSE(same) << "read the screen afresh";
    if (!same) {
      EXPECT_EQ(same.error().rfind("capture_same_unavailable: ", 0), 0u) << same.error();
    }
    EXPECT_TRUE(readings_ended());
    // The same call in the default mode reads the screen.
    ctx.capture_mode = CaptureMode::kDefault;
    auto plain = host_dispatch(ctx, c.method, c.params);
    EXPECT_TRUE(plain) << plain.error();
    EXPECT_TRUE(readings_ended());
  }
  std::filesystem::remove(shot);
}

// A capture takes the mode it is handed, on whatever thread it runs: a reading made on a worker
// thread for a caller in "same" mode is served as the caller's own would be.
TEST(CvOnScreen, ACaptureTakesTheModeItIsHanded) {
  two_monitors();
  const auto px = pattern_pixels(80, 60, 6);
  ProbeWindow probe({.x = 1100, .y = 200, .width = 80, .height = 60});
  probe.show_rgb(px, 80, 60);
  ASSERT_TRUE(
      captures().capture_area(1100, 200, 80, 60));  // the retained frame "same" is served from
  const uint64_t id = capture_id();
  const std::string same_display =
      "capture_same_unavailable: this full-display capture path does not retain frames; use an "
      "area-scoped colour/OCR probe";

  auto outcome = [](const auto& r) { return r ? std::string("ok") : r.error(); };
  struct Case {
    const char* what;
    std::function<std::string()> capture;
    std::string answer;  // the error text, or "ok"
  } cases[] = {
      {"an area of the retained frame",
       [&] {
         auto s = captures().capture_area(1110, 210, 10, 10, CaptureMode::kSame);
         if (s) {
           EXPECT_EQ(s->image.pixels[0], px[(10 * 80 + 10) * 3]);
         }
         return outcome(s);
       },
       "ok"},
      {"an area outside it",
       [&] { return outcome(captures().capture_area(10, 10, 10, 10, CaptureMode::kSame)); },
       "capture_same_unavailable: retained output does not contain this frame"},
      {"a whole display",
       [&] { return outcome(captures().capture_display_gdi(std::nullopt, CaptureMode::kSame)); },
       same_display},
      {"a part of a display",
       [&] {
         return outcome(
             captures().capture_display_part(std::nullopt, Rect{0, 0, 10, 10}, CaptureMode::kSame));
       },
       same_display},
      {"a whole display in the default mode",
       [&] { return outcome(captures().capture_display_gdi(std::nullopt)); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer;
    std::thread([&] { answer = c.capture(); }).join();  // on a worker thread
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_GT(capture_id(), id);  // the last case's display capture, in the default mode

  // And a caller that hands the default mode captures afresh, on its own thread too.
  EXPECT_TRUE(captures().capture_display_gdi(std::nullopt, CaptureMode::kDefault));
}

TEST(CvOnScreen, CaptureModesStampsAndTheRetainedFrame) {
  two_monitors();
  const auto px = pattern_pixels(80, 60, 5);
  ProbeWindow probe({.x = 1100, .y = 200, .width = 80, .height = 60});
  probe.show_rgb(px, 80, 60);

  // The fast path: a stamped frame; an unchanged screen keeps its captureId.
  auto a = captures().capture_area(1100, 200, 80, 60);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->image.pixels, px);
  CaptureInfo first = captures().last_capture_info();
  EXPECT_EQ(first.capture_id, 1u);
  ASSERT_TRUE(first.capture_time_ms);
  ASSERT_TRUE(first.capture_age_ms);
  EXPECT_GE(*first.capture_age_ms, 0.0);
  ASSERT_TRUE(captures().capture_area(1100, 200, 80, 60));
  EXPECT_EQ(capture_id(), 1u);

  // "same" is served from the retained frame, for any area of that monitor.
  {
    const CaptureMode same = CaptureMode::kSame;
    auto s = captures().capture_area(1110, 210, 10, 10, same);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->x, 1110);
    EXPECT_EQ(s->image.pixels[0], px[(10 * 80 + 10) * 3]);
    EXPECT_EQ(capture_id(), 1u);
    auto other = captures().capture_area(10, 10, 10, 10, same);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "capture_same_unavailable: retained output does not contain this frame");
    auto display = captures().capture_display_gdi(std::nullopt, same);
    ASSERT_FALSE(display);
    EXPECT_EQ(
        display.error(),
        "capture_same_unavailable: this full-display capture path does not retain frames; use "
        "an area-scoped colour/OCR probe");
  }
  EXPECT_EQ(capture_mode_from_option("Latest"), CaptureMode::kDefault);
  EXPECT_EQ(capture_mode_from_option("latest"), CaptureMode::kLatest);
  EXPECT_EQ(capture_mode_from_option("new"), CaptureMode::kNew);
  EXPECT_EQ(capture_mode_from_option("same"), CaptureMode::kSame);
  EXPECT_EQ(capture_mode_from_option(""), CaptureMode::kDefault);

  // A repaint is a new frame.
  probe.fill(0x445566);
  ASSERT_TRUE(captures().capture_area(1100, 200, 80, 60));
  EXPECT_EQ(capture_id(), 2u);

  // A region across both monitors falls back to the plain path: no frame time.
  auto across = captures().capture_area(900, 200, 200, 10);
  ASSERT_TRUE(across) << across.error();
  EXPECT_EQ(capture_id(), 3u);
  EXPECT_FALSE(captures().last_capture_info().capture_time_ms);

  // The plain path only: every capture counts, "same" reads the retained synchronous capture.
  setenv("QEL_CAPTURE", "gdi", 1);
  ASSERT_TRUE(captures().capture_area(100, 100, 400, 300));
  ASSERT_TRUE(captures().capture_area(600, 100, 40, 30));
  ASSERT_TRUE(captures().capture_area(100, 100, 400, 300));
  EXPECT_EQ(capture_id(), 6u);
  {
    auto inside = captures().capture_area(150, 120, 50, 50, CaptureMode::kSame);
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->x, 150);
    EXPECT_EQ(inside->y, 120);
    EXPECT_EQ(inside->image.width, 50u);
    auto outside = captures().capture_area(90, 100, 50, 50, CaptureMode::kSame);
    ASSERT_FALSE(outside);
    EXPECT_EQ(
        outside.error(),
        "capture_same_unavailable: the previous synchronous capture does not cover this request");
    EXPECT_EQ(capture_id(), 6u);
  }
  // A display capture empties the retained capture.
  ASSERT_TRUE(captures().capture_display_gdi(std::nullopt));
  EXPECT_FALSE(captures().capture_area(150, 120, 50, 50, CaptureMode::kSame));
  unsetenv("QEL_CAPTURE");

  // Areas are clipped to the virtual screen; beyond it nothing is left.
  auto clipped = captures().capture_area(1900, 1000, 100, 100);
  ASSERT_TRUE(clipped) << clipped.error();
  EXPECT_EQ(clipped->image.width, 20u);
  EXPECT_EQ(clipped->image.height, 80u);
  EXPECT_EQ(captures().capture_area(-500, 0, 100, 100).error(),
            "capture_failed: region lies outside every display");
  EXPECT_EQ(captures().capture_area(0, 0, 0, 10).error(), "capture_failed: empty region");
}

// A desktop shot on a disk without room for it leaves no file (not an empty one) and keeps the
// shot that was there before, whole.
TEST(CvOnScreen, CaptureDesktopOnAFullDiskKeepsTheOldShot) {
  two_monitors();
  const auto folder = TestDisplay::shared().home() / "small-disk";
  test::SmallDisk disk(folder, 64 * 1024);
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  // Noise over the whole primary display does not compress to 64 KB.
  ProbeWindow probe({.x = 0, .y = 0, .width = 960, .height = 1080});
  probe.show_rgb(pattern_pixels(960, 1080, 7), 960, 1080);
  const auto shot = folder / "desk.png";
  auto full = cv("capture_desktop", {{"path", shot.string()}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "save_failed: No space left on device (" + shot.string() + ")");
  EXPECT_FALSE(std::filesystem::exists(shot));

  auto small =
      cv("capture_desktop",
         {{"path", shot.string()}, {"rect", {{"x", 0}, {"y", 0}, {"width", 40}, {"height", 40}}}});
  ASSERT_TRUE(small) << small.error();
  auto read = [&] {
    std::ifstream in(shot, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string old = read();
  ASSERT_GT(old.size(), 100u);
  ASSERT_FALSE(cv("capture_desktop", {{"path", shot.string()}}));
  EXPECT_EQ(read(), old);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing half-written stays beside it";
}

TEST(CvOnScreen, CaptureDesktopWritesAPngWithItsDpi) {
  two_monitors();
  ProbeWindow probe({.x = 0, .y = 0, .width = 100, .height = 100}, 0x336699);
  auto path = cv("capture_desktop", Json::object());
  ASSERT_TRUE(path) << path.error();
  const std::string file = path->get<std::string>();
  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(file, (*dir / "qelvane_desktop_capture.png").string());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto info = cv("get_image_info", {{"content", base64_encode(bytes)}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(
      json_text(*info),
      R"({"bitDepth":32,"color":5,"dpiX":96.0,"dpiY":96.0,"format":1,"height":1080,"width":960})");
  auto png = read_png_info(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(png && png->phys);
  EXPECT_EQ(png->phys->x, 3780u);
  EXPECT_EQ(png->phys->y, 3780u);

  // A rectangle reaching left of and above the primary display keeps its part on it.
  auto target = TestDisplay::shared().home() / "corner.png";
  auto corner = cv("capture_desktop",
                   {{"path", target.string()},
                    {"rect", {{"x", -100}, {"y", -100}, {"width", 200}, {"height", 200}}}});
  ASSERT_TRUE(corner) << corner.error();
  std::ifstream cin(target, std::ios::binary);
  std::string cbytes((std::istreambuf_iterator<char>(cin)), {});
  auto decoded = decode_picture(reinterpret_cast<const uint8_t*>(cbytes.data()), cbytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 100u);
  EXPECT_EQ(decoded->pixels[0], 0x33);
  EXPECT_EQ(decoded->pixels[2], 0x99);

  auto outside = cv("capture_desktop",
                    {{"rect", {{"x", 2147483000}, {"y", 0}, {"width", 2147483}, {"height", 10}}}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("bad_params: rect 2147483x10 at (2147483000, 0) lies outside", 0),
            0u);
  auto nowhere = cv("capture_desktop", {{"path", "/nonexistent-dir/x.png"}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "save_failed: No such file or directory (/nonexistent-dir/x.png)");

  // search_desktop saving its capture reports the path; a flag beside the options writes nothing.
  const auto px = pattern_pixels(20, 20, 9);
  auto saved = cv("search_desktop", {{"pattern", pattern_param(px, 20, 20)},
                                     {"options", {{"saveCaptureOnDisk", true}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["capturePath"], file);
  auto unsaved =
      cv("search_desktop", {{"pattern", pattern_param(px, 20, 20)}, {"saveCaptureOnDisk", true}});
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(unsaved->contains("capturePath"));

  auto dpi = cv("get_desktop_dpi", Json::object());
  ASSERT_TRUE(dpi);
  EXPECT_EQ(json_text(*dpi), R"({"dpiX":96,"dpiY":96})");
}

// capture_desktop of a rectangle writes what the capture of its whole display cut to it shows, on
// a screenshot of real programs: rectangles on either display, across their border (the display
// with the larger part), reaching off the screen, of one pixel and of a whole display. Each call is
// one capture; a rectangle on no display is refused after the capture of the primary one.
TEST(CvOnScreen, CaptureDesktopOfARectIsItsDisplayCutToIt) {
  two_monitors();
  const RgbImage screen = screens::load("chromium-form-xcalc.png");
  ASSERT_EQ(screen.width, 1920u);
  ASSERT_EQ(screen.height, 1080u);
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080});
  probe.show_rgb(screen.pixels, 1920, 1080);
  struct Case {
    const char* what;
    Rect rect;
  };
  const Case cases[] = {
      {"inside the left display", {100, 200, 200, 200}},
      {"inside the right display", {1500, 50, 300, 120}},
      {"across the border, mostly right", {900, 400, 200, 100}},
      {"across the border, mostly left", {800, 400, 200, 100}},
      {"left of and above the screen", {-100, -100, 200, 200}},
      {"beyond the bottom right corner", {1800, 1000, 500, 500}},
      {"one pixel", {959, 1079, 1, 1}},
      {"a whole display", {960, 0, 960, 1080}},
  };
  const auto file = TestDisplay::shared().home() / "cut.png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json rect = {
        {"x", c.rect.x}, {"y", c.rect.y}, {"width", c.rect.width}, {"height", c.rect.height}};
    const uint64_t before = capture_id();
    auto written = cv("capture_desktop", {{"path", file.string()}, {"rect", rect}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(capture_id(), before + 1);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto png = decode_picture(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(png) << png.error();

    auto whole = captures().capture_display_gdi(c.rect);
    ASSERT_TRUE(whole) << whole.error();
    const int64_t left = int64_t(c.rect.x) - whole->display.x,
                  top = int64_t(c.rect.y) - whole->display.y;
    const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(left + c.rect.width, whole->image.width);
    const int64_t y1 = std::min<int64_t>(top + c.rect.height, whole->image.height);
    ASSERT_GT(x1, x0);
    ASSERT_GT(y1, y0);
    const RgbImage cut = copy_subimage(whole->image, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0),
                                       uint32_t(y1 - y0));
    EXPECT_EQ(png->width, cut.width);
    EXPECT_EQ(png->height, cut.height);
    EXPECT_TRUE(png->pixels == cut.pixels);
    // and it is the screenshot's own pixels there
    const RgbImage shown =
        copy_subimage(screen, uint32_t(whole->display.x + x0), uint32_t(y0), cut.width, cut.height);
    EXPECT_TRUE(png->pixels == shown.pixels);
  }
  const uint64_t before = capture_id();
  auto nowhere =
      cv("capture_desktop", {{"path", file.string()},
                             {"rect", {{"x", 5000}, {"y", 5000}, {"width", 10}, {"height", 10}}}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "bad_params: rect 10x10 at (5000, 5000) lies outside the captured display");
  EXPECT_EQ(capture_id(), before + 1);
}

TEST(CvOnScreen, DisplayChoice) {
  two_monitors();
  struct Case {
    const char* what;
    std::optional<Rect> hint;
    int32_t x;
  } cases[] = {
      {"no hint: primary", std::nullopt, 0},
      {"on the right", Rect{1500, 10, 10, 10}, 960},
      {"mostly right", Rect{950, 0, 100, 10}, 960},
      {"equal halves: the later display", Rect{940, 0, 40, 10}, 960},
      {"outside every display: primary", Rect{5000, 5000, 10, 10}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = captures().display_cache(c.hint);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->x, c.x);
    EXPECT_EQ(d->width, 960);
    EXPECT_EQ(d->scale, 1.0);
  }
}

// Without a hint the display of the foreground browser window is chosen: a window of a browser
// class whose process runs an executable named like a browser.
TEST(CvOnScreen, ForegroundBrowserWindowChoosesItsDisplay) {
  two_monitors();
  auto exe = TestDisplay::shared().home() / "chrome";
  std::filesystem::copy_file("/bin/sleep", exe);
  test::ChildProgram browser_program({exe.string(), "30"}, test::Ending::kAskFirst);
  const pid_t browser = browser_program.pid();
  ASSERT_GT(browser, 0);
  ProbeWindow probe(
      {.x = 1300, .y = 100, .width = 300, .height = 200, .wm_class = "Google-chrome"});
  ASSERT_TRUE(probe.focus());

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto set_pid = [&](long pid) {
    XChangeProperty(d, probe.id(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(d, False);
  };
  // The probe's own process (this test) is no browser: the primary display.
  ForegroundBrowser fb = foreground_browser_window();
  ASSERT_TRUE(fb.window);
  EXPECT_EQ(fb.window->window, probe.id());
  EXPECT_EQ(fb.window->wm_class, "Google-chrome");
  EXPECT_FALSE(fb.is_browser);
  auto primary = captures().display_cache(std::nullopt);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->x, 0);

  set_pid(browser);
  captures().clear_display_cache();
  fb = foreground_browser_window();
  EXPECT_TRUE(fb.is_browser);
  ASSERT_TRUE(fb.window->frame);
  EXPECT_EQ(*fb.window->frame, (std::array<int32_t, 4>{1300, 100, 1600, 300}));
  auto chosen = captures().display_cache(std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->x, 960);
  // A hint still wins over the browser window.
  auto hinted = captures().display_cache(Rect{10, 10, 10, 10});
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->x, 0);

  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel
