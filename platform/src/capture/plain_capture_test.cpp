// The plain capture path on a desktop with real programs: every call is a fresh picture, equal to
// what XGetImage reads, through shared memory where the server offers it and through XGetImage
// where it does not. Built twice: against a server with MIT-SHM and one without
// (QEL_TEST_NO_MIT_SHM).
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <random>

#include "platform/x11_capture.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"
#include "tests/support/xterm_showing.h"

namespace qel::platform {
namespace {

using test::ProbeWindow;
using test::TestDisplay;

#ifdef QEL_TEST_NO_MIT_SHM
constexpr bool kServerHasShm = false;
#else
constexpr bool kServerHasShm = true;
#endif

TestDisplay& desktop() {
  test::DisplayOptions o;
  o.window_manager = true;
  o.mit_shm = kServerHasShm;
  return TestDisplay::shared(o);
}

// A program of the desktop, ended with the test.
struct Program : test::ChildProgram {
  explicit Program(const std::vector<std::string>& argv)
      : ChildProgram(argv, test::Ending::kAskFirst) {}
};

bool window_shown(const std::string& name) {
  return desktop().run({"sh", "-c", "xwininfo -root -tree | grep -q '" + name + "'"}) == 0;
}

// What XGetImage of the root reads for the rectangle, as tight RGB.
std::vector<uint8_t> reference_pixels(int x, int y, int w, int h) {
  Display* d = XOpenDisplay(nullptr);
  EXPECT_NE(d, nullptr);
  if (!d) return {};
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  std::vector<uint8_t> out;
  if (img) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        unsigned long p = XGetPixel(img, c, r);
        out.insert(out.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (auto& v : px) v = uint8_t(rng());
  return px;
}

TEST(PlainCapture, FreshPicturesOfARealDesktopAtEverySize) {
  desktop();
  Program logo({"xlogo", "-geometry", "300x200+40+60"});
  test::ChildProgram term = test::xterm_showing({"-geometry", "80x24+500+100"}, "ls -l /usr/bin",
                                                test::Ending::kAskFirst);
  ASSERT_TRUE(test::wait_until([] { return window_shown("xlogo") && window_shown("xterm"); },
                               std::chrono::seconds(20)));

  const int W = 1920, H = 1080;
  // The programs have painted once two reads in a row agree.
  ASSERT_TRUE(test::wait_until_still([&] { return reference_pixels(0, 0, W, H); },
                                     std::chrono::seconds(20)));
  ProbeWindow probe({.x = 1500, .y = 700, .width = 64, .height = 48});
  struct Case {
    const char* what;
    int x, y, w, h;
  };
  const Case cases[] = {
      {"whole display", 0, 0, W, H},
      {"a region", 1490, 690, 100, 80},
      {"one pixel", 1500, 700, 1, 1},
      {"whole display again", 0, 0, W, H},
      {"a larger region after the whole display", 0, 0, W, H},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A repaint just before the call must be in its picture: nothing is served from an earlier one.
    // The desktop's programs may still paint now and then (a terminal's late output): a picture
    // counts only where the screen read the same just before and just after it.
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
      probe.show_rgb(noise(64, 48, ++seed), 64, 48);
      const auto before = reference_pixels(c.x, c.y, c.w, c.h);
      auto img = plain_capture(c.x, c.y, uint32_t(c.w), uint32_t(c.h));
      ASSERT_TRUE(img) << img.error();
      ASSERT_EQ(img->width, uint32_t(c.w));
      ASSERT_EQ(img->height, uint32_t(c.h));
      if (before != reference_pixels(c.x, c.y, c.w, c.h)) continue;
      EXPECT_TRUE(img->pixels == before);
      compared = true;
    }
    EXPECT_TRUE(compared) << "the screen changed under every one of five pictures";
    EXPECT_EQ(plain_capture_uses_shm(), kServerHasShm);
  }
  // The programs' own pixels are there, not a blank desktop.
  auto logo_area = plain_capture(40, 60, 300, 200);
  ASSERT_TRUE(logo_area);
  size_t dark = 0;
  for (size_t i = 0; i < logo_area->pixels.size(); i += 3) dark += logo_area->pixels[i] < 64;
  EXPECT_GT(dark, 1000u);
  EXPECT_FALSE(plain_capture(5000, 5000, 10, 10));
}

}  // namespace
}  // namespace qel::platform
