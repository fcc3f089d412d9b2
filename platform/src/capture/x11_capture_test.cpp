// Displays and the two capture paths against the test harness's Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/x11_capture.h"
#include "platform/displays.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::platform {
namespace {

using test::DisplayOptions;
using test::ProbeWindow;
using test::TestDisplay;

std::vector<uint8_t> pattern_pixels(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (auto& v : px) v = uint8_t(rng());
  return px;
}

TEST(Displays, TwoMonitorsInVirtualScreenCoordinates) {
  DisplayOptions o;
  o.two_monitors = true;
  TestDisplay::shared(o);
  auto layout = read_display_layout();
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->displays.size(), 2u);
  const DisplayInfo& left = layout->displays[0];
  const DisplayInfo& right = layout->displays[1];
  EXPECT_EQ(left.name, "LEFT");
  EXPECT_TRUE(left.primary);
  EXPECT_EQ((std::array{left.x, left.y, left.width, left.height}), (std::array{0, 0, 960, 1080}));
  EXPECT_EQ(right.name, "RIGHT");
  EXPECT_FALSE(right.primary);
  EXPECT_EQ((std::array{right.x, right.y, right.width, right.height}),
            (std::array{960, 0, 960, 1080}));
  EXPECT_NE(left.id, right.id);
  EXPECT_EQ(left.scale, 1.0);
  EXPECT_EQ(layout->mapping.root_width, 1920);

  // With RIGHT made primary, LEFT lies at negative x and the mapping moves by 960.
  ASSERT_EQ(TestDisplay::shared().run({"xrandr", "--delmonitor", "RIGHT"}), 0);
  ASSERT_EQ(TestDisplay::shared().run(
                {"xrandr", "--setmonitor", "*RIGHT", "960/254x1080/286+960+0", "none"}),
            0);
  auto moved = read_display_layout();
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->displays.size(), 2u);
  for (const DisplayInfo& d : moved->displays) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.x, d.name == "RIGHT" ? 0 : -960);
    EXPECT_EQ(d.primary, d.name == "RIGHT");
  }
  EXPECT_EQ(moved->mapping.to_root_x(-960), 0);
  EXPECT_EQ(moved->mapping.to_virtual_x(1919), 959);
  EXPECT_EQ(moved->mapping.virtual_left(), -960);

  // Pixels of the left monitor read at negative virtual coordinates.
  ProbeWindow probe({.x = 100, .y = 50, .width = 20, .height = 10}, 0x204080);
  auto img = plain_capture(-860, 50, 20, 10);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->pixels[0], 0x20);
  EXPECT_EQ(img->pixels[2], 0x80);
}

TEST(Displays, ScaleFromXftDpiAndTheOverride) {
  DisplayOptions o;
  o.dpi = 144;
  TestDisplay::shared(o);
  EXPECT_EQ(current_display_scale(), 1.5);
  auto layout = read_display_layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->displays.at(0).scale, 1.5);
  for (auto [value, want] :
       {std::pair{"2", 2.0}, {"1.25", 1.25}, {"0", 1.5}, {"-1", 1.5}, {"x", 1.5}}) {
    SCOPED_TRACE(value);
    setenv("QEL_DISPLAY_SCALE", value, 1);
    EXPECT_EQ(current_display_scale(), want);
  }
  unsetenv("QEL_DISPLAY_SCALE");
  // A dpi below 1 is no resolution: scale 1.
  ASSERT_EQ(TestDisplay::shared().run({"xrdb", "-merge", "/dev/stdin"}), 0);  // no change
  std::string path = (TestDisplay::shared().home() / "tiny").string();
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("Xft.dpi: 0.4\n", f);
  fclose(f);
  ASSERT_EQ(TestDisplay::shared().run({"xrdb", "-merge", path}), 0);
  EXPECT_EQ(current_display_scale(), 1.0);
}

TEST(FastCapture, FramesStampsAndTheStateMachine) {
  DisplayOptions o;
  o.two_monitors = true;
  TestDisplay::shared(o);
  const auto px = pattern_pixels(64, 48, 1);
  ProbeWindow probe({.x = 1200, .y = 300, .width = 64, .height = 48});
  probe.show_rgb(px, 64, 48);

  for (const char* v : {"GDI", "gdi", "Gdi"}) {
    setenv("QEL_CAPTURE", v, 1);
    auto r = fast_capture(1200, 300, 64, 48, CaptureMode::kDefault, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disabled by QEL_CAPTURE=gdi");
  }
  setenv("QEL_CAPTURE", "gdix", 1);
  EXPECT_TRUE(fast_capture(1200, 300, 64, 48, CaptureMode::kDefault, 0));
  unsetenv("QEL_CAPTURE");
  FastCapturePath path;  // not started

  auto same_first = path.capture(1200, 300, 64, 48, CaptureMode::kSame, 1);
  ASSERT_FALSE(same_first);
  EXPECT_EQ(same_first.error(), "no retained DXGI source");
  EXPECT_EQ(path.capture(1200, 300, 0, 48, CaptureMode::kDefault, 0).error(), "empty region");

  auto a = path.capture(1200, 300, 64, 48, CaptureMode::kDefault, 0);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->image.pixels, px);
  ASSERT_TRUE(a->stamp);
  EXPECT_GT(a->stamp->frame_id, 0u);
  EXPECT_GT(a->stamp->time_ms, 1e12);
  auto again = path.capture(1200, 300, 64, 48, CaptureMode::kLatest, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stamp->frame_id, a->stamp->frame_id);  // nothing was painted

  EXPECT_EQ(path.capture(900, 0, 200, 10, CaptureMode::kDefault, 0).error(),
            "region not inside one output");

  // "same" serves the retained frame for any region of its monitor, not for the other monitor.
  auto same = path.capture(1210, 310, 8, 4, CaptureMode::kSame, a->stamp->frame_id);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->stamp->frame_id, a->stamp->frame_id);
  EXPECT_EQ(
      std::vector<uint8_t>(same->image.pixels.begin(), same->image.pixels.begin() + 3),
      std::vector<uint8_t>(px.begin() + (10 * 64 + 10) * 3, px.begin() + (10 * 64 + 10) * 3 + 3));
  EXPECT_EQ(path.capture(100, 100, 8, 4, CaptureMode::kSame, a->stamp->frame_id).error(),
            "retained output does not contain this frame");
  EXPECT_EQ(path.capture(1210, 310, 8, 4, CaptureMode::kSame, 0).error(),
            "retained output does not contain this frame");

  // A paint gives a new frame with a later time; the "same" frame is gone then.
  probe.fill(0x112233);
  auto b = path.capture(1200, 300, 64, 48, CaptureMode::kDefault, 0);
  ASSERT_TRUE(b);
  EXPECT_GT(b->stamp->frame_id, a->stamp->frame_id);
  EXPECT_GE(b->stamp->time_ms, a->stamp->time_ms);
  EXPECT_EQ(b->image.pixels[0], 0x11);
  EXPECT_EQ(b->image.pixels[2], 0x33);
  EXPECT_FALSE(path.capture(1200, 300, 4, 4, CaptureMode::kSame, a->stamp->frame_id));

  // "new" on an unchanged screen gives up waiting and serves the old frame.
  auto n = path.capture(1200, 300, 64, 48, CaptureMode::kNew, b->stamp->frame_id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->stamp->frame_id, b->stamp->frame_id);

  // The plain and bare paths read the same pixels.
  auto plain = plain_capture(1200, 300, 64, 48);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->pixels, b->image.pixels);
  auto bare = bare_shm_capture(1200, 300, 64, 48);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->pixels, b->image.pixels);
  EXPECT_FALSE(plain_capture(5000, 5000, 10, 10));
}

// After the first whole-monitor grab only the changed pieces are taken again: the retained frame
// must still equal a fresh picture of the whole monitor, pixel for pixel, and serve a "same" read
// of a part nothing painted.
TEST(FastCapture, ChangedPiecesKeepTheRetainedFrameWhole) {
  DisplayOptions o;
  o.two_monitors = true;
  TestDisplay::shared(o);
  FastCapturePath path;  // not started
  ProbeWindow a({.x = 1000, .y = 100, .width = 80, .height = 60});
  ProbeWindow b({.x = 1500, .y = 700, .width = 50, .height = 40});
  a.show_rgb(pattern_pixels(80, 60, 7), 80, 60);
  b.show_rgb(pattern_pixels(50, 40, 8), 50, 40);
  auto first = path.capture(960, 0, 960, 1080, CaptureMode::kDefault, 0);
  ASSERT_TRUE(first) << first.error();
  const std::vector<std::pair<ProbeWindow*, uint32_t>> paints = {
      {&a, 0x102030}, {&b, 0xA0B0C0}, {&a, 0x445566}};
  for (const auto& [probe, colour] : paints) {
    SCOPED_TRACE(colour);
    probe->fill(colour);
    auto small = path.capture(1500, 700, 2, 2, CaptureMode::kLatest, 0);  // a read elsewhere grabs
    ASSERT_TRUE(small) << small.error();
    auto same = path.capture(960, 0, 960, 1080, CaptureMode::kSame, small->stamp->frame_id);
    ASSERT_TRUE(same) << same.error();
    auto fresh = plain_capture(960, 0, 960, 1080);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(same->image.pixels == fresh->pixels)
        << "the retained frame differs from the screen";
  }
  auto top = path.capture(1000, 100, 1, 1, CaptureMode::kLatest, 0);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->image.pixels, (std::vector<uint8_t>{0x44, 0x55, 0x66}));
}

}  // namespace
}  // namespace qel::platform
