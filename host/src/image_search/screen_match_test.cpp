// Exact cut-outs of a real desktop (openbox, xterm with text, xeyes, xmessage, xcalc, xlogo on a
// dark root) are found at their place with a score of at least 0.99, at every pattern size: the
// matcher directly and search_desktop end to end.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/base64.h"
#include "host/capture.h"
#include "host/modules.h"
#include "tests/support/client_list.h"
#include "tests/support/test_display.h"
#include "vision/template_match.h"
#include "tests/support/child_program.h"
#include "tests/support/xterm_showing.h"

namespace qel {
namespace {

using test::TestDisplay;
using vision::RgbImage;

struct Program : test::ChildProgram {
  explicit Program(const std::vector<std::string>& argv)
      : ChildProgram(argv, test::Ending::kAskFirst) {}
};

TestDisplay& desktop() {
  test::DisplayOptions o;
  o.window_manager = true;
  return TestDisplay::shared(o);
}

bool shown(const std::string& name) {
  return desktop().run({"sh", "-c", "xwininfo -root -tree | grep -q '" + name + "'"}) == 0;
}

// A window property of 32-bit items (empty when unset).
std::vector<long> cardinals(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 16, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
  if (data) XFree(data);
  return out;
}

// Waits until the window manager manages `count` mapped, framed clients, then gives the focus to
// a terminal among them (a window that takes the focus) and waits until the manager says it has it.
// Until then the manager still frames, places and focuses newly mapped windows (a title bar turns
// active or inactive), which a loaded machine can hold back past three equal captures of the
// screen.
::testing::AssertionResult desktop_at_rest(size_t count) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return ::testing::AssertionFailure() << "no display";
  Window first = 0;
  size_t ready = 0, listed = 0;
  const bool managed = test::wait_until(
      [&] {
        XSync(d, False);
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        ready = 0;
        std::vector<Window> clients = test::client_list(d);
        listed = clients.size();
        for (Window w : clients) {
          XWindowAttributes a;
          if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
              cardinals(d, w, "_NET_FRAME_EXTENTS").size() == 4)
            ++ready;
        }
        XSync(d, False);
        XSetErrorHandler(previous);
        for (Window w : clients) {
          XClassHint hint{};
          if (!XGetClassHint(d, w, &hint)) continue;
          if (hint.res_class && std::string(hint.res_class) == "XTerm" && !first) first = w;
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
        }
        return ready >= count && first;
      },
      std::chrono::seconds(30));
  bool focused = false;
  if (managed) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = first;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: honoured at once
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XFlush(d);
    focused = test::wait_until(
        [&] {
          auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
          return !active.empty() && Window(active[0]) == first;
        },
        std::chrono::seconds(30));
  }
  XCloseDisplay(d);
  if (!managed)
    return ::testing::AssertionFailure()
           << ready << " of " << listed << " managed clients mapped and framed";
  if (!focused) return ::testing::AssertionFailure() << "the focus did not move to the terminal";
  return ::testing::AssertionSuccess();
}

// The desktop's picture once every program has painted: three captures in a row agree.
RgbImage settled_screen() {
  std::vector<RgbImage> recent;
  test::wait_until(
      [&] {
        auto cap = capture_display_gdi(std::nullopt);
        if (!cap) return false;
        recent.push_back(std::move(cap->image));
        if (recent.size() > 3) recent.erase(recent.begin());
        return recent.size() == 3 && recent[0].pixels == recent[1].pixels &&
               recent[1].pixels == recent[2].pixels;
      },
      std::chrono::seconds(20));
  return recent.back();
}

// A cut-out with texture: a spread of values, not a flat panel or a lone line on one.
bool textured(const RgbImage& p) {
  double s = 0, q = 0;
  const double n = double(p.pixels.size());
  for (uint8_t v : p.pixels) {
    s += v;
    q += double(v) * v;
  }
  const double var = q / n - (s / n) * (s / n);
  size_t distinct_rows = 0;
  for (uint32_t y = 1; y < p.height; ++y) {
    distinct_rows += !std::equal(p.row(y), p.row(y) + size_t(p.width) * 3, p.row(y - 1));
  }
  return var > 400 && distinct_rows * 3 >= p.height;
}

// Whether the screen at (x, y) shows exactly the pattern (a repeated picture counts as its place).
bool shows_at(const RgbImage& screen, const RgbImage& p, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || uint32_t(x) + p.width > screen.width ||
      uint32_t(y) + p.height > screen.height)
    return false;
  return vision::copy_subimage(screen, uint32_t(x), uint32_t(y), p.width, p.height).pixels ==
         p.pixels;
}

// Where the desktop now differs from `before` (for a failure's message).
std::string changes_since(const RgbImage& before) {
  auto cap = capture_display_gdi(std::nullopt);
  if (!cap || cap->image.width != before.width || cap->image.height != before.height)
    return "no capture";
  uint32_t x0 = before.width, y0 = before.height, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < before.height; ++y)
    for (uint32_t x = 0; x < before.width; ++x)
      if (!std::equal(before.row(y) + x * 3, before.row(y) + x * 3 + 3,
                      cap->image.row(y) + x * 3)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  if (x0 > x1) return "the desktop is unchanged";
  std::ostringstream m;
  m << "the desktop changed in " << x0 << "," << y0 << " to " << x1 << "," << y1;
  return m.str();
}

TEST(ScreenCutOuts, FoundAtTheirPlaceAtEverySize) {
  desktop();
  ASSERT_EQ(desktop().run({"xsetroot", "-solid", "#23262e"}), 0);
  test::ChildProgram term = test::xterm_showing({"-geometry", "100x30+30+40"},
                                                "ls -l /usr/bin | head -60; cat /etc/os-release",
                                                test::Ending::kAskFirst);
  test::ChildProgram term2 =
      test::xterm_showing({"-fg", "#d0d0d0", "-bg", "#1d1f21", "-geometry", "90x20+1000+560"},
                          "ls -l /etc | head -40; uname -a", test::Ending::kAskFirst);
  Program eyes({"xeyes", "-geometry", "220x160+1000+60"});
  Program message({"xmessage", "-geometry", "+1000+300", "-buttons", "Keep,Discard,Cancel",
                   "The document has unsaved changes.\nKeep them before closing?"});
  Program calc({"xcalc", "-geometry", "+1300+60"});
  Program logo({"xlogo", "-geometry", "200x200+1600+420"});
  ASSERT_TRUE(test::wait_until(
      [] {
        return shown("xterm") && shown("xeyes") && shown("xmessage") && shown("xcalc") &&
               shown("xlogo");
      },
      std::chrono::seconds(20)));
  // Two terminals, the eyes, the message, the calculator and the logo.
  ASSERT_TRUE(desktop_at_rest(6));
  const RgbImage screen = settled_screen();
  ASSERT_EQ(screen.width, 1920u);

  std::mt19937 rng(2024);
  int end_to_end = 0;
  for (uint32_t size : {8u, 12u, 16u, 24u, 32u, 64u}) {
    int found = 0, tried = 0, attempts = 0;
    std::vector<std::string> missed;
    while (tried < 40 && attempts < 200000) {
      ++attempts;
      const uint32_t x = rng() % (screen.width - size), y = rng() % (screen.height - size);
      RgbImage p = vision::copy_subimage(screen, x, y, size, size);
      if (!textured(p)) continue;
      ++tried;
      auto hits = vision::find_template(screen, p, {});
      const bool ok =
          !hits.empty() && hits[0].score >= 0.99f && shows_at(screen, p, hits[0].x, hits[0].y);
      if (ok) {
        ++found;
      } else {
        std::ostringstream m;
        m << "(" << x << "," << y << ")";
        if (hits.empty()) {
          m << " no hit";
        } else {
          m << " best (" << hits[0].x << "," << hits[0].y << ") " << hits[0].score;
        }
        missed.push_back(m.str());
      }
      // A few of every size through the host method, capture included.
      if (tried <= 2) {
        ++end_to_end;
        Json pattern = {{"data", base64_encode(p.pixels)}, {"width", size}, {"height", size}};
        auto r = cv_dispatch("search_desktop", {{"pattern", pattern}});
        ASSERT_TRUE(r) << r.error();
        ASSERT_GE((*r)["regions"].size(), 1u) << size << " at " << x << "," << y;
        const Json& best = (*r)["regions"][0];
        EXPECT_GE(best["score"].get<double>(), 0.99);
        EXPECT_TRUE(shows_at(screen, p, best["matchedRect"]["x"].get<int32_t>(),
                             best["matchedRect"]["y"].get<int32_t>()))
            << size << " at " << x << "," << y << ": " << best.dump() << "; "
            << changes_since(screen);
      }
    }
    ASSERT_EQ(tried, 40) << "too few textured places for " << size;
    std::string list;
    for (const auto& m : missed) list += " " + m;
    EXPECT_EQ(found, 40) << size << "x" << size << " missed:" << list;
  }
  EXPECT_EQ(end_to_end, 12);
}

}  // namespace
}  // namespace qel
