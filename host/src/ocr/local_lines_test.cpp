// The local engine on lines of text with signs beside their blanks, as Debian's Chromium renders
// them, shown on a private display and read from its capture: five fonts (DejaVu Sans and Serif,
// Nimbus Sans, C059, URW Gothic) at two sizes each, light and dark, at two display sizes. Each
// line holds blanks beside a sign ("Home / Reports / 2026", "Re: Invoice #1042", "mount
// /dev/nvme0n1p2 on /srv/www, then -1.5") and signs that touch their word ("$2,480.50", "due.",
// "(est.)"): words are read as shown, with the blank where the line shows one and none where it
// does not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "tests/support/probe_window.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"
#include "tests/support/temp_folder.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;
using qel::test::TempFolder;

struct Shown {
  std::string text;
  double x, y, w, h;
};

// A word read on its place as its line shows it, the signs that touch it included (the word
// itself holds what lies between its first and last letter or number).
bool read_on(const Json& reading, const Shown& s) {
  const double slack = std::max(4.0, s.h * 0.3);
  for (const auto& line : reading["lines"]) {
    const std::vector<std::u32string> shown = words_as_shown(line);
    for (size_t k = 0; k < shown.size(); ++k) {
      if (u32_to_utf8(shown[k]) != s.text) continue;
      const Json& w = line["words"][k];
      if (w["text"] != u32_to_utf8(without_outer_signs(shown[k]))) continue;
      const Json& r = w["rect"];
      const double cx = r["x"].get<double>() + r["width"].get<double>() / 2;
      const double cy = r["y"].get<double>() + r["height"].get<double>() / 2;
      if (cx >= s.x - slack && cx <= s.x + s.w + slack && cy >= s.y - slack &&
          cy <= s.y + s.h + slack)
        return true;
    }
  }
  return false;
}

TEST(LocalEngineLines, BlanksBesideSignsAndSignsAtWordEndsAsShown) {
  qel::test::TestDisplay::shared({.width = 1920, .height = 1080});
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  TempFolder lines_folder("qel-ocr-lines");
  const fs::path dir = lines_folder.path();
  const char* const renderings[] = {"light:1280x720", "dark:1280x720", "light:1920x1080",
                                    "dark:1920x1080"};
  std::string cmd =
      "'" + (qel::test::ocr_screen_pages() / "render.sh").string() + "' '" + dir.string() + "'";
  for (const char* r : renderings) cmd += std::string(" lines/signs:") + r + ":1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* rendering : renderings) {
    std::string name = std::string("signs-") + rendering;
    std::replace(name.begin(), name.end(), ':', '-');
    SCOPED_TRACE(name);
    std::ifstream in(dir / (name + ".png"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto picture = decode_picture(bytes.data(), bytes.size());
    ASSERT_TRUE(picture.ok()) << name << ": " << picture.error();
    std::vector<Shown> shown;
    std::ifstream tsv(dir / (name + ".tsv"));
    for (std::string row; std::getline(tsv, row);) {
      std::vector<std::string> f;
      std::stringstream cells(row);
      for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
      if (f.size() >= 5)
        shown.push_back(
            Shown{f[0], std::stod(f[1]), std::stod(f[2]), std::stod(f[3]), std::stod(f[4])});
    }
    ASSERT_EQ(shown.size(), 260u);
    qel::test::ProbeWindow probe(qel::test::ProbeOptions{
        .x = 0, .y = 0, .width = int(picture->width), .height = int(picture->height)});
    probe.show_rgb(picture->pixels, int(picture->width), int(picture->height));
    forget_local_ocr_readings();
    auto cap = capture_display_gdi(std::nullopt);
    ASSERT_TRUE(cap.ok()) << cap.error();
    auto reading = ocr_pixels_op(Json{{"engine", "ocrs"}}, cap->image);
    ASSERT_TRUE(reading.ok()) << reading.error();
    // All words, and the slashes that stand between blanks (ten lines of three each).
    size_t read = 0, slashes = 0, slashes_read = 0;
    std::string missed;
    for (const Shown& s : shown) {
      const bool ok = read_on(*reading, s);
      read += ok;
      if (s.text == "/") ++slashes, slashes_read += ok;
      if (!ok) missed += " '" + s.text + "'";
    }
    ASSERT_EQ(slashes, 30u);
    // The model still misreads a character now and then ("Involce", "tota1"), and splits a
    // long path at a segment's end.
    EXPECT_GE(read * 100, shown.size() * 90)
        << read << " of " << shown.size() << "; missed:" << missed << "\n"
        << (*reading)["text"].get<std::string>();
    EXPECT_GE(slashes_read * 100, slashes * 80)
        << slashes_read << " of " << slashes << "; missed:" << missed;
  }
}

}  // namespace
}  // namespace qel::ocr
