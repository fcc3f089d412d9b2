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

#include "host/base64.h"
#include "ocr/ocr.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

struct PageWord {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
  bool control = false;
};
struct Page {
  std::vector<uint8_t> png;
  std::vector<PageWord> words;
};

// Every page of the set rendered once for the whole test program.
class WebPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    dir_ = new fs::path(fs::temp_directory_path() / ("qel-ocr-web-" + std::to_string(::getpid())));
    std::string cmd = std::string("'") + QEL_OCR_SCREEN_PAGES + "/render.sh' '" + dir_->string() + "'";
    for (const char* page : {"form", "dashboard", "fonts", "docs"})
      for (const char* theme : {"light", "dark"}) cmd += std::string(" ") + page + ":" + theme + ":1280x720:1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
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
      p.words.push_back(PageWord{f[0], std::stod(f[1]), std::stod(f[2]), std::stod(f[3]), std::stod(f[4]),
                                 f[5] == "control"});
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
        if (cx >= w.x - slack && cx <= w.x + w.w + slack && cy >= w.y - slack && cy <= w.y + w.h + slack)
          return true;
      }
    return false;
  }
  static fs::path* dir_;
};
fs::path* WebPages::dir_ = nullptr;

// Buttons of eight colours, input boxes with a border, pills, coloured bars: what a macro clicks
// by its text. The system engine reads each label, not only the local engine.
TEST_F(WebPages, SystemEngineReadsLabelsOnColouredControlsAndInInputBoxes) {
  for (const char* name : {"form-light-1280x720", "form-dark-1280x720", "dashboard-light-1280x720",
                           "dashboard-dark-1280x720"}) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    size_t controls = 0, read_ok = 0;
    std::string missed;
    for (const auto& w : p.words) {
      if (!w.control) continue;
      ++controls;
      if (read_on(r, w)) ++read_ok;
      else missed += " '" + w.text + "'";
    }
    ASSERT_GT(controls, 10u);
    EXPECT_EQ(read_ok, controls) << "missed:" << missed << "\n" << r["text"].get<std::string>();
  }
}

// Lines in DejaVu Sans, Serif and Mono, Nimbus Sans and Roman, 9 to 16 pt, light and dark: a
// blank where the line shows one and none where it does not ("Name: John", "Re: Don't",
// "Home / weather-api / production", "LOG_LEVEL=debug", "backup_0517.tar.gz", "BUILD-OK-42",
// "Help & docs", "-4.2"), each word read as shown.
TEST_F(WebPages, SystemEngineReadsEachLineOfSeveralFontsAndSizesAsShown) {
  for (const char* name : {"fonts-light-1280x720", "fonts-dark-1280x720"}) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "system");
    // Per shown line (words of one top), what was not read as shown.
    std::map<int, std::pair<std::string, std::string>> lines;  // top -> (shown, missed)
    for (const auto& w : p.words) {
      auto& [shown, missed] = lines[int(w.y)];
      shown += (shown.empty() ? "" : " ") + w.text;
      if (!read_on(r, w)) missed += " '" + w.text + "'";
    }
    ASSERT_GE(lines.size(), 12u);
    for (const auto& [top, line] : lines)
      EXPECT_TRUE(line.second.empty()) << "line '" << line.first << "' missed:" << line.second << "\n"
                                       << r["text"].get<std::string>();
  }
}

// The local engine keeps what stands at a word's ends: a currency sign, a leading slash or minus,
// a trailing comma or full stop; and it reads O and 0 as the word shows them.
TEST_F(WebPages, LocalEngineKeepsSymbolsAtTheEndsOfWords) {
  const std::vector<std::string> wanted{"$1,299.00", "/dev/sdb1", "-4.2", "Smith,", "-0.5", "done.",
                                        "$5.00,", "+3.0", "BUILD-OK-42", "(and", "FAQ).", "/srv"};
  for (const char* name : {"fonts-light-1280x720", "fonts-dark-1280x720", "docs-light-1280x720",
                           "docs-dark-1280x720"}) {
    SCOPED_TRACE(name);
    Page p = page(name);
    Json r = read(p, "ocrs");
    size_t seen = 0;
    for (const auto& w : p.words) {
      if (std::find(wanted.begin(), wanted.end(), w.text) == wanted.end()) continue;
      ++seen;
      EXPECT_TRUE(read_on(r, w)) << "'" << w.text << "'\n" << r["text"].get<std::string>();
    }
    EXPECT_GE(seen, 4u);
  }
}

}  // namespace
}  // namespace qel::ocr
