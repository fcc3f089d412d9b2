// The harness itself against the real X server: a probe shows a colour that XGetImage reads back,
// and records an XTest click at the right place.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "tests/support/ports.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

TEST(Harness, ProbeColourReadsBackAndClickIsRecorded) {
  TestDisplay& disp = TestDisplay::shared();
  ASSERT_EQ(std::string(getenv("DISPLAY")), disp.name());
  ProbeWindow probe({.x = 300, .y = 200, .width = 120, .height = 80}, 0x3366cc);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 300, 200, 120, 80, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  for (auto [x, y] : {std::pair{0, 0}, {119, 79}, {60, 40}}) {
    EXPECT_EQ(XGetPixel(img, x, y) & 0xffffff, 0x3366ccu) << x << "," << y;
  }
  XDestroyImage(img);
  // Just outside the probe the root stays black.
  img = XGetImage(d, DefaultRootWindow(d), 299, 199, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, 0u);
  XDestroyImage(img);

  XTestFakeMotionEvent(d, -1, 345, 227, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  ASSERT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    for (const auto& e : ev)
      if (e.kind == ProbeEvent::kButtonRelease) return true;
    return false;
  }));
  bool pressed = false;
  for (const auto& e : probe.events()) {
    if (e.kind != ProbeEvent::kButtonPress) continue;
    pressed = true;
    EXPECT_EQ(e.button, 1u);
    EXPECT_EQ(e.x, 45);
    EXPECT_EQ(e.y, 27);
    EXPECT_EQ(e.root_x, 345);
    EXPECT_EQ(e.root_y, 227);
  }
  EXPECT_TRUE(pressed);

  // New pixels replace the colour.
  probe.fill(0x10e020);
  img = XGetImage(d, DefaultRootWindow(d), 310, 210, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, 0x10e020u);
  XDestroyImage(img);
  XCloseDisplay(d);
}

TEST(Harness, TypedKeysAreRecordedWithTheirText) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 10, .y = 10, .width = 50, .height = 50});
  ASSERT_TRUE(probe.focus());
  Display* d = XOpenDisplay(nullptr);
  for (KeySym s : {XK_h, XK_i}) {
    KeyCode kc = XKeysymToKeycode(d, s);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
  XFlush(d);
  EXPECT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    int releases = 0;
    for (const auto& e : ev) releases += e.kind == ProbeEvent::kKeyRelease;
    return releases == 2;
  }));
  EXPECT_EQ(probe.typed_text(), "hi");
  XCloseDisplay(d);
}

}  // namespace
// The ports a test gives the program: two neighbours, both free to listen on, and different from
// one call to the next (two tests started together do not share them).
TEST(Harness, AppPortsAreTwoFreeNeighbours) {
  std::set<uint16_t> bridges;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const AppPorts p = free_app_ports();
    ASSERT_GT(p.bridge, 1025);
    EXPECT_EQ(p.link, p.bridge + 1);
    bridges.insert(p.bridge);
    for (uint16_t port : {p.bridge, p.link}) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
      EXPECT_EQ(::listen(fd, 1), 0) << port;
      ::close(fd);
    }
  }
  EXPECT_GT(bridges.size(), 1u);
}

}  // namespace qel::test
