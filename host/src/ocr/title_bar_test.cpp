// Window titles as the window manager draws them: openbox's small bold title font on gradient bars,
// in most of its themes with a drop shadow under the active window's title (light glyphs with a
// dark copy of themselves a pixel down and right, or dark ones with a light copy). Over themes of
// several colours, shadow strengths and title fonts, and titles of varied letters, the system
// engine reads the active window's title as it is written, and nothing else where the title
// stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "host/capture.h"
#include "ocr/ocr.h"
#include "platform/windows.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

struct Theme {
  const char* name;  // an installed openbox theme, or one this test writes
  const char* font;  // the title font: family, size in points, weight
  int size;
  const char* weight;
  const char* themerc;  // for a theme of the test's own: its themerc
};

// A flat-bordered gradient bar with a shadowed title, in the colours given.
std::string own_theme(const std::string& bar_top, const std::string& bar_bottom,
                      const std::string& text, const std::string& shadow) {
  return "window.active.title.bg: Flat Border Gradient Vertical\n"
         "window.active.title.bg.color: " +
         bar_top +
         "\n"
         "window.active.title.bg.colorTo: " +
         bar_bottom +
         "\n"
         "window.active.title.bg.border.color: #303030\n"
         "window.active.label.bg: Parentrelative\n"
         "window.active.label.text.color: " +
         text +
         "\n"
         "window.active.label.text.font: shadow=y:shadowoffset=1:shadowtint=" +
         shadow +
         "\n"
         "window.inactive.title.bg: Flat Border Gradient Vertical\n"
         "window.inactive.title.bg.color: #efefef\n"
         "window.inactive.title.bg.colorTo: #e0e0e0\n"
         "window.inactive.label.bg: Parentrelative\n"
         "window.inactive.label.text.color: #707070\n"
         "window.active.button.unpressed.bg: Parentrelative\n"
         "window.active.button.unpressed.image.color: " +
         text +
         "\n"
         "window.inactive.button.unpressed.bg: Parentrelative\n"
         "window.inactive.button.unpressed.image.color: #707070\n"
         "window.handle.width: 4\n"
         "border.width: 1\n"
         "padding.width: 3\n"
         "window.client.padding.width: 0\n";
}

RgbImage crop(const RgbImage& image, const platform::WindowRect& r) {
  RgbImage out(uint32_t(r.width), uint32_t(r.height));
  for (uint32_t y = 0; y < out.height; ++y)
    std::copy_n(image.row(uint32_t(r.y) + y) + size_t(r.x) * 3, size_t(out.width) * 3, out.row(y));
  return out;
}

class TitleBars : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qel::test::TestDisplay::shared({.width = 1280, .height = 720, .window_manager = true});
  }
  static const qel::test::TestDisplay& display() { return qel::test::TestDisplay::shared(); }

  // openbox with `theme` and its title font, the configuration read again.
  static void use_theme(const Theme& theme) {
    if (theme.themerc) {
      const fs::path dir = display().home() / ".themes" / theme.name / "openbox-3";
      fs::create_directories(dir);
      std::ofstream(dir / "themerc") << theme.themerc;
    }
    std::ostringstream fonts;
    for (const char* place : {"ActiveWindow", "InactiveWindow"})
      fonts << "    <font place=\"" << place << "\"><name>" << theme.font << "</name><size>"
            << theme.size << "</size><weight>" << theme.weight << "</weight></font>\n";
    std::ofstream(display().home() / "openbox-rc.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
           "  <theme><name>"
        << theme.name << "</name><animateIconify>no</animateIconify>\n"
        << fonts.str() << "  </theme>\n</openbox_config>\n";
    ASSERT_EQ(display().run({"openbox", "--reconfigure"}), 0);
  }

  // Each title on the bar of a focused window, under each theme (those named in `own_themes`
  // written with the themerc given): what was not read as written is added to `wrong`, one line
  // each; `cases` counts the titles shown.
  template <size_t T, size_t N>
  static void misread_titles(const Theme (&themes)[T], const char* const (&titles)[N],
                             const std::map<std::string, std::string>& own_themes,
                             std::string& wrong, size_t& cases) {
    const auto windows = platform::make_x11_windows();
    for (Theme theme : themes) {
      if (auto own = own_themes.find(theme.name); own != own_themes.end())
        theme.themerc = own->second.c_str();
      use_theme(theme);
      if (::testing::Test::HasFatalFailure()) return;
      for (const char* title : titles) {
        const std::string how = std::string(theme.name) + " " + theme.font + " " +
                                std::to_string(theme.size) + " " + theme.weight + ", '" + title +
                                "'";
        SCOPED_TRACE(how);
        qel::test::ProbeWindow probe({.x = 100,
                                      .y = 100,
                                      .width = 520,
                                      .height = 60,
                                      .override_redirect = false,
                                      .title = title,
                                      .wm_class = "qel-title"},
                                     0x202020);
        std::optional<platform::WindowId> id;
        ASSERT_TRUE(qel::test::wait_until(
            [&] {
              for (platform::WindowId w : windows->top_level_windows())
                if (windows->title(w) == title && windows->is_visible(w)) id = w;
              return id.has_value();
            },
            std::chrono::seconds(20)));
        windows->wait_until_settled(*id);
        ASSERT_TRUE(probe.focus());
        auto client = windows->window_rect(*id);
        auto outer = windows->frame_bounds(*id);
        ASSERT_TRUE(client.ok() && outer.ok());
        const platform::WindowRect bar{outer->x, outer->y, outer->width, client->y - outer->y};
        ASSERT_GE(bar.height, 10) << "no title bar";
        // The title stands between the window's icon (a bar height) and its buttons (the last
        // few bar heights).
        const double from = bar.height, to = bar.width - 4.0 * bar.height;
        std::vector<std::string> expected;
        std::istringstream in(title);
        for (std::string w; in >> w;) expected.push_back(w);
        // The frame is drawn (and drawn active) some time after the focus moves: the title is read
        // as written once it shows, or the last reading tells what was read instead.
        std::string read;
        RgbImage shown;
        const bool as_written = qel::test::wait_until(
            [&] {
              auto shot = capture_display_gdi(std::nullopt);
              if (!shot) return false;
              shown = crop(shot->image, bar);
              auto r = ocr_pixels_op(Json{{"engine", "system"}}, shot->image);
              if (!r.ok()) return false;
              std::vector<std::string> words;
              for (const auto& line : (*r)["lines"])
                for (const auto& w : line["words"]) {
                  const Json& b = w["rect"];
                  const double cx = b["x"].get<double>() + b["width"].get<double>() / 2 - bar.x;
                  const double cy = b["y"].get<double>() + b["height"].get<double>() / 2 - bar.y;
                  if (cx >= from && cx < to && cy >= 0 && cy < bar.height)
                    words.push_back(w["text"].get<std::string>());
                }
              read.clear();
              for (const auto& w : words) read += (read.empty() ? "" : " ") + w;
              return words == expected;
            },
            std::chrono::seconds(10));
        ++cases;
        if (!as_written) {
          wrong += "\n  " + how + " read as '" + read + "'";
          // To look at the bar that was misread.
          if (const char* keep = std::getenv("QEL_OCR_KEEP_SCREENSHOT")) {
            auto png = encode_png(shown, std::nullopt);
            if (png)
              std::ofstream(std::string(keep) + "-" + std::to_string(cases) + ".png",
                            std::ios::binary)
                  .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
          }
        }
      }
    }
  }
};

TEST_F(TitleBars, SystemEngineReadsShadowedTitlesAsWritten) {
  const Theme themes[] = {
      // openbox's default: white on a blue gradient, a faint shadow.
      {"Clearlooks", "Sans", 8, "Bold", nullptr},
      {"Clearlooks", "DejaVu Sans", 9, "Bold", nullptr},
      // White on olive and on brown, with strong shadows.
      {"Clearlooks-Olive", "Sans", 8, "Bold", nullptr},
      {"Natura", "Sans", 8, "Bold", nullptr},
      // White on a glossy bar, a shadow close to its ground.
      {"Bear2", "Sans", 8, "Bold", nullptr},
      // White on red, a dark shadow; dark blue on a pale bar with a light one; a regular weight.
      {"qel-ember", "Sans", 9, "Bold", nullptr},
      {"qel-frost", "Sans", 8, "Bold", nullptr},
      {"qel-ember", "DejaVu Sans", 10, "Normal", nullptr},
  };
  const std::string ember = own_theme("#c83c32", "#8c1e1e", "#ffffff", "60");
  const std::string frost = own_theme("#f4f8fc", "#c8d4e4", "#1c2c5c", "-80");
  const char* titles[] = {"build log", "totals",         "scores",   "Quarterly budget review",
                          "Downloads", "xedit memo.txt", "Settings", "Terminal - bash"};
  size_t cases = 0;
  std::string wrong;
  misread_titles(themes, titles, {{"qel-ember", ember}, {"qel-frost", frost}}, wrong, cases);
  EXPECT_EQ(wrong, "") << "titles not read as written, of " << cases;
}

// Titles inside a bar with a border a pixel or two above and below their glyphs: openbox's
// "flat border" active bars (Nightmare-01 and -03: white on wine red and on moss green), a label
// box with its own border round the title on a grey gradient (Syscrash), and one of the test's
// own, dark on a pale bar. The grey steps of the glyphs join those of the border, and most titles
// were not read at all. Two in three are read as written; a dash or an underscore beside a blank
// there ("receipt_3318.pdf - Viewer") and the shortest title in a label box are still misread
// now and then.
TEST_F(TitleBars, SystemEngineReadsTitlesInsideBorderedBars) {
  const Theme themes[] = {
      {"Nightmare-01", "Sans", 8, "Bold", nullptr},
      {"Nightmare-03", "DejaVu Sans", 9, "Normal", nullptr},
      {"Syscrash", "Sans", 8, "Bold", nullptr},
      {"qel-ledger", "Sans", 8, "Normal", nullptr},
  };
  const std::string ledger =
      "window.active.title.bg: Flat Border Solid\n"
      "window.active.title.bg.color: #e8e4d8\n"
      "window.active.title.bg.border.color: #404040\n"
      "window.active.label.bg: Parentrelative\n"
      "window.active.label.text.color: #202020\n"
      "window.inactive.title.bg: Flat Border Solid\n"
      "window.inactive.title.bg.color: #f4f2ec\n"
      "window.inactive.label.bg: Parentrelative\n"
      "window.inactive.label.text.color: #707070\n"
      "window.handle.width: 4\n"
      "border.width: 1\n"
      "padding.width: 1\n"
      "window.client.padding.width: 0\n";
  const char* titles[] = {"Pallets 204 - Dock Monitor", "mail", "Sprint board",
                          "receipt_3318.pdf - Viewer"};
  size_t cases = 0;
  std::string wrong;
  misread_titles(themes, titles, {{"qel-ledger", ledger}}, wrong, cases);
  ASSERT_EQ(cases, std::size(themes) * std::size(titles));
  const size_t misread = size_t(std::count(wrong.begin(), wrong.end(), '\n'));
  EXPECT_LE(3 * misread, cases) << "titles not read as written, of " << cases << ":" << wrong;
}

}  // namespace
}  // namespace qel::ocr
