// The image and colour searches and the still/change waits of the desktop leave the program's own
// window out, as text searches do: what only the window shows is not found, what another program
// shows is, also right beside the window's edge; an area inside the window reads it. The window
// is a probe window registered as the program's own, over a backdrop of one colour.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

#include "host/base64.h"
#include "host/host.h"
#include "platform/own_window.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using test::ProbeOptions;
using test::ProbeWindow;

// The scene: a backdrop of kBack, the own window above it (noise, a patch of kOwnOnly, a band of
// kShared at its right edge), and another program's window touching the own window's right edge
// (noise of its own, a patch of kOtherOnly, kShared on the band's rows at its left edge).
constexpr uint32_t kBack = 0x3c6e91, kOwnOnly = 0x8a2be2, kOtherOnly = 0x12c4a7, kShared = 0xf0a030;
constexpr int kBackX = 100, kBackY = 100, kBackW = 1000, kBackH = 600;
constexpr int kOwnX = 200, kOwnY = 200, kOwnW = 400, kOwnH = 300;
constexpr int kOtherX = kOwnX + kOwnW, kOtherY = 250, kOtherW = 300, kOtherH = 200;
// The band: its screen rows, and its width either side of the edge.
constexpr int kBandY = 300, kBandH = 40, kBandW = 20;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  void put(int x, int y, uint32_t c) {
    uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    p[0] = uint8_t(c >> 16);
    p[1] = uint8_t(c >> 8);
    p[2] = uint8_t(c);
  }
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  void fill(int x, int y, int w, int h, uint32_t c) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) put(i, j, c);
  }
  Picture cut(int x, int y, int w, int h) const {
    Picture out = noise(w, h, 0);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.put(i, j, at(x + i, y + j));
    return out;
  }
  // Blocks of 4 px in random colours that stay clear of the scene's plain colours.
  static Picture noise(int w, int h, unsigned seed) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    std::mt19937 rng(seed);
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4) {
        const uint32_t c = (rng() & 0x7f7f7f) | 0x010101;  // every channel below 0x80
        p.fill(bx, by, std::min(4, w - bx), std::min(4, h - by), c);
      }
    return p;
  }
};

Json area_json(int x, int y, int w, int h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

class OwnWindowReads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    own_picture_ = Picture::noise(kOwnW, kOwnH, 1);
    own_picture_.fill(60, 40, 40, 30, kOwnOnly);
    own_picture_.fill(kOwnW - kBandW, kBandY - kOwnY, kBandW, kBandH, kShared);
    other_picture_ = Picture::noise(kOtherW, kOtherH, 2);
    other_picture_.fill(200, 120, 40, 30, kOtherOnly);
    other_picture_.fill(0, kBandY - kOtherY, kBandW, kBandH, kShared);
    // The cut that both windows show: the other window's, shown in the own window too.
    Picture both = other_picture_.cut(100, 20, 32, 32);
    for (int j = 0; j < 32; ++j)
      for (int i = 0; i < 32; ++i) own_picture_.put(250 + i, 200 + j, both.at(i, j));
    back_ = std::make_unique<ProbeWindow>(
        ProbeOptions{.x = kBackX, .y = kBackY, .width = kBackW, .height = kBackH}, kBack);
    own_ = std::make_unique<ProbeWindow>(
        ProbeOptions{.x = kOwnX, .y = kOwnY, .width = kOwnW, .height = kOwnH});
    own_->show_rgb(own_picture_.rgb, kOwnW, kOwnH);
    other_ = std::make_unique<ProbeWindow>(
        ProbeOptions{.x = kOtherX, .y = kOtherY, .width = kOtherW, .height = kOtherH});
    other_->show_rgb(other_picture_.rgb, kOtherW, kOtherH);
    platform::set_own_window(own_->id());
  }
  void TearDown() override { platform::set_own_window(0); }

  // A pattern that straddles the own window's right edge: the backdrop's colour (what the window
  // is painted over with) on its left, the other window's pixels on its right. Nothing on the
  // screen shows it; a search that only painted the window out would find it there.
  Picture straddling() const {
    Picture p = Picture::noise(24, 24, 0);
    p.fill(0, 0, 12, 24, kBack);
    const Picture other_edge = other_picture_.cut(0, 10, 12, 24);
    for (int j = 0; j < 24; ++j)
      for (int i = 0; i < 12; ++i) p.put(12 + i, j, other_edge.at(i, j));
    return p;
  }

  Picture own_picture_, other_picture_;
  std::unique_ptr<ProbeWindow> back_, own_, other_;
};

// The matches of `pattern` on the screen, by the host's image wait with no time (as findImage with
// timeout 0 asks), in `area` when given: their top-left corners.
std::vector<std::pair<int, int>> image_matches(const Picture& pattern, const Json& area) {
  Json options{{"minSimilarity", 0.95}};
  if (!area.is_null()) {
    options["limitSearchArea"] = true;
    options["searchArea"] = area;
  }
  const Json params{{"pattern",
                     {{"data", base64_encode(pattern.rgb)},
                      {"width", pattern.width},
                      {"height", pattern.height}}},
                    {"options", options},
                    {"timeoutMs", 0}};
  std::vector<std::pair<int, int>> out;
  for (const char* method : {"wait_for_image", "search_desktop"}) {
    auto r = host_dispatch(method, params);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error();
    if (!r.ok()) continue;
    std::vector<std::pair<int, int>> got;
    for (const Json& m : (*r)["regions"])
      got.emplace_back(m["matchedRect"]["x"].get<int>(), m["matchedRect"]["y"].get<int>());
    if (std::string(method) == "wait_for_image")
      out = got;
    else
      EXPECT_EQ(got, out) << "search_desktop answers otherwise than wait_for_image";
  }
  return out;
}

TEST_F(OwnWindowReads, AnImageSearchOfTheDesktopDoesNotMatchTheOwnWindow) {
  const Json whole(nullptr);
  const Json over_both = area_json(kBackX, kBackY, kBackW, kBackH);
  const Json own_box = area_json(kOwnX, kOwnY, kOwnW, kOwnH);
  const Json own_box_rounded = area_json(kOwnX - 2, kOwnY - 1, kOwnW + 4, kOwnH + 2);
  const Json inside_own = area_json(kOwnX + 10, kOwnY + 20, 300, 250);
  const Picture straddling = this->straddling();
  const Picture own_cut = own_picture_.cut(20, 100, 24, 24);
  const Picture other_cut = other_picture_.cut(150, 60, 24, 24);
  const Picture both_cut = other_picture_.cut(100, 20, 32, 32);
  using Found = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    const Picture& pattern;
    Json area;
    Found want;
  } cases[] = {
      {"only the own window shows it, the whole display", own_cut, whole, {}},
      {"only the own window shows it, an area over both windows", own_cut, over_both, {}},
      {"only the own window shows it, the window's box as the area",
       own_cut,
       own_box,
       {{kOwnX + 20, kOwnY + 100}}},
      {"only the own window shows it, the box give or take rounding",
       own_cut,
       own_box_rounded,
       {{kOwnX + 20, kOwnY + 100}}},
      {"only the own window shows it, an area inside the window",
       own_cut,
       inside_own,
       {{kOwnX + 20, kOwnY + 100}}},
      {"the other window shows it", other_cut, whole, {{kOtherX + 150, kOtherY + 60}}},
      {"the other window shows it, an area over both",
       other_cut,
       over_both,
       {{kOtherX + 150, kOtherY + 60}}},
      {"both windows show it", both_cut, whole, {{kOtherX + 100, kOtherY + 20}}},
      {"both windows show it, an area inside the own window",
       both_cut,
       inside_own,
       {{kOwnX + 250, kOwnY + 200}}},
      {"half painted patch, half the other window", straddling, whole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_matches(c.pattern, c.area), c.want);
  }
}

// Colour regions as the host's colour wait answers them with no time: {x, y, w, h}.
std::vector<std::array<int, 4>> color_matches(uint32_t color, const Json& area) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%06x", color);
  Json params{
      {"color", hex}, {"tolerance", 0}, {"minWidth", 3}, {"minHeight", 3}, {"timeoutMs", 0}};
  if (!area.is_null()) params["searchArea"] = area;
  std::vector<std::array<int, 4>> out;
  for (const char* method : {"wait_for_color_regions", "find_color_regions"}) {
    auto r = host_dispatch(method, params);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error();
    if (!r.ok()) continue;
    std::vector<std::array<int, 4>> got;
    for (const Json& m : (*r)["regions"])
      got.push_back(
          {m["x"].get<int>(), m["y"].get<int>(), m["width"].get<int>(), m["height"].get<int>()});
    if (std::string(method) == "wait_for_color_regions")
      out = got;
    else
      EXPECT_EQ(got, out) << "find_color_regions answers otherwise than wait_for_color_regions";
  }
  return out;
}

TEST_F(OwnWindowReads, AColourSearchOfTheDesktopDoesNotCountTheOwnWindow) {
  const Json whole(nullptr);
  const Json over_both = area_json(kBackX, kBackY, kBackW, kBackH);
  const Json own_box = area_json(kOwnX, kOwnY, kOwnW, kOwnH);
  const Json past_own = area_json(kOwnX, kOwnY, kOwnW + 10, kOwnH);
  using Found = std::vector<std::array<int, 4>>;
  const std::array<int, 4> own_patch{kOwnX + 60, kOwnY + 40, 40, 30};
  const std::array<int, 4> other_patch{kOtherX + 200, kOtherY + 120, 40, 30};
  const std::array<int, 4> other_band{kOtherX, kBandY, kBandW, kBandH};
  const std::array<int, 4> both_bands{kOtherX - kBandW, kBandY, 2 * kBandW, kBandH};
  struct Case {
    const char* name;
    uint32_t color;
    Json area;
    Found want;
  } cases[] = {
      {"a colour only the own window shows, the whole display", kOwnOnly, whole, {}},
      {"a colour only the own window shows, an area over both windows", kOwnOnly, over_both, {}},
      {"a colour only the own window shows, an area just past the window", kOwnOnly, past_own, {}},
      {"a colour only the own window shows, the window's box as the area",
       kOwnOnly,
       own_box,
       {own_patch}},
      {"a colour the other window shows", kOtherOnly, whole, {other_patch}},
      {"a colour the other window shows, an area over both", kOtherOnly, over_both, {other_patch}},
      // One area of the colour runs over the edge between the windows: it ends at the edge.
      {"a colour on both sides of the own window's edge", kShared, whole, {other_band}},
      {"a colour on both sides of the own window's edge, an area over both",
       kShared,
       over_both,
       {other_band}},
      {"a colour on both sides, an area over both windows' bands that is not inside the own window",
       kShared,
       area_json(kOtherX - kBandW, kBandY, 2 * kBandW, kBandH),
       {other_band}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(color_matches(c.color, c.area), c.want);
  }
  // Without an own window the same band is one area across both windows.
  platform::set_own_window(0);
  EXPECT_EQ(color_matches(kShared, whole), (Found{both_bands}));
}

// Repaints a window with fresh noise, as fast as the server takes it, while it lives.
class Repainter {
 public:
  explicit Repainter(ProbeWindow& w)
      : thread_([this, &w] {
          for (unsigned seed = 10; !quit_; ++seed) {
            const Picture p = Picture::noise(w.options().width, w.options().height, seed);
            w.show_rgb(p.rgb, p.width, p.height);
            frames_.fetch_add(1);
          }
        }) {
    test::wait_until([&] { return frames_.load() >= 2; });
  }
  ~Repainter() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

// While a window keeps changing, a change wait of an area sees the change, or a still wait the
// area holding still, as the area reaches beyond the own window or lies inside it.
TEST_F(OwnWindowReads, AStillOrChangeWaitComparesOnlyWhatTheOwnWindowDoesNotShow) {
  struct Case {
    const char* name;
    bool own_changes;  // else the other window
    Json area;
    const char* until;
    bool reached;
  } cases[] = {
      {"the own window changes, an area over both windows", true,
       area_json(kBackX, kBackY, kBackW, kBackH), "change", false},
      {"the own window changes, an area over it and the backdrop", true,
       area_json(kOwnX - 50, kOwnY - 50, 200, 200), "change", false},
      {"the own window changes, an area over both windows", true,
       area_json(kBackX, kBackY, kBackW, kBackH), "still", true},
      {"the own window changes, an area inside it", true,
       area_json(kOwnX + 10, kOwnY + 10, 100, 100), "change", true},
      {"the own window changes, its box give or take rounding", true,
       area_json(kOwnX - 1, kOwnY - 2, kOwnW + 2, kOwnH + 4), "change", true},
      {"the own window changes, an area inside it", true,
       area_json(kOwnX + 10, kOwnY + 10, 100, 100), "still", false},
      {"the other window changes, an area over both windows", false,
       area_json(kBackX, kBackY, kBackW, kBackH), "change", true},
      {"the other window changes, an area over both windows", false,
       area_json(kBackX, kBackY, kBackW, kBackH), "still", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", until " + c.until);
    Repainter changing(c.own_changes ? *own_ : *other_);
    const Json params{{"area", c.area},
                      {"until", c.until},
                      {"timeoutMs", 1200},
                      {"stillMs", 400},
                      {"intervalMs", 20}};
    auto r = host_dispatch("wait_for_still", params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[std::string(c.until) == "change" ? "changed" : "stilled"], c.reached)
        << r->dump();
  }
}

// A screen rule over the desktop does not react to what the own window shows: its colour and
// image watches do not fire on what only the window shows, its still watch takes the window's
// repaints for no change; a rule whose area lies inside the window watches the window.
TEST_F(OwnWindowReads, ScreenRulesDoNotReactToTheOwnWindow) {
  const Json whole(nullptr);
  const Json over_both = area_json(kBackX, kBackY, kBackW, kBackH);
  const Json own_box = area_json(kOwnX, kOwnY, kOwnW, kOwnH);
  const Json own_box_rounded = area_json(kOwnX - 2, kOwnY - 1, kOwnW + 4, kOwnH + 2);
  const Json past_own = area_json(kOwnX, kOwnY, kOwnW + 10, kOwnH);
  const Json inside_own = area_json(kOwnX + 10, kOwnY + 20, 300, 250);
  const Json own_and_back = area_json(kOwnX - 50, kOwnY - 50, 200, 200);
  auto color = [](uint32_t c, const Json& area) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06x", c);
    Json w{{"kind", "color"}, {"color", hex}};
    if (!area.is_null()) w["area"] = area;
    return w;
  };
  auto image = [](const Picture& pattern, const Json& area) {
    Json w{{"kind", "image"},
           {"pattern",
            {{"data", base64_encode(pattern.rgb)},
             {"width", pattern.width},
             {"height", pattern.height}}},
           {"minScore", 0.95}};
    if (!area.is_null()) w["area"] = area;
    return w;
  };
  auto still = [](const Json& area) {
    return Json{{"kind", "still"}, {"stillMs", 300}, {"area", area}};
  };
  const Picture own_cut = own_picture_.cut(20, 100, 24, 24);
  const Picture other_cut = other_picture_.cut(150, 60, 24, 24);
  const Picture both_cut = other_picture_.cut(100, 20, 32, 32);
  const Picture straddling = this->straddling();
  enum Changing { kNothing, kOwn, kOther };
  using Fired = std::optional<std::array<int, 4>>;  // the first firing's x, y, width, height
  auto box = [](const Json& a) {
    return Fired{
        {a["x"].get<int>(), a["y"].get<int>(), a["width"].get<int>(), a["height"].get<int>()}};
  };
  struct Case {
    const char* name;
    Json watch;
    Changing changing;
    Fired fired;
  } cases[] = {
      {"colour only the own window shows, the whole display", color(kOwnOnly, whole), kNothing, {}},
      {"colour only the own window shows, an area over both windows",
       color(kOwnOnly, over_both),
       kNothing,
       {}},
      {"colour only the own window shows, an area just past the window",
       color(kOwnOnly, past_own),
       kNothing,
       {}},
      {"colour only the own window shows, the window's box as the area", color(kOwnOnly, own_box),
       kNothing, Fired{{kOwnX + 60, kOwnY + 40, 40, 30}}},
      {"colour the other window shows, an area over both", color(kOtherOnly, over_both), kNothing,
       Fired{{kOtherX + 200, kOtherY + 120, 40, 30}}},
      {"colour on both sides of the own window's edge", color(kShared, whole), kNothing,
       Fired{{kOtherX, kBandY, kBandW, kBandH}}},
      {"pattern only the own window shows, the whole display", image(own_cut, whole), kNothing, {}},
      {"pattern only the own window shows, an area over both windows",
       image(own_cut, over_both),
       kNothing,
       {}},
      {"pattern only the own window shows, an area inside the window", image(own_cut, inside_own),
       kNothing, Fired{{kOwnX + 20, kOwnY + 100, 24, 24}}},
      {"pattern only the own window shows, the box give or take rounding",
       image(own_cut, own_box_rounded), kNothing, Fired{{kOwnX + 20, kOwnY + 100, 24, 24}}},
      {"pattern the other window shows", image(other_cut, whole), kNothing,
       Fired{{kOtherX + 150, kOtherY + 60, 24, 24}}},
      {"pattern both windows show: the other window's", image(both_cut, whole), kNothing,
       Fired{{kOtherX + 100, kOtherY + 20, 32, 32}}},
      {"pattern half painted patch, half the other window", image(straddling, whole), kNothing, {}},
      {"still, the own window changes, an area over both windows", still(over_both), kOwn,
       box(over_both)},
      {"still, the own window changes, an area over it and the backdrop", still(own_and_back), kOwn,
       box(own_and_back)},
      {"still, the own window changes, an area inside it", still(inside_own), kOwn, {}},
      {"still, the own window changes, its box give or take rounding",
       still(own_box_rounded),
       kOwn,
       {}},
      {"still, the other window changes, an area over both windows", still(over_both), kOther, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Repainter> repainting;
    if (c.changing != kNothing) repainting.emplace(c.changing == kOwn ? *own_ : *other_);
    const Json rule{{"watch", c.watch}, {"action", Json::object()}, {"maxFires", 1}};
    const bool watches_still = c.watch["kind"] == "still";
    auto r = host_dispatch("reflex_run",
                           Json{{"rules", {rule}}, {"timeoutMs", watches_still ? 1500 : 600}});
    ASSERT_TRUE(r.ok()) << r.error();
    Fired fired;
    if (!(*r)["firings"].empty()) {
      const Json& f = (*r)["firings"][0];
      fired = {
          {f["x"].get<int>(), f["y"].get<int>(), f["width"].get<int>(), f["height"].get<int>()}};
    }
    EXPECT_EQ(fired, c.fired) << r->dump();
  }
}

}  // namespace
}  // namespace qel
