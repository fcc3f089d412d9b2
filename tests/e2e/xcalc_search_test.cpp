// A macro that clicks keys of a real xcalc and then searches the keypad for a cut-out of one key,
// round after round, with the desktop animations on (the default): the search-area frame, the
// match marks and the click cues of the earlier rounds are on the screen while the program reads
// it, and the program must still find the key it was given, at full score, and click it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/client_list.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- a PNG file of RGB pixels, stored without compression ---

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::string& s, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s.push_back(char((v >> shift) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::string png_of(const Screen& s, int x0, int y0, int w, int h) {
  std::string raw;
  for (int y = y0; y < y0 + h; ++y) {
    raw.push_back(0);  // no filter
    for (int x = x0; x < x0 + w; ++x) {
      const uint32_t p = s.at(x, y);
      raw += {char(p >> 16), char((p >> 8) & 0xff), char(p & 0xff)};
    }
  }
  std::string z = {char(0x78), char(0x01)};
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z += {char(n & 0xff), char(n >> 8), char(~n & 0xff), char((~n >> 8) & 0xff)};
    z += raw.substr(at, n);
    if (raw.empty()) break;
  }
  put32(z, (b << 16) | a);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, uint32_t(w));
  put32(ihdr, uint32_t(h));
  ihdr += {char(8), char(2), char(0), char(0), char(0)};
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// --- xcalc and its keys ---

struct Key {
  int x = 0, y = 0, width = 0, height = 0;  // root pixels
  Window window = 0;
  int inner_width = 0, inner_height = 0;  // the window without its border
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// xcalc's keypad as its default layout has it: 11 rows of 5 keys, read from its key windows (the
// children of its form that have the key size), in rows from the top.
std::optional<std::vector<Key>> xcalc_keys(Display* d) {
  XSync(d, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<std::vector<Key>> answer;
  for (Window client : client_list(d)) {
    XClassHint hint{};
    if (!XGetClassHint(d, client, &hint)) continue;
    const bool calc = hint.res_class && std::string(hint.res_class) == "XCalc";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!calc) continue;
    // The client's one child is the form; the keys are the form's children.
    std::vector<Window> level = {client};
    for (int depth = 0; depth < 2 && !answer; ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) continue;
        std::vector<Key> keys;
        for (unsigned i = 0; i < n; ++i) {
          next.push_back(children[i]);
          XWindowAttributes a;
          if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
          if (a.width < 30 || a.width > 60 || a.height < 20 || a.height > 40) continue;
          int rx = 0, ry = 0;
          Window child = 0;
          XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
          keys.push_back({rx, ry, a.width + 2 * a.border_width, a.height + 2 * a.border_width,
                          children[i], a.width, a.height});
        }
        if (children) XFree(children);
        if (keys.size() == 55) {
          std::sort(keys.begin(), keys.end(),
                    [](const Key& p, const Key& q) { return p.y != q.y ? p.y < q.y : p.x < q.x; });
          answer = keys;
        }
      }
      level = next;
    }
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return answer;
}

// What xcalc itself drew in the key, read from the key window (under a compositor, from the
// window's own pixmap, not from the screen), 0xRRGGBB; empty when it cannot be read.
std::vector<uint32_t> own_pixels(Display* d, const Key& k) {
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* img = XGetImage(d, k.window, 0, 0, unsigned(k.inner_width), unsigned(k.inner_height),
                          AllPlanes, ZPixmap);
  XSync(d, False);
  XSetErrorHandler(previous);
  std::vector<uint32_t> out;
  if (!img) return out;
  for (int y = 0; y < k.inner_height; ++y) {
    for (int x = 0; x < k.inner_width; ++x)
      out.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
  }
  XDestroyImage(img);
  return out;
}

// Whether the screen shows, where the key lies, what xcalc drew in it: a compositor that has not
// yet painted xcalc leaves the screen (and so the cut-out) without it, for as long as the
// machine keeps it from running.
bool screen_shows_key(const Screen& s, const std::vector<uint32_t>& own, const Key& k) {
  if (own.empty() || own.size() != size_t(k.inner_width) * k.inner_height) return false;
  if (std::all_of(own.begin(), own.end(), [&](uint32_t p) { return p == own[0]; })) return false;
  for (int y = 0; y < k.inner_height; ++y) {
    for (int x = 0; x < k.inner_width; ++x) {
      if (s.at(k.x + x, k.y + y) != own[size_t(y) * k.inner_width + x]) return false;
    }
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Searching xcalc's keypad for the "*" key while the overlays of the earlier rounds (the
// search-area frame, the blue match marks, the orange click cues) lie over its keys: every round
// answers "*" at full score, and the click lands on it.
void search_rounds(bool compositor) {
  TestDisplay display({.window_manager = true, .wm_defaults = true});
  Desk desk;
  ASSERT_TRUE(desk.ok());
  std::optional<ChildProgram> blender;
  if (compositor) {
    blender.emplace(std::vector<std::string>{"xcompmgr"});
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    const Atom cm = XInternAtom(probe, "_NET_WM_CM_S0", False);
    const bool running = wait_until([&] { return XGetSelectionOwner(probe, cm) != 0; }, 10s);
    XCloseDisplay(probe);
    ASSERT_TRUE(running) << "xcompmgr did not start";
  }
  ChildProgram calc({"xcalc"});
  ASSERT_TRUE(calc.started());
  ASSERT_TRUE(wait_until([&] { return desk.has_client("XCalc"); }, 60s)) << "no xcalc window";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::optional<std::vector<Key>> keys;
  ASSERT_TRUE(wait_until([&] { return (keys = xcalc_keys(d)).has_value(); }, 10s))
      << "xcalc's keys not found";
  // Keys in the default layout, row by row: AC is the 5th, "*" the 40th, "1" the 47th, "2" the
  // 48th.
  const Key ac = (*keys)[4], times = (*keys)[39], one = (*keys)[46], two = (*keys)[47];
  // The cut-out is taken with the pointer away from the keypad (a key under the pointer is drawn
  // with a thicker border), once xcalc has drawn the key and the screen shows it.
  XTestFakeMotionEvent(d, -1, 20, 20, CurrentTime);
  XSync(d, False);
  Screen before;
  ASSERT_TRUE(wait_until(
      [&] {
        Screen a = desk.shot();
        std::this_thread::sleep_for(100ms);
        before = desk.shot();
        return a.px == before.px && screen_shows_key(before, own_pixels(d, times), times);
      },
      20s))
      << "the screen does not show xcalc's \"*\" key as xcalc drew it";
  fs::create_directories(app_data_folder() / "files");
  std::ofstream(app_data_folder() / "files" / "times.png", std::ios::binary)
      << png_of(before, times.x, times.y, times.width, times.height);

  const Key& first = (*keys)[0];
  const Key& last = (*keys)[54];
  const int ax = first.x - 6, ay = first.y - 6;
  const int aw = last.x + last.width + 6 - ax, ah = last.y + last.height + 6 - ay;
  auto point = [](const Key& k) { return std::to_string(k.cx()) + ", " + std::to_string(k.cy()); };
  const std::string macro = "const area = {x: " + std::to_string(ax) +
                            ", y: " + std::to_string(ay) + ", width: " + std::to_string(aw) +
                            ", height: " + std::to_string(ah) + R"(};
for (let round = 0; round < 8; round++) {
  qel.desktop.mouse.click()" +
                            point(ac) + R"();
  qel.desktop.mouse.click()" +
                            point(one) + R"();
  qel.desktop.mouse.click()" +
                            point(two) + R"();
  qel.sleep(150);
  const m = qel.findImage('times.png', {scope: 'desktop', area, timeout: 0, required: false});
  qel.log('xcalc round ' + JSON.stringify(m ? {x: m.x, y: m.y, score: m.score} : null));
  if (m) qel.desktop.mouse.click(m);
  qel.sleep(200);
}
qel.log('xcalc rounds done');
)";
  const fs::path file = display.home() / "xcalc-times.d.js";
  std::ofstream(file) << macro;
  mark_machine_measured();
  use_free_ports();
  ChildProgram app({app_binary(), "--run", file.string()});
  ASSERT_TRUE(app.started());
  const fs::path log = app_data_folder() / "log.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = read_text(log);
        return text.find("xcalc rounds done") != std::string::npos ||
               text.find("xcalc-times.d.js failed") != std::string::npos;
      },
      120s))
      << read_text(log);

  const std::string text = read_text(log);
  std::vector<Json> rounds;
  for (size_t at = text.find("xcalc round "); at != std::string::npos;
       at = text.find("xcalc round ", at + 1)) {
    const size_t from = at + std::string("xcalc round ").size();
    rounds.push_back(Json::parse(text.substr(from, text.find('\n', from) - from), nullptr, false));
  }
  ASSERT_EQ(rounds.size(), 8u) << text;
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i) + ": " + rounds[i].dump());
    ASSERT_TRUE(rounds[i].is_object()) << "nothing found";
    EXPECT_GE(rounds[i].value("score", 0.0), 0.99);
    const int x = rounds[i].value("x", -1), y = rounds[i].value("y", -1);
    EXPECT_TRUE(x >= times.x && x < times.x + times.width && y >= times.y &&
                y < times.y + times.height)
        << "the answer is not the \"*\" key at " << times.x << "," << times.y;
  }
  XCloseDisplay(d);
}

TEST(XcalcSearch, EveryRoundFindsTheKeyWithDesktopAnimationsOn) { search_rounds(false); }

TEST(XcalcSearch, EveryRoundFindsTheKeyUnderACompositor) { search_rounds(true); }

}  // namespace
}  // namespace qel::test
