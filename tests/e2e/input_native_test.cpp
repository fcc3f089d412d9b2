// Desktop input and screen probes through the built program in native-messaging mode, with the
// probe window receiving and painting.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

// One host process answers nine requests in turn. The probe window shows what each input request
// did and supplies the pixels for the screen reads. Its event list keeps growing, so it is emptied
// between phases, and each check first waits for the events it needs.
TEST(InputNative, TypingClicksAndProbesThroughTheHostMode) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 200, .y = 150, .width = 300, .height = 200});
  ASSERT_TRUE(probe.focus());
  AppProcess app({"--native-host"});

  // A lone Shift gives a press and a release. Both are awaited and cleared so that they can't mix
  // with the events of the text below.
  Json r = host_request(app, 1, "send_text", {{"text", "${KEY_SHIFT}"}});
  EXPECT_EQ(r, (Json{{"id", 1}, {"result", true}}));
  ASSERT_TRUE(probe.wait_for([](const auto& ev) { return ev.size() >= 2; }));
  probe.clear_events();

  const std::string text = "a\r\nb é€中😀ß ${KEY_CTRL+KEY_L}end";
  r = host_request(app, 2, "send_text", {{"text", text}});
  EXPECT_EQ(r, (Json{{"id", 2}, {"result", true}}));
  // The pair \r\n arrives as one line break, and the Ctrl+L chord adds no text, so "end" follows
  // the space directly.
  const std::string want = "a\nb é€中😀ß end";
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= want.size(); }));
  EXPECT_EQ(probe.typed_text(), want);
  bool ctrl_l = false;
  for (const auto& e : probe.events()) {
    ctrl_l |= e.kind == ProbeEvent::kKeyPress && e.keysym == XK_l && (e.state & ControlMask);
  }
  EXPECT_TRUE(ctrl_l);

  // rfind with position 0 tests for a prefix, so the message may go on after the key's name.
  r = host_request(app, 3, "send_text", {{"text", "${KEY_NOPE}"}});
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("bad_key: unknown key 'KEY_NOPE'", 0),
            0u);

  probe.clear_events();
  r = host_request(app, 4, "send_mouse_event",
                   {{"type", 4}, {"button", 0}, {"x", 260}, {"y", 210}});
  EXPECT_EQ(r, (Json{{"id", 4}, {"result", true}}));
  r = host_request(app, 5, "send_mouse_wheel_event",
                   {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", -100}});
  EXPECT_EQ(r, (Json{{"id", 5}, {"result", true}}));
  // The third release is the last event expected, two from the click request and one from the
  // wheel, so by then every press is in the list.
  ASSERT_TRUE(probe.wait_for([](const auto& ev) {
    size_t n = 0;
    for (const auto& e : ev) n += e.kind == ProbeEvent::kButtonRelease;
    return n >= 3;
  }));
  std::vector<unsigned> buttons;
  for (const auto& e : probe.events()) {
    if (e.kind != ProbeEvent::kButtonPress) continue;
    buttons.push_back(e.button);
    EXPECT_EQ(e.root_x, 260);
    EXPECT_EQ(e.root_y, 210);
  }
  // Type 4 arrives as two presses of button 1, and a deltaY of -100 as one press of button 4,
  // X11's wheel up.
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 1, 4}));
  r = host_request(app, 6, "get_mouse_position", Json::object());
  EXPECT_EQ(r, (Json{{"id", 6}, {"result", {{"x", 260}, {"y", 210}}}}));

  std::vector<uint8_t> px(300 * 200 * 3, 0);
  for (int y = 50; y < 90; ++y) {
    // The offset + 1 picks the green byte, and 200 is hex c8, hence the colour 00c800 searched for
    // below.
    for (int x = 100; x < 170; ++x) px[(size_t(y) * 300 + x) * 3 + 1] = 200;  // green block
  }
  probe.show_rgb(px, 300, 200);
  const Json area{{"x", 200}, {"y", 150}, {"width", 300}, {"height", 200}};
  r = host_request(app, 7, "find_color_regions", {{"color", "00c800"}, {"searchArea", area}});
  // Screen coordinates: the window's origin 200,150 plus the block's 100,50 gives 300,200.
  EXPECT_EQ(r["result"]["regions"],
            Json::array({{{"x", 300}, {"y", 200}, {"width", 70}, {"height", 40}}}));
  // Two pixels across the block's left edge: 299 is the last black column and 300 the first green
  // one.
  r = host_request(app, 8, "read_pixels",
                   {{"area", {{"x", 299}, {"y", 200}, {"width", 2}, {"height", 1}}}});
  EXPECT_EQ(r["result"]["colors"], Json::array({"#000000", "#00c800"}));
  r = host_request(app, 9, "wait_for_still", {{"area", area}, {"stillMs", 100}});
  EXPECT_EQ(r["result"]["stilled"], true);

  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace qel::test
