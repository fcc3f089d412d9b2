// The test-target strip of the built program's window, driven by XTest clicks: the Settings
// tab's toggle shows it, a click off a target's centre turns that target green.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

class Child {
 public:
  Child() {
    mark_machine_measured();
    app_ = ChildProgram::adopt(spawn_app({}));
  }

 private:
  ChildProgram app_;
};

// Runs of `colour` along one screen row, left to right: (first x, length).
std::vector<std::pair<int, int>> runs(const Screen& s, int y, uint32_t colour) {
  std::vector<std::pair<int, int>> out;
  for (int x = 0; x < s.width; ++x) {
    if (s.at(x, y) != colour) continue;
    int x0 = x;
    while (x < s.width && s.at(x, y) == colour) ++x;
    out.push_back({x0, x - x0});
  }
  return out;
}

// "Run self-test" in the Settings tab: a white button with a #D9E5F2 outline, wider than every
// other outlined widget of the tab. Answers the point to click, or nothing while it is not shown.
std::optional<std::pair<int, int>> self_test_button(const Screen& s, int left, int right,
                                                    int below) {
  for (int y = below + 12; y < s.height; ++y)
    for (auto [x0, n] : runs(s, y, 0xD9E5F2))
      if (x0 > left + 20 && x0 < left + 70 && n > 250 && n < right - left - 60)
        return std::make_pair(x0 + n / 2, y + 14);
  return std::nullopt;
}

// One hash per row of the columns [x0, x1) of a shot, and whether that row is one colour.
std::vector<std::pair<uint64_t, bool>> row_hashes(const Screen& s, int x0, int x1) {
  std::vector<std::pair<uint64_t, bool>> out(size_t(s.height));
  for (int y = 0; y < s.height; ++y) {
    uint64_t h = 1469598103934665603ull;
    bool flat = true;
    for (int x = x0; x < x1; ++x) {
      h = (h ^ s.at(x, y)) * 1099511628211ull;
      flat = flat && s.at(x, y) == s.at(x0, y);
    }
    out[size_t(y)] = {h, flat};
  }
  return out;
}

// Whether the rows [top, bottom) of `after` show what `before` showed further down: the content
// between the columns [x0, x1) scrolled up. Only rows that changed count: a row that stays (the
// card's frame, what lies outside the card) or is one colour matches at any shift.
bool moved_up(const Screen& before, const Screen& after, int x0, int x1, int top, int bottom) {
  if (before.width != after.width || before.height != after.height) return false;
  const auto b = row_hashes(before, x0, x1), a = row_hashes(after, x0, x1);
  for (int d = 1; d < (bottom - top) / 2; ++d) {
    int changed = 0, same = 0;
    for (int y = top; y + d < bottom; ++y) {
      if (a[size_t(y)].second || a[size_t(y)].first == b[size_t(y)].first) continue;
      ++changed;
      same += a[size_t(y)].first == b[size_t(y + d)].first;
    }
    if (same >= 20 && 2 * same >= changed) return true;
  }
  return false;
}

// The tab bar is the band of #D6E2F1 below the header; answers its rows.
std::optional<std::pair<int, int>> tab_bar(const Screen& s, int left, int right) {
  int probe = (left + right) / 2;
  for (int y = 0; y < s.height; ++y) {
    if (s.at(left + 14, y) != 0xD6E2F1 && s.at(probe, y) != 0xD6E2F1) continue;
    int top = y;
    while (y < s.height && (s.at(left + 14, y) == 0xD6E2F1 || s.at(probe, y) == 0xD6E2F1)) ++y;
    return std::make_pair(top, y);
  }
  return std::nullopt;
}

// Where the window is: its left and right edges, from its header background (#E3EEFC) on the
// middle row, and the rows of its tab bar.
struct WindowPlace {
  int left = -1, right = -1;
  std::pair<int, int> bar;
};

// Whether the tab whose label is centred at (x, y) is the window's current tab: its label is drawn
// in #111827, the other tabs' labels in #6B7280. A tab held pressed is white as the current one is,
// while the tab before it still shows its page.
bool current_tab(const Screen& s, int x, int y) {
  for (int yy = y - 8; yy <= y + 8; ++yy)
    for (int xx = x - 30; xx <= x + 30; ++xx) {
      const uint32_t c = s.at(xx, yy);
      if ((c >> 16) <= 0x30 && ((c >> 8) & 0xFF) <= 0x30 && (c & 0xFF) <= 0x40) return true;
    }
  return false;
}

// Finds the window and opens its Settings tab, the last of four equal tabs. The first click may
// come before the window takes input, so it clicks until the tab's pill is white and its label
// that of the current tab.
std::optional<WindowPlace> open_settings_tab(Desk& desk) {
  WindowPlace place;
  bool found = wait_until(
      [&] {
        Screen s = desk.shot();
        auto r = runs(s, s.height / 2, 0xE3EEFC);
        if (r.empty()) return false;
        place.left = r.front().first;
        place.right = r.back().first + r.back().second;
        auto bar = tab_bar(s, place.left, place.right);
        if (bar) place.bar = *bar;
        return bar.has_value();
      },
      30s);
  if (!found) return std::nullopt;
  const int tab_x = place.left + 15 + int((place.right - place.left - 30) * 3.5 / 4);
  const int tab_y = (place.bar.first + place.bar.second) / 2;
  bool opened = wait_until(
      [&] {
        desk.click(tab_x, tab_y);
        std::this_thread::sleep_for(100ms);
        const Screen s = desk.shot();
        return s.at(tab_x - 30, tab_y) == 0xFFFFFF && current_tab(s, tab_x, tab_y);
      },
      15s);
  return opened ? std::optional(place) : std::nullopt;
}

// The program's window on a display of its own, with its Settings tab open.
class SelfTestTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDisplay::shared({.window_manager = true});
    desk_.emplace();
    ASSERT_TRUE(desk_->ok());
    app_.emplace();
    auto place = open_settings_tab(*desk_);
    ASSERT_TRUE(place) << "no window with a tab bar whose Settings tab opens";
    place_ = *place;
  }
  std::optional<Desk> desk_;
  std::optional<Child> app_;
  WindowPlace place_;
};

TEST_F(SelfTestTargets, ToggleShowsTheStripAndAnOffCentreClickHitsTheTarget) {
  const int left = place_.left, right = place_.right;
  const auto bar = place_.bar;

  // The toggle is the first outlined widget of the Settings card, in its first row after the help
  // link: a white button with a #D9E5F2 outline.
  std::optional<std::pair<int, int>> toggle;
  ASSERT_TRUE(wait_until(
      [&] {
        Screen s = desk_->shot();
        for (int y = bar.second + 12; y < bar.second + 80 && !toggle; ++y) {
          for (auto [x0, n] : runs(s, y, 0xD9E5F2)) {
            if (x0 > left + 20 && x0 < right - 20 && n > 60 && n < 200)
              toggle = std::make_pair(x0 + n / 2, y + 12);
          }
        }
        return toggle.has_value();
      },
      10s));
  desk_->click(toggle->first, toggle->second);

  // Five red squares below the tab bar, largest first; the row 6 pixels below their top
  // crosses all of them clear of their rounded corners.
  std::vector<std::pair<int, int>> squares;
  int top = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        Screen s = desk_->shot();
        for (int y = bar.second; y < bar.second + 120; ++y) {
          if (runs(s, y, 0xE11D48).empty()) continue;
          top = y;
          squares = runs(s, y + 6, 0xE11D48);
          return squares.size() == 5;
        }
        return false;
      },
      10s))
      << "no strip of five targets";
  std::vector<int> widths;
  for (auto [x0, n] : squares) widths.push_back(n);
  EXPECT_EQ(widths, (std::vector<int>{48, 32, 24, 16, 12}));
  // One pixel right of and two above the 32 target's centre.
  int x0 = squares[1].first;
  desk_->click(x0 + 16 + 1, top + 16 - 2);
  EXPECT_TRUE(wait_until([&] { return desk_->shot().at(x0 + 16, top + 16) == 0x27AE60; }, 10s))
      << "the hit target did not turn green";
  Screen s = desk_->shot();
  EXPECT_EQ(s.at(squares[0].first + 24, top + 24), 0xE11D48u) << "the other targets stay red";
}

// "Run self-test" in the Settings tab, reached by scrolling the card down.
TEST_F(SelfTestTargets, SettingsButtonRunsTheSelfTestAndStoresItsResult) {
  const int left = place_.left, right = place_.right;
  const auto bar = place_.bar;
  // Scrolled a notch at a time until the button shows. Each notch is sent only once the card has
  // moved for the one before: a loaded machine draws the window some tenths of a second after it
  // reads a notch, so shots that agree do not tell that no notch is still on its way, and a notch
  // read after the button was seen moves it from under the click.
  // The card's left half, where its labels and buttons start: its scroll bar, at the right, moves
  // the other way.
  const int card_x0 = left + 20, card_x1 = (left + right) / 2;
  // The button is taken where two shots in a row show it.
  std::optional<std::pair<int, int>> button, seen;
  ASSERT_TRUE(wait_until(
      [&] {
        Screen before = desk_->shot();
        button = self_test_button(before, left, right, bar.second);
        if (button && button == seen) return true;
        seen = button;
        if (button) return false;
        desk_->wheel_down(left + (right - left) / 2, bar.second + 200);
        // A notch at the end of the card moves nothing: the next round looks again all the same.
        (void)wait_until(
            [&] {
              return moved_up(before, desk_->shot(), card_x0, card_x1, bar.second, before.height);
            },
            10s);
        return false;
      },
      40s))
      << "no self-test button";
  desk_->click(button->first, button->second);
  std::filesystem::path result = app_data_folder() / "selftest.json";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The machine was measured before (09:00:00.000); the new measurement replaces that one.
  ASSERT_TRUE(wait_until(
      [&] {
        return read(result.parent_path() / "log.txt").find("self-test VERDICT: ") !=
               std::string::npos;
      },
      60s))
      << read(result.parent_path() / "log.txt");
  Json r;
  ASSERT_TRUE(wait_until(
      [&] {
        r = Json::parse(read(result), nullptr, false);
        return r.is_object() && r.value("at", "") != "09:00:00.000";
      },
      10s))
      << read(result);
  EXPECT_EQ(r.size(), 16u);
  EXPECT_TRUE(r["verdict"].is_string());
}

}  // namespace
}  // namespace qel::test
