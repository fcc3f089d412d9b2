// Text recognition of web pages as Debian's Chromium renders them (headless), light and dark, with
// each word's box reported by the page itself: labels on coloured buttons, pills and bars and
// values in input boxes; lines in several fonts and sizes whose blanks and punctuation must be read
// as shown; symbols at the ends of words by the local engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/base64.h"
#include "ocr/ocr.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_folder.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

struct PageWord {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
  bool control = false;  // a label of a coloured control or a value in an input box
  bool button = false;
};
struct Page {
  std::vector<uint8_t> png;
  std::vector<PageWord> words;
};

// Each test renders the pages it reads, once for the test program: every test is a process of
// its own under ctest, and a Chromium started for a page no test of the process reads is time lost.
class WebPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    dir_ = new qel::test::TempFolder("qel-ocr-web");
  }
  // The pages named PAGE-THEME-WxH, rendered by the set's own script (at its device scale for the
  // size: a 2560x1440 screen is HiDPI) where this process has not rendered them yet.
  static std::vector<std::string> rendered(std::initializer_list<const char*> names) {
    std::string cmd = "'" + (qel::test::ocr_screen_pages() / "render.sh").string() + "' '" +
                      dir_->path().string() + "'";
    bool missing = false;
    for (const std::string name : names) {
      if (fs::exists(*dir_ / (name + ".png"))) continue;
      const size_t size_at = name.rfind('-'), theme_at = name.rfind('-', size_at - 1);
      const std::string base = name.substr(0, theme_at), size = name.substr(size_at + 1);
      const std::string file =
          fs::exists(qel::test::ocr_screen_pages() / (base + ".html")) ? base : "lines/" + base;
      cmd += " " + file + ":" + name.substr(theme_at + 1, size_at - theme_at - 1) + ":" + size +
             ":" + (size == "2560x1440" ? "1.5" : "1");
      missing = true;
    }
    if (missing) {
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return {names.begin(), names.end()};
  }
  static void TearDownTestSuite() { delete dir_; }
  static Page page(const std::string& name) {
    Page p;
    fs::path base = *dir_ / name;
    std::ifstream png(base.string() + ".png", std::ios::binary);
    p.png.assign(std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>());
    std::ifstream tsv(base.string() + ".tsv");
    for (std::string row; std::getline(tsv, row);) {
      std::vector<std::string> f;
      std::stringstream cells(row);
      for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
      if (f.size() < 6) continue;
      p.words.push_back(PageWord{f[0], std::stod(f[1]), std::stod(f[2]), std::stod(f[3]),
                                 std::stod(f[4]), f[5] != "text", f[5] == "button"});
    }
    EXPECT_FALSE(p.png.empty() || p.words.empty()) << "page " << name << " not rendered";
    return p;
  }
  static Json read(const Page& p, const char* engine) {
    auto r = ocr_image_op(Json{{"engine", engine}, {"content", base64_encode(p.png)}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json{{"lines", Json::array()}};
  }
  // The shown word was read with exactly its text, on it.
  static bool read_on(const Json& result, const PageWord& w) {
    for (const auto& line : result["lines"])
      for (const auto& rw : line["words"]) {
        if (rw["text"] != w.text) continue;
        const Json& r = rw["rect"];
        double cx = r["x"].get<double>() + r["width"].get<double>() / 2;
        double cy = r["y"].get<double>() + r["height"].get<double>() / 2;
        double slack = std::max(4.0, w.h * 0.3);
        if (cx >= w.x - slack && cx <= w.x + w.w + slack && cy >= w.y - slack &&
            cy <= w.y + w.h + slack)
          return true;
      }
    return false;
  }
  // Per shown line (the words of one top), its words as shown and those of them not read on it.
  static std::map<int, std::pair<std::string, std::string>> lines_missed(const Page& p,
                                                                         const Json& result) {
    std::map<int, std::pair<std::string, std::string>> lines;  // top -> (shown, missed)
    for (const auto& w : p.words) {
      auto& [shown, missed] = lines[int(w.y)];
      shown += (shown.empty() ? "" : " ") + w.text;
      if (!read_on(result, w)) missed += " '" + w.text + "'";
    }
    return lines;
  }
  // The same for a word as its line shows it, with the signs that touch it: the local engine's
  // word holds what lies between its first and last letter or number, its line every character.
  static bool shown_on(const Json& result, const PageWord& w) {
    for (const auto& line : result["lines"]) {
      const std::vector<std::u32string> shown = words_as_shown(line);
      for (size_t k = 0; k < shown.size(); ++k) {
        if (u32_to_utf8(shown[k]) != w.text) continue;
        const Json& rw = line["words"][k];
        if (rw["text"] != u32_to_utf8(without_outer_signs(shown[k]))) continue;
        const Json& r = rw["rect"];
        double cx = r["x"].get<double>() + r["width"].get<double>() / 2;
        double cy = r["y"].get<double>() + r["height"].get<double>() / 2;
        double slack = std::max(4.0, w.h * 0.3);
        if (cx >= w.x - slack && cx <= w.x + w.w + slack && cy >= w.y - slack &&
            cy <= w.y + w.h + slack)
          return true;
      }
    }
    return false;
  }
  static qel::test::TempFolder* dir_;
};
qel::test::TempFolder* WebPages::dir_ = nullptr;

// Buttons of eight colours, input boxes with a border, pills, coloured bars: what a macro clicks
// by its text. The system engine reads every button's label and nearly all the others, not only
// the local engine.
TEST_F(WebPages, SystemEngineReadsLabelsOnColouredControlsAndInInputBoxes) {
  size_t controls = 0, read_ok = 0;
  std::string missed;
  for (const std::string& name :
       rendered({"form-light-1280x720", "form-dark-1280x720", "dashboard-light-1280x720",
                 "dashboard-dark-1280x720"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    size_t buttons = 0;
    for (const auto& w : p.words) {
      if (!w.control) continue;
      ++controls;
      const bool ok = read_on(r, w);
      if (ok)
        ++read_ok;
      else
        missed += " '" + w.text + "'";
      if (!w.button) continue;
      ++buttons;
      EXPECT_TRUE(ok) << "button label '" << w.text << "'\n" << r["text"].get<std::string>();
    }
    EXPECT_GE(buttons, 4u);
  }
  EXPECT_GE(read_ok * 100, controls * 85) << read_ok << " of " << controls << "; missed:" << missed;
}

// Lines in DejaVu Sans, Serif and Mono, Nimbus Sans and Roman, 9 to 16 pt, light and dark: a
// blank where the line shows one and none where it does not ("Name: John", "Re: Don't",
// "Home / weather-api / production", "LOG_LEVEL=debug", "backup_0517.tar.gz", "BUILD-OK-42",
// "Help & docs", "-4.2"), each word read as shown.
TEST_F(WebPages, SystemEngineReadsEachLineOfSeveralFontsAndSizesAsShown) {
  for (const std::string& name : rendered({"fonts-light-1280x720", "fonts-dark-1280x720"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    const auto lines = lines_missed(p, r);
    ASSERT_GE(lines.size(), 12u);
    // Every line as shown, but for one word of the table at most: Tesseract may lose an
    // underscore altogether ("backup 0517.tar.gz"), which no spacing brings back.
    size_t missed_lines = 0;
    std::string report;
    for (const auto& [top, line] : lines)
      if (!line.second.empty()) {
        ++missed_lines;
        report += "\nline '" + line.first + "' missed:" + line.second;
      }
    EXPECT_LE(missed_lines, 1u) << report << "\n" << r["text"].get<std::string>();
  }
}

// Lines whose seams the system engine read wrongly: an underscore in code (monospace, and in
// DejaVu Serif and Nimbus Sans) that Tesseract leaves out or that split the line into two rows,
// "+1 555 0142" in an input box read as "+1555", pills whose round ends were read as "(" beside
// the label ("(Active", "Idle)"); and an underlined link, whose underline is no underscore. Light
// and dark, at 1x and HiDPI: every word of every line read as shown.
TEST_F(WebPages, SystemEngineReadsUnderscoresFieldValuesAndPillsAsShown) {
  for (const std::string& name : rendered({"seams-light-1280x720", "seams-dark-1280x720",
                                           "seams-light-2560x1440", "seams-dark-1920x1080"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    std::map<int, std::pair<std::string, std::string>> lines;  // top -> (shown, missed)
    size_t words = 0;
    for (const auto& w : p.words) {
      auto& [shown, missed] = lines[int(w.y)];
      shown += (shown.empty() ? "" : " ") + w.text;
      ++words;
      if (!read_on(r, w)) missed += " '" + w.text + "'";
    }
    ASSERT_GE(words, 45u);
    std::string report;
    for (const auto& [top, line] : lines)
      if (!line.second.empty()) report += "\nline '" + line.first + "' missed:" + line.second;
    EXPECT_TRUE(report.empty()) << report << "\n" << r["text"].get<std::string>();
  }
}

// Small print of 10 to 12 px in Nimbus Sans, Liberation Sans and DejaVu Sans, light and dark, at
// 1x and HiDPI: there a blank is two or three pixels wide and the gap inside a word one, and
// Tesseract's glyph boxes stand off their ink by as much. No word is split where the screen shows
// none ("custome r", "Prepa red"), none joined across a blank ("Marchetti&"), and a comma stays a
// comma. Every word of every line is read as shown.
TEST_F(WebPages, SystemEngineReadsSmallPrintWithTheBlanksAsShown) {
  for (const std::string& name :
       rendered({"small-print-light-1280x720", "small-print-dark-1280x720",
                 "small-print-dark-1920x1080", "small-print-light-2560x1440"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    const auto lines = lines_missed(p, r);
    ASSERT_GE(lines.size(), 8u);
    std::string report;
    for (const auto& [top, line] : lines)
      if (!line.second.empty()) report += "\nline '" + line.first + "' missed:" + line.second;
    EXPECT_TRUE(report.empty()) << report << "\n" << r["text"].get<std::string>();
  }
}

// The local engine's line keeps what stands at a word's ends: a currency sign, a leading slash or
// minus, a trailing comma or full stop, while the word holds what lies between its first and last
// letter or number ("1,299.00" of "$1,299.00"); and it reads O and 0 as the word shows them.
TEST_F(WebPages, LocalEngineKeepsSymbolsAtTheEndsOfWords) {
  const std::vector<std::string> wanted{"$1,299.00",   "/dev/sdb1", "-4.2",   "Smith,",
                                        "-0.5",        "done.",     "$5.00,", "+3.0",
                                        "BUILD-OK-42", "(and",      "FAQ).",  "/srv"};
  for (const std::string& name : rendered({"fonts-light-1280x720", "fonts-dark-1280x720",
                                           "docs-light-1280x720", "docs-dark-1280x720"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "ocrs");
    size_t seen = 0, kept = 0;
    std::string missed;
    for (const auto& w : p.words) {
      if (std::find(wanted.begin(), wanted.end(), w.text) == wanted.end()) continue;
      ++seen;
      if (shown_on(r, w))
        ++kept;
      else
        missed += " '" + w.text + "'";
    }
    ASSERT_GE(seen, 4u);
    // All of them but one at most: the model may still misread a character of one.
    EXPECT_GE(kept + 1, seen) << kept << " of " << seen << "; missed:" << missed << "\n"
                              << r["text"].get<std::string>();
  }
}

// Big glyphs: a blocky pixel font (a game's score) drawn at four sizes with strokes one cell
// wide and at two with strokes two cells wide, and headings in DejaVu Sans Bold at 32, 48 and
// 72 px and in the regular face at 56 px, light and dark, at 1x and 1.5x. Their stems ("H", "I",
// "1", "7") are as long as a window's or a field's straight edge, and their rings ("0", "4",
// "8") enclose a fill like a button's outline: they are glyphs all the same. Every heading word
// is read as shown; of the pixel-font words, whose cells Tesseract misreads now and then (an
// 8 as a 5 at the smallest size, a line of staircase 7s), two in three.
TEST_F(WebPages, SystemEngineReadsBigPixelFontsAndHeadingsAsShown) {
  for (const std::string& name :
       rendered({"big-light-1280x720", "big-dark-1280x720", "big-dark-2560x1440"})) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    size_t pixel_words = 0, pixel_read = 0, headings = 0;
    std::string missed;
    // The page's pixel-font lines stand above its headings.
    double first_heading = 1e9;
    for (const auto& w : p.words)
      if (w.text == "Hill") first_heading = std::min(first_heading, w.y);
    for (const auto& w : p.words) {
      const bool ok = read_on(r, w);
      if (w.y >= first_heading) {
        ++headings;
        EXPECT_TRUE(ok) << "heading word '" << w.text << "' at " << w.x << "," << w.y << "\n"
                        << r["text"].get<std::string>();
        continue;
      }
      ++pixel_words;
      if (ok)
        ++pixel_read;
      else
        missed += " '" + std::string(w.text) + "'";
    }
    EXPECT_EQ(headings, 14u);
    ASSERT_EQ(pixel_words, 18u);
    EXPECT_GE(pixel_read * 3, pixel_words * 2)
        << pixel_read << " of " << pixel_words << "; missed:" << missed << "\n"
        << r["text"].get<std::string>();
  }
}

// The score of the browser's dinosaur game as a macro reads it: a crop of the screen (game over,
// and while running) enlarged 1 to 4 times pixel by pixel, light on dark as well (the game's
// night). At every size it is one line of three words, "HI" and two five-digit numbers, never
// the stems and rings of its digits taken for frames; at 3x, the size a macro reads first, the
// final score is read exactly.
TEST(DinoScore, SystemEngineReadsThePixelFontScoreAtEverySize) {
  struct Crop {
    const char* file;
    const char* last;  // the game's own score, the last word
  };
  for (const Crop& crop :
       {Crop{"dino-score-over.png", "00048"}, Crop{"dino-score-run.png", "00023"}}) {
    const cv::Mat shown =
        cv::imread((qel::test::ocr_screen_pages() / crop.file).string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(shown.empty()) << crop.file;
    for (int scale = 1; scale <= 4; ++scale)
      for (bool night : {false, true}) {
        SCOPED_TRACE(std::string(crop.file) + " at " + std::to_string(scale) + "x" +
                     (night ? ", night" : ""));
        cv::Mat img;
        cv::resize(shown, img, cv::Size(), scale, scale, cv::INTER_NEAREST);
        if (night) cv::bitwise_not(img, img);
        std::vector<uchar> png;
        ASSERT_TRUE(cv::imencode(".png", img, png));
        auto r = ocr_image_op(Json{{"engine", "system"}, {"content", base64_encode(png)}});
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string text = (*r)["text"].get<std::string>();
        ASSERT_EQ((*r)["lines"].size(), 1u) << text;
        const Json& words = (*r)["lines"][0]["words"];
        ASSERT_EQ(words.size(), 3u) << text;
        EXPECT_EQ(words[0]["text"], "HI") << text;
        for (int k = 1; k < 3; ++k) {
          const std::string n = words[k]["text"].get<std::string>();
          EXPECT_TRUE(
              n.size() >= 5 && n.size() <= 6 &&
              std::all_of(n.begin(), n.end(),
                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
              << text;
        }
        if (scale == 3 && std::string(crop.file) == "dino-score-over.png") {
          EXPECT_EQ(words[2]["text"], crop.last) << text;
        }
      }
  }
}

}  // namespace
}  // namespace qel::ocr
