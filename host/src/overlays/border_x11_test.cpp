// The overlay methods against the real X server: what each shows on the root (read back by the
// test with XGetImage, outside the program), what the program's own captures see instead, and
// the region picker driven with XTest.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "overlays/border.h"
#include "overlays/fake_overlay_windows.h"
#include "overlays/worker_state.h"
#include "host/capture.h"
#include "host/host.h"
#include "host/host_context.h"
#include "host/modules.h"
#include "platform/x11_capture.h"
#include "platform/windows.h"
#include "tests/support/posing_browser.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"

namespace qel::border {
namespace {

using test::ProbeWindow;
using test::TestDisplay;

// A program that is no browser, at the left of the display, to put in front of a browser.
const test::ProbeOptions kEditor{.x = 100,
                                 .y = 400,
                                 .width = 300,
                                 .height = 300,
                                 .override_redirect = false,
                                 .title = "editor",
                                 .wm_class = "Gedit"};

constexpr uint32_t kBeneath = 0x3366cc;
constexpr uint32_t kOrange = 0xFF6A00;

class Root {
 public:
  Root() : d_(XOpenDisplay(nullptr)) {}
  ~Root() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  uint32_t pixel(int x, int y) const {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xffffffff;
    const uint32_t p = uint32_t(XGetPixel(img, 0, 0) & 0xffffff);
    XDestroyImage(img);
    return p;
  }
  bool wait_pixel(int x, int y, uint32_t rgb) const {
    return test::wait_until([&] { return pixel(x, y) == rgb; });
  }
  void move(int x, int y) const {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }
  void button(unsigned b, bool down) const {
    XTestFakeButtonEvent(d_, b, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void key(KeySym s) const {
    const KeyCode kc = XKeysymToKeycode(d_, s);
    XTestFakeKeyEvent(d_, kc, True, CurrentTime);
    XTestFakeKeyEvent(d_, kc, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

uint32_t rgb_at(const vision::RgbImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.row(y) + size_t(x) * 3;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

Json call(const char* method, const Json& params) {
  HostResult r = overlay_dispatch(method, params);
  if (!r) return Json{{"error", r.error()}};
  return *r;
}

// The program's two capture paths over a rectangle; both must show the pixels beneath.
void expect_captures_show(int x, int y, uint32_t rgb) {
  SCOPED_TRACE("capture at " + std::to_string(x) + "," + std::to_string(y));
  auto plain = platform::plain_capture(x - 2, y - 2, 5, 5);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(rgb_at(*plain, 2, 2), rgb);
  auto fast = platform::fast_capture(x - 2, y - 2, 5, 5, platform::CaptureMode::kLatest, 0);
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(rgb_at(fast->image, 2, 2), rgb);
}

TEST(OverlayX11, OverlaysShowOnScreenStayOutOfCapturesAndLetClicksThrough) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  Root root;

  EXPECT_EQ(call("show_display_border", Json::object()), (Json{{"shown", true}}));
  // The border frames the primary display, 5 pixels thick, in orange.
  EXPECT_TRUE(root.wait_pixel(2, 2, kOrange));
  EXPECT_EQ(root.pixel(1917, 1077), kOrange);
  EXPECT_EQ(root.pixel(960, 4), kOrange);
  EXPECT_EQ(root.pixel(960, 5), kBeneath);
  EXPECT_EQ(root.pixel(960, 540), kBeneath);
  expect_captures_show(2, 2, kBeneath);
  expect_captures_show(960, 1077, kBeneath);

  // The border's label: text in the border colour beside the top-left corner.
  int label_pixels = 0;
  for (int y = 10; y < 39; ++y)
    for (int x = 20; x < 120; x += 1) label_pixels += root.pixel(x, y) == kOrange;
  EXPECT_GT(label_pixels, 20);

  // The pointer goes through the border to the window beneath.
  root.move(3, 300);
  root.button(1, true);
  root.button(1, false);
  EXPECT_TRUE(probe.wait_for([](const std::vector<test::ProbeEvent>& ev) {
    for (const auto& e : ev)
      if (e.kind == test::ProbeEvent::kButtonPress && e.root_x == 3 && e.root_y == 300) return true;
    return false;
  }));

  Json marks{{"marks",
              Json::array(
                  {Json{{"x", 400}, {"y", 300}, {"width", 100}, {"height", 60}},
                   Json{{"x", 700}, {"y", 300}, {"width", 50}, {"height", 50}, {"thickness", 6}}})},
             {"color", "#00FF00"},
             {"durationMs", 10000}};
  EXPECT_EQ(call("show_match_marks", marks), (Json{{"shown", 2}}));
  EXPECT_TRUE(root.wait_pixel(400, 300, 0x00FF00));
  EXPECT_EQ(root.pixel(402, 330), 0x00FF00);  // left strip, 3 wide
  EXPECT_EQ(root.pixel(403, 330), kBeneath);
  EXPECT_EQ(root.pixel(705, 320), 0x00FF00);  // second mark, 6 wide
  EXPECT_EQ(root.pixel(706, 320), kBeneath);
  expect_captures_show(401, 301, kBeneath);

  EXPECT_EQ(call("show_corner_marker", Json{{"corner", "bottom-right"}}), (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(1915, 1075, kOrange));
  // A triangle with its right angle at the screen corner: the opposite corner stays clear.
  EXPECT_EQ(root.pixel(1886, 1046), kBeneath);
  expect_captures_show(1915, 1075, kBeneath);

  Json area{{"x", 1000}, {"y", 600}, {"width", 200}, {"height", 100}, {"durationMs", 10000}};
  EXPECT_EQ(call("show_search_area", area), (Json{{"shown", true}}));
  // A cyan outline on the area's edge, the area itself clear. No compositor runs here, so there is
  // no shade around it: an opaque one would hide the whole desktop but the area.
  EXPECT_TRUE(root.wait_pixel(1000, 650, 0x22d3ee));
  expect_captures_show(1000, 650, kBeneath);
  EXPECT_EQ(root.pixel(1100, 650), kBeneath);
  EXPECT_EQ(root.pixel(990, 650), kBeneath);
  EXPECT_EQ(root.pixel(300, 900), kBeneath);

  // Cues inside the search area's hole, where nothing else is drawn.
  EXPECT_EQ(call("show_input_cue", Json{{"x", 1040}, {"y", 640}, {"kind", "down"}}),
            (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(1040, 640, kOrange));
  expect_captures_show(1040, 640, kBeneath);
  // A move while the button is down carries the dot along; the up takes it away.
  EXPECT_EQ(call("show_input_cue", Json{{"x", 1150}, {"y", 660}, {"kind", "move"}}),
            (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(1150, 660, kOrange));
  EXPECT_TRUE(root.wait_pixel(1040, 640, kBeneath));
  EXPECT_EQ(call("show_input_cue", Json{{"x", 1150}, {"y", 660}, {"kind", "up"}}),
            (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(1150, 660, kBeneath));

  // Marks go by themselves when their time is up; the others stay.
  Json brief{{"marks", Json::array({Json{{"x", 1050}, {"y", 620}, {"width", 30}, {"height", 30}}})},
             {"durationMs", 100}};
  EXPECT_EQ(call("show_match_marks", brief), (Json{{"shown", 1}}));
  EXPECT_TRUE(root.wait_pixel(1050, 620, kBeneath));
  EXPECT_EQ(root.pixel(1000, 650), 0x22d3ee);  // the search area has time left

  // Hiding the border takes every other overlay down with it.
  EXPECT_EQ(call("hide_display_border", Json::object()), Json(true));
  for (auto [x, y] : {std::pair{2, 2}, {400, 300}, {1915, 1075}, {1000, 650}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_TRUE(root.wait_pixel(x, y, kBeneath));
  }
}

// Under a compositing manager the search area's surroundings are dimmed, not hidden: the shade
// is blended with the desktop beneath.
TEST(OverlayX11, SearchAreaShadeIsBlendedUnderACompositor) {
  TestDisplay& disp = TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  Root root;
  const Atom cm = XInternAtom(root.get(), "_NET_WM_CM_S0", False);
  test::ChildProgram compositor({"xcompmgr"}, test::Ending::kAskFirst);
  ASSERT_TRUE(compositor.started());
  ASSERT_TRUE(test::wait_until([&] { return XGetSelectionOwner(root.get(), cm) != 0; }))
      << "xcompmgr did not start on " << disp.name();

  Json area{{"x", 1000}, {"y", 600}, {"width", 200}, {"height", 100}, {"durationMs", 10000}};
  EXPECT_EQ(call("show_search_area", area), (Json{{"shown", true}}));
  // Darker than the desktop in every channel, yet not the shade's own colour (the compositor may
  // show a first frame of a new shade window before it applies its opacity).
  auto blended = [](uint32_t rgb) {
    for (int shift : {16, 8, 0}) {
      const int got = int(rgb >> shift & 0xff), beneath = int(kBeneath >> shift & 0xff);
      if (got <= 0x20 || got >= beneath) return false;
    }
    return true;
  };
  uint32_t dimmed = 0;
  EXPECT_TRUE(test::wait_until([&] {
    dimmed = root.pixel(990, 650);
    return blended(dimmed);
  })) << "beside the area: "
      << std::hex << dimmed;
  EXPECT_EQ(root.pixel(1100, 650), kBeneath);
  expect_captures_show(990, 650, kBeneath);
  EXPECT_EQ(call("hide_display_border", Json::object()), Json(true));
  EXPECT_TRUE(root.wait_pixel(990, 650, kBeneath));
}

TEST(OverlayX11, BannerShowsItsPanelAndCaptureVisibleOverlaysStayInCaptures) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  Root root;
  EXPECT_EQ(call("show_banner", Json{{"text", "Hi"}}), (Json{{"shown", true}}));
  // At scale 1 a short text gets the 240-pixel minimum, 64 high, 36 below the top, centred.
  const uint32_t panel = 0x0B3B8C;
  EXPECT_TRUE(root.wait_pixel(960 - 110, 36 + 60, panel));
  EXPECT_EQ(root.pixel(960 - 121, 36 + 32), kBeneath);
  EXPECT_EQ(root.pixel(960 + 119, 36 + 32), panel);
  EXPECT_EQ(root.pixel(960, 36 + 65), kBeneath);
  expect_captures_show(960 - 110, 36 + 60, kBeneath);
  EXPECT_EQ(call("show_banner", Json{{"text", ""}}), Json(true));
  EXPECT_TRUE(root.wait_pixel(960 - 110, 36 + 60, kBeneath));

  // With captureVisible the border is part of what the program captures.
  Json border{{"x", 100},           {"y", 100},    {"width", 300},          {"height", 200},
              {"color", "#FF0000"}, {"label", ""}, {"captureVisible", true}};
  EXPECT_EQ(call("show_display_border", border), (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(101, 150, 0xFF0000));
  expect_captures_show(101, 150, 0xFF0000);

  // A window mapped later over the border does not cover it for long: the border is raised again.
  ProbeWindow later({.x = 90, .y = 90, .width = 100, .height = 100}, 0x00ff00);
  EXPECT_TRUE(root.wait_pixel(101, 150, 0xFF0000));
  EXPECT_EQ(root.pixel(150, 150), 0x00ff00u);
}

// --- captures while overlays show, move and go ---

// The capture area: the top-left of the screen, with the corner marker, the banner and the
// overlays placed below inside it.
constexpr int kAreaX = 0, kAreaY = 0, kAreaW = 1100, kAreaH = 560;

// A patterned desktop, so that a pixel of an overlay left in a capture never passes for the
// pixel beneath.
std::unique_ptr<ProbeWindow> patterned_desktop() {
  std::vector<uint8_t> rgb(size_t(1920) * 1080 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 2654435761u) >> 24);
  auto probe = std::make_unique<ProbeWindow>(
      test::ProbeOptions{.x = 0, .y = 0, .width = 1920, .height = 1080});
  probe->show_rgb(rgb, 1920, 1080);
  return probe;
}

// One way the program reads the area.
struct CapturePath {
  const char* name;
  std::function<Result<vision::RgbImage>()> read;
};

Result<vision::RgbImage> area_in_mode(CaptureMode mode) {
  auto r = capture_area(kAreaX, kAreaY, kAreaW, kAreaH, mode);
  if (!r) return error(r.error());
  return std::move(r->image);
}

std::vector<CapturePath> capture_paths() {
  return {
      {"plain", [] { return platform::plain_capture(kAreaX, kAreaY, kAreaW, kAreaH); }},
      {"fast latest",
       []() -> Result<vision::RgbImage> {
         auto r = platform::fast_capture(kAreaX, kAreaY, kAreaW, kAreaH, CaptureMode::kLatest, 0);
         if (!r) return error(r.error());
         return std::move(r->image);
       }},
      {"area default", [] { return area_in_mode(CaptureMode::kDefault); }},
      {"area latest", [] { return area_in_mode(CaptureMode::kLatest); }},
      {"area new", [] { return area_in_mode(CaptureMode::kNew); }},
      {"area same",
       []() -> Result<vision::RgbImage> {
         if (auto first = area_in_mode(CaptureMode::kLatest); !first) return first;
         return area_in_mode(CaptureMode::kSame);
       }},
      {"full display",
       []() -> Result<vision::RgbImage> {
         auto r = capture_display_gdi(std::nullopt);
         if (!r) return error(r.error());
         auto crop = crop_capture(
             r->image, r->display.x, r->display.y,
             CropArea{uint32_t(kAreaX), uint32_t(kAreaY), uint32_t(kAreaW), uint32_t(kAreaH)});
         if (!crop) return error("crop missed");
         return std::move(crop->first);
       }},
      {"display part",
       []() -> Result<vision::RgbImage> {
         auto r = capture_display_part(std::nullopt, Rect{kAreaX, kAreaY, kAreaW, kAreaH});
         if (!r) return error(r.error());
         if (!*r) return error("part missed");
         return std::move((*r)->image);
       }},
  };
}

// Pixels of two captures of the area that differ (all of them when the sizes differ).
size_t differing(const vision::RgbImage& a, const vision::RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return size_t(kAreaW) * kAreaH;
  size_t n = 0;
  for (uint32_t y = 0; y < a.height; ++y) {
    const uint8_t* pa = a.row(y);
    const uint8_t* pb = b.row(y);
    for (uint32_t x = 0; x < a.width; ++x) n += std::memcmp(pa + 3 * x, pb + 3 * x, 3) != 0;
  }
  return n;
}

// Where two captures of the area differ, for failure messages.
std::string where_differing(const vision::RgbImage& a, const vision::RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  uint32_t seen = 0;
  for (uint32_t y = 0; y < a.height; ++y) {
    for (uint32_t x = 0; x < a.width; ++x) {
      if (std::memcmp(a.row(y) + 3 * x, b.row(y) + 3 * x, 3) == 0) continue;
      if (x1 < 0) seen = rgb_at(a, x, y);
      x0 = std::min(x0, int(x)), y0 = std::min(y0, int(y)), x1 = std::max(x1, int(x)),
      y1 = std::max(y1, int(y));
    }
  }
  if (x1 < 0) return "";
  char text[120];
  std::snprintf(text, sizeof text, " pixels in %d,%d-%d,%d, first #%06x", x0, y0, x1, y1, seen);
  return text;
}

// The area as the test reads the root itself, outside the program.
vision::RgbImage root_area(const Root& root) {
  XImage* img = XGetImage(root.get(), DefaultRootWindow(root.get()), kAreaX, kAreaY, kAreaW, kAreaH,
                          AllPlanes, ZPixmap);
  vision::RgbImage out(kAreaW, kAreaH);
  if (!img) return out;
  for (int y = 0; y < kAreaH; ++y) {
    for (int x = 0; x < kAreaW; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* d = out.row(uint32_t(y)) + size_t(x) * 3;
      d[0] = uint8_t(p >> 16);
      d[1] = uint8_t(p >> 8);
      d[2] = uint8_t(p);
    }
  }
  XDestroyImage(img);
  return out;
}

// xcompmgr for the life of the object, or nothing.
class Compositor {
 public:
  explicit Compositor(bool on) {
    if (!on) return;
    program_ = test::ChildProgram({"xcompmgr"}, test::Ending::kAskFirst);
    Root root;
    const Atom cm = XInternAtom(root.get(), "_NET_WM_CM_S0", False);
    running_ = program_.started() &&
               test::wait_until([&] { return XGetSelectionOwner(root.get(), cm) != 0; });
  }
  ~Compositor() {
    if (!program_.started()) return;
    program_.end();
    Root root;
    const Atom cm = XInternAtom(root.get(), "_NET_WM_CM_S0", False);
    test::wait_until([&] { return XGetSelectionOwner(root.get(), cm) == 0; });
  }
  bool running() const { return running_; }

 private:
  test::ChildProgram program_;
  bool running_ = false;
};

// Takes every overlay down and answers the area once the screen is clear: the root as the test
// reads it, once the program's plain capture reads the same (an overlay still on the root, or
// still fading, differs from the capture, which repairs it). Empty when that never happens.
std::optional<vision::RgbImage> clear_screen(const Root& root) {
  call("hide_display_border", Json::object());
  call("hide_banner", Json::object());
  call("show_input_cue", Json{{"x", 500}, {"y", 400}, {"kind", "up"}});
  vision::RgbImage clear;
  const bool agreed = test::wait_until(
      [&] {
        clear = root_area(root);
        auto plain = platform::plain_capture(kAreaX, kAreaY, kAreaW, kAreaH);
        return plain && differing(*plain, clear) == 0;
      },
      std::chrono::seconds(10));
  if (!agreed) return std::nullopt;
  return clear;
}

struct OverlayShow {
  const char* name;
  const char* method;
  Json params;
};

std::vector<OverlayShow> overlay_kinds() {
  return {
      {"display border and label", "show_display_border",
       Json{{"x", 20},
            {"y", 60},
            {"width", 700},
            {"height", 460},
            {"label", "Qelvane for Desktop"}}},
      {"match marks", "show_match_marks",
       Json{{"marks", Json::array({Json{{"x", 300}, {"y", 200}, {"width", 40}, {"height", 26}},
                                   Json{{"x", 360},
                                        {"y", 200},
                                        {"width", 40},
                                        {"height", 26},
                                        {"thickness", 2},
                                        {"alpha", 140}}})},
            {"color", "#2F80ED"},
            {"durationMs", 10000}}},
      {"search area and its shade", "show_search_area",
       Json{{"x", 250}, {"y", 150}, {"width", 300}, {"height", 200}, {"durationMs", 10000}}},
      {"click cue", "show_input_cue", Json{{"x", 600}, {"y", 300}, {"kind", "click"}}},
      {"typing cue", "show_input_cue",
       Json{{"x", 640}, {"y", 330}, {"kind", "type"}, {"color", "#7C3AED"}}},
      {"button held", "show_input_cue", Json{{"x", 500}, {"y", 400}, {"kind", "down"}}},
      {"corner marker", "show_corner_marker", Json{{"corner", "top-left"}}},
      {"banner", "show_banner", Json{{"text", "Searching for the key"}}},
  };
}

// Every capture path reads the area as it is without overlays while each kind of overlay shows,
// with and without a compositor.
TEST(OverlayX11, CapturesWhileEachOverlayShowsEqualCapturesWithNone) {
  TestDisplay::shared();
  auto desktop = patterned_desktop();
  Root root;
  for (bool blended : {false, true}) {
    Compositor compositor(blended);
    if (blended) {
      ASSERT_TRUE(compositor.running()) << "xcompmgr did not start";
    }
    SCOPED_TRACE(blended ? "with xcompmgr" : "without a compositor");
    const std::optional<vision::RgbImage> cleared = clear_screen(root);
    ASSERT_TRUE(cleared) << "the screen and the plain capture never agreed";
    const vision::RgbImage& clear = *cleared;
    for (const CapturePath& path : capture_paths()) {
      SCOPED_TRACE(path.name);
      auto none = path.read();
      ASSERT_TRUE(none.ok()) << none.error();
      EXPECT_EQ(differing(*none, clear), 0u) << "without overlays";
    }
    for (const OverlayShow& kind : overlay_kinds()) {
      SCOPED_TRACE(kind.name);
      EXPECT_FALSE(call(kind.method, kind.params).contains("error"));
      // On the screen (outside the program) the overlay shows.
      EXPECT_TRUE(test::wait_until([&] { return differing(root_area(root), clear) > 0; }))
          << "the overlay never showed";
      for (const CapturePath& path : capture_paths()) {
        SCOPED_TRACE(path.name);
        auto shot = path.read();
        ASSERT_TRUE(shot.ok()) << shot.error();
        EXPECT_EQ(differing(*shot, clear), 0u) << where_differing(*shot, clear);
      }
      call("hide_display_border", Json::object());
      call("hide_banner", Json::object());
      call("show_input_cue", Json{{"x", 500}, {"y", 400}, {"kind", "up"}});
      // The screen is clear again before the next kind (the up cue fades by itself).
      EXPECT_TRUE(test::wait_until([&] { return differing(root_area(root), clear) == 0; }))
          << "the overlay did not go";
    }
  }
}

// The root's own picture as the desktop: a wallpaper set as the root's background, with no
// _XROOTPMAP_ID naming it and no window beneath the overlays. The previous background comes back
// with the object.
class RootWallpaper {
 public:
  explicit RootWallpaper(const Root& root) : d_(root.get()) {
    const Window r = DefaultRootWindow(d_);
    const int screen = DefaultScreen(d_);
    const int w = DisplayWidth(d_, screen), h = DisplayHeight(d_, screen);
    pixmap_ = XCreatePixmap(d_, r, unsigned(w), unsigned(h), unsigned(DefaultDepth(d_, screen)));
    std::vector<uint32_t> px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u) >> 8;
    XImage* img =
        XCreateImage(d_, DefaultVisual(d_, screen), unsigned(DefaultDepth(d_, screen)), ZPixmap, 0,
                     reinterpret_cast<char*>(px.data()), unsigned(w), unsigned(h), 32, 0);
    GC gc = XCreateGC(d_, pixmap_, 0, nullptr);
    XPutImage(d_, pixmap_, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    img->data = nullptr;
    XDestroyImage(img);
    XFreeGC(d_, gc);
    XSetWindowBackgroundPixmap(d_, r, pixmap_);
    XClearWindow(d_, r);
    XSync(d_, False);
  }
  ~RootWallpaper() {
    const Window r = DefaultRootWindow(d_);
    XSetWindowBackground(d_, r, BlackPixel(d_, DefaultScreen(d_)));
    XClearWindow(d_, r);
    XFreePixmap(d_, pixmap_);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Pixmap pixmap_ = 0;
};

// With no window beneath, the captures read the root's own picture where the overlays stand (the
// server keeps none of it beneath them), for every kind of overlay and every capture path, also
// once the overlays moved on or went.
TEST(OverlayX11, CapturesOverTheRootsOwnPictureEqualCapturesWithNone) {
  TestDisplay::shared();
  Root root;
  RootWallpaper wallpaper(root);
  const std::optional<vision::RgbImage> cleared = clear_screen(root);
  ASSERT_TRUE(cleared) << "the screen and the plain capture never agreed";
  const vision::RgbImage& clear = *cleared;
  for (const OverlayShow& kind : overlay_kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_FALSE(call(kind.method, kind.params).contains("error"));
    EXPECT_TRUE(test::wait_until([&] { return differing(root_area(root), clear) > 0; }))
        << "the overlay never showed";
    for (const CapturePath& path : capture_paths()) {
      SCOPED_TRACE(path.name);
      auto shot = path.read();
      ASSERT_TRUE(shot.ok()) << shot.error();
      EXPECT_EQ(differing(*shot, clear), 0u) << where_differing(*shot, clear);
    }
    // Shown again elsewhere: the new place is read before it is covered, the old one as before.
    Json moved = kind.params;
    if (moved.contains("x")) moved["x"] = moved["x"].get<int>() + 13;
    if (moved.contains("marks"))
      for (Json& m : moved["marks"]) m["y"] = m["y"].get<int>() + 9;
    EXPECT_FALSE(call(kind.method, moved).contains("error"));
    for (const CapturePath& path : capture_paths()) {
      SCOPED_TRACE(std::string(path.name) + ", moved");
      auto shot = path.read();
      ASSERT_TRUE(shot.ok()) << shot.error();
      EXPECT_EQ(differing(*shot, clear), 0u) << where_differing(*shot, clear);
    }
    call("hide_display_border", Json::object());
    call("hide_banner", Json::object());
    call("show_input_cue", Json{{"x", 500}, {"y", 400}, {"kind", "up"}});
    EXPECT_TRUE(test::wait_until([&] { return differing(root_area(root), clear) == 0; }))
        << "the overlay did not go";
  }
}

// Overlays shown, moved and taken away by the overlay thread while the program reads the screen:
// no capture ever holds a pixel of one, whatever moment of the change it read.
TEST(OverlayX11, CapturesDuringOverlayChangesNeverHoldOverlayPixels) {
  TestDisplay::shared();
  auto desktop = patterned_desktop();
  Root root;
  for (bool blended : {false, true}) {
    Compositor compositor(blended);
    if (blended) {
      ASSERT_TRUE(compositor.running()) << "xcompmgr did not start";
    }
    SCOPED_TRACE(blended ? "with xcompmgr" : "without a compositor");
    const std::optional<vision::RgbImage> cleared = clear_screen(root);
    ASSERT_TRUE(cleared) << "the screen and the plain capture never agreed";
    const vision::RgbImage& clear = *cleared;
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread churn([&] {
      for (int i = 0; !stop; ++i) {
        const int x = 200 + 40 * (i % 8), y = 150 + 30 * (i % 5);
        call("show_match_marks",
             Json{{"marks", Json::array({Json{{"x", x}, {"y", y}, {"width", 40}, {"height", 26}}})},
                  {"durationMs", 30}});
        call("show_input_cue", Json{{"x", x + 100}, {"y", y + 60}, {"kind", "down"}});
        call("show_input_cue", Json{{"x", x + 140}, {"y", y + 90}, {"kind", "move"}});
        call("show_input_cue", Json{{"x", x + 140}, {"y", y + 90}, {"kind", "up"}});
        call("show_search_area",
             Json{{"x", x}, {"y", y}, {"width", 200}, {"height", 120}, {"durationMs", 40}});
        if (i % 4 == 0)
          call("show_display_border", Json{{"x", 10}, {"y", 10}, {"width", 900}, {"height", 500}});
        if (i % 4 == 2) call("hide_display_border", Json::object());
        ++changes;
      }
    });
    for (const CapturePath& path : capture_paths()) {
      SCOPED_TRACE(path.name);
      int dirty = 0, reads = 0;
      std::string first_dirty;
      const int before = changes;
      // At least a few dozen overlay changes happen while this path reads.
      while (reads < 300 && (reads < 25 || changes - before < 20)) {
        auto shot = path.read();
        ASSERT_TRUE(shot.ok()) << shot.error();
        ++reads;
        if (const size_t n = differing(*shot, clear)) {
          if (dirty++ == 0) first_dirty = std::to_string(n) + where_differing(*shot, clear);
        }
      }
      EXPECT_EQ(dirty, 0) << "of " << reads << " captures during " << (changes - before)
                          << " overlay changes; the first: " << first_dirty;
    }
    stop = true;
    churn.join();
    call("hide_display_border", Json::object());
    // The overlay thread works through what the churn queued before the next round, and before
    // the test's display goes away at exit under a command still running.
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto plain = platform::plain_capture(kAreaX, kAreaY, kAreaW, kAreaH);
          return plain && differing(root_area(root), clear) == 0 && differing(*plain, clear) == 0;
        },
        std::chrono::seconds(20)));
  }
}

struct PickCase {
  const char* name;
  std::function<void(const Root&)> act;
  Json expected;
};

TEST(OverlayX11, RegionPickerAnswersDragsAndCancellations) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  Root root;
  auto drag = [](int x0, int y0, int x1, int y1) {
    return [=](const Root& r) {
      r.move(x0, y0);
      r.button(1, true);
      r.move((x0 + x1) / 2, (y0 + y1) / 2);
      r.move(x1, y1);
      r.button(1, false);
    };
  };
  const PickCase cases[] = {
      {"drag",
       drag(100, 120, 300, 270),
       {{"cancelled", false}, {"x", 100}, {"y", 120}, {"width", 200}, {"height", 150}}},
      {"reverse drag",
       drag(300, 270, 100, 120),
       {{"cancelled", false}, {"x", 100}, {"y", 120}, {"width", 200}, {"height", 150}}},
      {"too small", drag(500, 500, 502, 560), {{"cancelled", true}, {"reason", "empty"}}},
      {"escape",
       [](const Root& r) { r.key(XK_Escape); },
       {{"cancelled", true}, {"reason", "escape"}}},
      {"right click",
       [](const Root& r) {
         r.move(800, 800);
         r.button(3, true);
         r.button(3, false);
       },
       {{"cancelled", true}, {"reason", "escape"}}},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [] {
      return call("select_region", Json{{"timeoutMs", 60000}, {"hint", ""}});
    });
    // The whole screen dims when the pick starts.
    ASSERT_TRUE(root.wait_pixel(960, 540, 0x202020));
    c.act(root);
    EXPECT_EQ(answer.get(), c.expected);
    EXPECT_TRUE(root.wait_pixel(960, 540, kBeneath));
  }
  // The pointer goes to other windows again once the pick is over.
  probe.clear_events();
  root.move(50, 60);
  root.button(1, true);
  root.button(1, false);
  EXPECT_TRUE(probe.wait_for([](const std::vector<test::ProbeEvent>& ev) {
    for (const auto& e : ev)
      if (e.kind == test::ProbeEvent::kButtonRelease) return true;
    return false;
  }));
}

TEST(OverlayX11, PickTimesOutAndHoldsOtherCommandsUntilItEnds) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  Root root;
  auto answer = std::async(std::launch::async, [] {
    return call("select_region",
                Json{{"timeoutMs", 2500},
                     {"display", {{"x", 0}, {"y", 0}, {"width", 960}, {"height", 1080}}}});
  });
  ASSERT_TRUE(root.wait_pixel(480, 540, 0x202020));
  EXPECT_EQ(root.pixel(1400, 540), kBeneath);  // only the given display dims
  // The thread reads no command while the pick runs: the show is not acknowledged in time ...
  EXPECT_EQ(call("show_corner_marker", Json{{"corner", "top-right"}}),
            (Json{{"error", "border_failed: worker did not ack"}}));
  EXPECT_EQ(answer.get(), (Json{{"cancelled", true}, {"reason", "timeout"}}));
  // ... and carried out after the pick.
  EXPECT_TRUE(root.wait_pixel(1918, 1, kOrange));
}

// Two monitors under a window manager: the banner, also the region picker's hint, goes to the
// display under the browser window in front, and to the primary one when no browser is in front.
TEST(OverlayX11, BannerFollowsTheForegroundBrowserToItsDisplay) {
  auto& disp = TestDisplay::shared({.window_manager = true, .two_monitors = true});
  if (!disp.options().two_monitors) GTEST_SKIP() << "this display has one monitor";
  ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080}, kBeneath);
  test::PosingBrowser browser(disp, {.x = 1100, .y = 400, .width = 600, .height = 400});
  const auto wins = platform::make_x11_windows();
  ASSERT_TRUE(browser.probe().focus());
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == browser.probe().id(); }));
  clear_display_cache();
  Root root;
  // A short text: 240 wide, 64 high, 36 below the top, centred on its display's work area.
  const uint32_t panel = 0x0B3B8C;
  const int right_centre = 960 + 480, left_centre = 480;
  EXPECT_EQ(call("show_banner", Json{{"text", "Hi"}}), (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(right_centre - 110, 36 + 60, panel));
  EXPECT_EQ(root.pixel(right_centre + 125, 36 + 32), kBeneath);
  EXPECT_EQ(root.pixel(left_centre, 36 + 32), kBeneath);
  EXPECT_EQ(root.pixel(960, 36 + 32), kBeneath);  // the primary display's place stays empty
  EXPECT_EQ(call("hide_banner", nullptr), Json(true));
  EXPECT_TRUE(root.wait_pixel(right_centre - 110, 36 + 60, kBeneath));

  // The picker's hint, while the whole screen is dimmed.
  auto answer = std::async(std::launch::async, [] {
    return call("select_region", Json{{"timeoutMs", 60000}, {"hint", "Pick"}});
  });
  EXPECT_TRUE(root.wait_pixel(right_centre - 110, 36 + 60, panel));
  EXPECT_EQ(root.pixel(960, 36 + 32), 0x202020u);
  root.key(XK_Escape);
  EXPECT_EQ(answer.get(), (Json{{"cancelled", true}, {"reason", "escape"}}));

  // Another program in front: the primary display.
  ProbeWindow editor(kEditor);
  ASSERT_TRUE(editor.focus());
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == editor.id(); }));
  clear_display_cache();
  EXPECT_EQ(call("show_banner", Json{{"text", "Hi"}}), (Json{{"shown", true}}));
  EXPECT_TRUE(root.wait_pixel(left_centre - 110, 36 + 60, panel));
  EXPECT_EQ(root.pixel(right_centre - 110, 36 + 60), kBeneath);
  EXPECT_EQ(call("hide_banner", nullptr), Json(true));
}

// Overlay windows that draw nothing and keep every box they are placed at.
class PlacedBoxes : public FakeOverlayWindows {
 public:
  std::vector<platform::OverlayBox> placed() const {
    std::lock_guard lock(mu_);
    return placed_;
  }
  int hidden() const {
    std::lock_guard lock(mu_);
    return hidden_;
  }

  Result<OverlayId> create(platform::OverlayKind) override {
    std::lock_guard lock(mu_);
    return ++next_;
  }
  void destroy(OverlayId) override {}
  VoidResult set_capture_excluded(OverlayId, bool) override { return ok_status(); }
  void place(OverlayId, const platform::OverlayBox& box) override {
    std::lock_guard lock(mu_);
    placed_.push_back(box);
  }
  void hide(OverlayId) override {
    std::lock_guard lock(mu_);
    ++hidden_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<platform::OverlayBox> placed_;
  int hidden_ = 0;
  OverlayId next_ = 0;
};

// A display list unlike the screen's two halves: the primary display on the right, from x 1000.
HostResult split_at_1000(HostContext&, std::string_view method, const Json&) {
  if (method != "get_display_list") return error("unexpected call of " + std::string(method));
  auto display = [](int x, int width, bool primary) {
    return Json{{"x", x}, {"y", 0}, {"width", width}, {"height", 1080}, {"isPrimary", primary}};
  };
  return Json::array({display(0, 1000, false), display(1000, 920, true)});
}

// Every overlay method draws with the overlay thread of the context it is called over, places what
// it shows by that context's display list, and puts the banner on the display that context's
// captures choose. The desktop's captures chose the display of a browser that has since gone to
// the back: a banner shown by them would land there.
TEST(OverlayX11, OverlayMethodsDrawThroughTheirContext) {
  auto& disp = TestDisplay::shared({.window_manager = true, .two_monitors = true});
  if (!disp.options().two_monitors) GTEST_SKIP() << "this display has one monitor";
  test::PosingBrowser browser(disp, {.x = 1100, .y = 400, .width = 600, .height = 400});
  const auto wins = platform::make_x11_windows();
  ASSERT_TRUE(browser.probe().focus());
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == browser.probe().id(); }));
  clear_display_cache();
  auto desktop_choice = desktop_capture().display_cache(std::nullopt);
  ASSERT_TRUE(desktop_choice) << desktop_choice.error();
  ASSERT_EQ(desktop_choice->x, 960);
  ProbeWindow editor(kEditor);
  ASSERT_TRUE(editor.focus());
  ASSERT_TRUE(test::wait_until([&] { return wins->foreground() == editor.id(); }));

  // The primary display of the screen's left half holds the banner.
  const OverlayRect left_half{0, 0, 960, 1080};
  const OverlayRect area{900, 100, 150, 50};  // mostly on the list's left display
  const int32_t cue_side = cue_geometry(CueKind::kClick, 30).side;
  const struct Case {
    const char* method;
    Json params;
    std::vector<platform::OverlayBox> shown;  // among the boxes placed
  } cases[] = {
      {"show_display_border", Json::object(), {outline_strips({1000, 0, 920, 1080}, 5)[0]}},
      {"show_corner_marker", {{"corner", "top-left"}}, {{1000, 0, 36, 36}}},
      {"show_search_area",
       {{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}},
       {shade_strips(area, {0, 0, 1000, 1080})[0], outline_strips(area, 2)[0]}},
      {"show_banner", {{"text", "Hi"}}, {banner_geometry(left_half, 2 * 8, 1.0).rect}},
      {"select_region",
       {{"display", {{"x", 10}, {"y", 20}, {"width", 500}, {"height", 400}}},
        {"hint", "Pick"},
        {"timeoutMs", 1000}},
       {{10, 20, 500, 400}, banner_geometry(left_half, 4 * 8, 1.0).rect}},
      {"show_match_marks",
       {{"marks", {{{"x", 5}, {"y", 6}, {"width", 40}, {"height", 30}}}}},
       {outline_strips({5, 6, 40, 30}, 3)[0]}},
      {"show_input_cue",
       {{"x", 50}, {"y", 60}},
       {{50 - cue_side / 2, 60 - cue_side / 2, cue_side, cue_side}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    PlacedBoxes* windows = nullptr;
    OverlayQueue overlays([&]() -> Result<std::unique_ptr<platform::OverlayWindows>> {
      windows = new PlacedBoxes;
      return std::unique_ptr<platform::OverlayWindows>(windows);
    });
    ScreenCapture captures;
    HostContext ctx;
    ctx.capture = &captures;
    ctx.overlays = &overlays;
    ctx.call = split_at_1000;
    auto r = host_dispatch(ctx, c.method, c.params);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(overlays.started());
    // Acknowledged once carried out: what it placed is all there.
    ASSERT_TRUE(windows);
    const auto placed = windows->placed();
    for (const platform::OverlayBox& box : c.shown) {
      EXPECT_NE(std::find(placed.begin(), placed.end(), box), placed.end())
          << "not placed at " << box.x << "," << box.y << " " << box.width << "x" << box.height;
    }
    // A hide goes to the same thread.
    const int hidden = windows->hidden();
    ASSERT_TRUE(host_dispatch(ctx, "hide_display_border", nullptr));
    ASSERT_TRUE(host_dispatch(ctx, "show_input_cue", {{"x", 1}, {"y", 1}}));  // after the hide
    EXPECT_GT(windows->hidden(), hidden);
  }
}

}  // namespace
}  // namespace qel::border
