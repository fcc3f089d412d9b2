// The local engine: tiling and merge, word assembly, image checks, the engine slot, and reading
// rendered text with the installed models.
//
// The engine slot lives for the process; every test case runs in a process of its own (ctest),
// and the LocalEngineReading cases also all together in one process, as a running application
// reads them.
#include <gtest/gtest.h>
#include <sched.h>
#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "ocr/depthwise_conv.h"
#include "ocr/local_pipeline.h"
#include "ocr/ocr.h"
#include "ocr/test_fixtures.h"
#include "ocr/test_text_image.h"
#include "tests/support/temp_folder.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;
using qel::test::TempFolder;
using testing::DrawnWord;
using testing::TextCanvas;

using testing::file_bytes;
using testing::installed_models;
using testing::testdata;

// The local engine's reading of a picture of testdata/.
auto local_reading_of(const std::string& picture) {
  return local_ocr_image(
      Json{{"engine", "ocrs"}, {"content", base64_encode(file_bytes(testdata(picture)))}});
}

// The local engine built from the bytes of the installed model files.
Result<std::shared_ptr<const LocalEngine>> installed_engine() {
  const fs::path dir = installed_models();
  std::string det = file_bytes(dir / kDetectionModelFile),
              rec = file_bytes(dir / kRecognitionModelFile);
  std::string stage;
  return build_local_engine(std::vector<uchar>(det.begin(), det.end()),
                            std::vector<uchar>(rec.begin(), rec.end()), &stage);
}

TEST(LocalTiles, PlanTable) {
  struct Case {
    uint32_t w, h;
    std::vector<Tile> tiles;
  } cases[] = {
      {1024, 1024, {{0, 0, 1024, 1024}}},
      {1025, 10, {{0, 0, 705, 10}, {321, 0, 704, 10}}},
      {800, 3000, {{0, 0, 800, 1064}, {0, 936, 800, 1128}, {0, 1936, 800, 1064}}},
      {2100,
       1100,
       {{0, 0, 892, 614},
        {508, 0, 1084, 614},
        {1208, 0, 892, 614},
        {0, 486, 892, 614},
        {508, 486, 1084, 614},
        {1208, 486, 892, 614}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(plan_tiles(c.w, c.h), c.tiles);
  }
}

TEST(LocalTiles, FlatTilesAreToldFromTilesWithAnythingOnThem) {
  // A 1000 x 600 picture of a light ground with a smooth gradient (steps of 1), and in each case
  // one mark (x, y, w, h) of the given grey on it; the tile is the part of the picture it names.
  struct Case {
    const char* name;
    Tile tile;
    std::optional<Tile> mark;
    uint8_t grey;
    bool flat;
  } cases[] = {
      {"ground only", {0, 0, 1000, 600}, std::nullopt, 0, true},
      {"a dark word", {0, 0, 1000, 600}, Tile{300, 200, 90, 20}, 30, false},
      {"faint text, 6 greys from the ground",
       {0, 0, 1000, 600},
       Tile{300, 200, 90, 20},
       241,
       false},
      {"one dot at the tile's last pixel", {0, 0, 1000, 600}, Tile{999, 599, 1, 1}, 30, false},
      {"a mark just past the tile's right edge",
       {0, 0, 400, 600},
       Tile{400, 300, 30, 14},
       30,
       true},
      {"a mark in a tile of its own place",
       {500, 100, 500, 500},
       Tile{700, 300, 30, 14},
       30,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage img(1000, 600);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        uint8_t* p = img.row(y) + size_t(x) * 3;
        p[0] = p[1] = p[2] = uint8_t(250 - x / 100);
      }
    if (c.mark) {
      for (uint32_t y = c.mark->y; y < c.mark->y + c.mark->height; y += 2)  // text-like stripes
        for (uint32_t x = c.mark->x; x < c.mark->x + c.mark->width; ++x) {
          uint8_t* p = img.row(y) + size_t(x) * 3;
          p[0] = p[1] = p[2] = c.grey;
        }
    }
    EXPECT_EQ(flat_tile(img, c.tile), c.flat);
  }
}

OcrLine line(std::string text, std::vector<OcrBox> boxes) {
  OcrLine l{std::move(text), {}};
  for (auto& b : boxes) l.words.push_back(OcrWord{"w", b});
  return l;
}

TEST(LocalTiles, MergeKeepsTheFullerCopyAndSortsIntoReadingOrder) {
  std::vector<OcrLine> lines{
      line("late", {{10, 300, 20, 10}}),
      line("Save", {{700, 50, 40, 10}}),                        // copy from the earlier tile
      line("Save As", {{700, 50, 40, 10}, {745, 50, 20, 10}}),  // fuller copy from the next tile
      line("half", {{0, 100, 10, 10}}),
      line("half over", {{5, 100, 10, 10}}),  // exactly half of it lies on "half"
      line("empty", {}),
      line("Open", {{100, 50, 40, 10}}),
  };
  auto merged = merge_tile_lines(lines);
  std::vector<std::string> texts;
  for (const auto& l : merged) texts.push_back(l.text);
  // "Save" dropped (covered by the fuller copy); "half over" dropped since exactly half of its
  // area is covered; the wordless line goes last.
  EXPECT_EQ(texts, (std::vector<std::string>{"Open", "Save As", "half", "late", "empty"}));

  // A line with one uncovered word stays whole.
  auto kept =
      merge_tile_lines({line("a b", {{0, 0, 10, 10}, {20, 0, 10, 10}}), line("x", {{0, 0, 10, 10}}),
                        line("b c", {{20, 0, 10, 10}, {40, 0, 10, 10}})});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].words.size(), 2u);
}

std::vector<RecognizedChar> chars(const std::u32string& s, int32_t step = 10) {
  std::vector<RecognizedChar> out;
  int32_t x = 0;
  for (char32_t c : s) {
    out.push_back(RecognizedChar{c, x, 20, x + step - 2, 34});
    x += step;
  }
  return out;
}

// A word holds what lies between its first and last letter or number, its line every character
// read (a search for "$1,299.00" or "(42)." finds the word by its line); O and 0 as the word
// around them says; ASCII signs where the model read fullwidth ones in Latin text; capitals read
// small in a word of capitals.
TEST(LocalWordAssembly, WordsTrimmedLinesAsReadAndBoxes) {
  struct Case {
    std::u32string recognised;
    std::string line_text;
    std::vector<std::string> words;
  } cases[] = {
      {U"(42).", "(42).", {"42"}},
      {U"e-mail,", "e-mail,", {"e-mail"}},
      {U"--", "--", {"--"}},
      {U"Total:  12", "Total:  12", {"Total", "12"}},
      {U" Über\u00b2 ", " Über\u00b2 ", {"Über\u00b2"}},
      {U"$1,299.00 /dev/sdb1 -4.2", "$1,299.00 /dev/sdb1 -4.2", {"1,299.00", "dev/sdb1", "4.2"}},
      {U"BUILD-0K-42 is 0K", "BUILD-OK-42 is OK", {"BUILD-OK-42", "is", "OK"}},
      {U"1O5 10O O2 DB0 0xff nvme0n1 R2D2 000",
       "105 10O O2 DB0 0xff nvme0n1 R2D2 000",
       {"105", "10O", "O2", "DB0", "0xff", "nvme0n1", "R2D2", "000"}},
      // Numbers with a point or separator hold zeros; a zero between small letters is an o.
      {U"$1,299.0O $1,299.oo 4.5% -0.5 c0sts d0ne. eth0 sda0 v2.0 iOS 0.Ok",
       "$1,299.00 $1,299.00 4.5% -0.5 costs done. eth0 sda0 v2.0 iOS 0.Ok",
       {"1,299.00", "1,299.00", "4.5", "0.5", "costs", "done", "eth0", "sda0", "v2.0", "iOS",
        "0.Ok"}},
      // Fullwidth signs in Latin text are ASCII ones; beside Chinese they stay.
      {U"call(a\uFF0C b\uFF09\uFF1B x\uFF1A1\u3002", "call(a, b); x:1.", {"call(a", "b", "x:1"}},
      {U"\u6587\u4EF6\uFF08\u65B0\uFF09",
       "\u6587\u4EF6\uFF08\u65B0\uFF09",
       {"\u6587\u4EF6\uFF08\u65B0"}},
      // Straight quotes in a line that shows a curly one are curly, opening or closing by their
      // place; a line without one keeps its straight quotes.
      {U"the board\u2019s \"final\" review",
       "the board\u2019s \u201Cfinal\u201D review",
       {"the", "board\u2019s", "final", "review"}},
      {U"at \u201Cnine\" and ('last') it's",
       "at \u201Cnine\u201D and (\u2018last\u2019) it\u2019s",
       {"at", "nine", "and", "last", "it\u2019s"}},
      {U"print(\"done\", end='') it's",
       "print(\"done\", end='') it's",
       {"print(\"done", "end", "it's"}},
      // Capitals read small among capitals; words of small letters, mixed words and words with
      // other small letters stay.
      {U"DoNE CsV APl. Ox iOS PhD McDonald Mix",
       "DONE CSV API. Ox iOS PhD McDonald Mix",
       {"DONE", "CSV", "API", "Ox", "iOS", "PhD", "McDonald", "Mix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_text);
    auto l = assemble_line(chars(c.recognised), 0, 0);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->text, c.line_text);
    std::vector<std::string> words;
    for (const auto& w : l->words) words.push_back(w.text);
    EXPECT_EQ(words, c.words);
  }
  EXPECT_FALSE(assemble_line(chars(U"   "), 0, 0).has_value());
  EXPECT_FALSE(assemble_line(chars(U"\u3000\u00a0"), 0, 0).has_value());

  auto one = assemble_line({RecognizedChar{U'x', 10, 20, 18, 34}}, 300, 200);
  ASSERT_TRUE(one.has_value());
  const OcrBox& b = one->words.at(0).rect;
  EXPECT_EQ(b.x, 310);
  EXPECT_EQ(b.y, 220);
  EXPECT_EQ(b.width, 8);
  EXPECT_EQ(b.height, 14);
  // The box is that of all the word's characters.
  auto punct = assemble_line(chars(U"(ab)"), 0, 0);
  EXPECT_EQ(punct->words.at(0).rect.width, 38);
}

TEST(LocalRun, ImageViewChecksInOrder) {
  LocalEngine none;
  std::vector<uint8_t> px(400);
  struct Case {
    uint32_t w, h;
    size_t len;
    const char* error;
  } cases[] = {
      {0, 10, 30, "bad_image: channel count is not 1, 3 or 4"},
      {10, 0, 0, "bad_image: channel count is not 1, 3 or 4"},
      {10, 10, 301, "bad_image: data length is not a multiple of `width * height`"},
      {10, 10, 200, "bad_image: channel count is not 1, 3 or 4"},
      {10, 10, 500, "bad_image: channel count is not 1, 3 or 4"},
  };
  px.resize(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.len));
    auto r = run_local_ocr(none, px.data(), c.len, c.w, c.h, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(OnnxMetadata, ReadsTheInstalledRecognitionModel) {
  std::string bytes = file_bytes(installed_models() / kRecognitionModelFile);
  auto meta = onnx_metadata(std::vector<uchar>(bytes.begin(), bytes.end()));
  std::map<std::string, std::string> m(meta.begin(), meta.end());
  EXPECT_EQ(m["qelvane.input_width"], "640");
  EXPECT_GT(std::count(m["qelvane.dictionary"].begin(), m["qelvane.dictionary"].end(), '\n'), 6000);
  EXPECT_TRUE(onnx_metadata(std::vector<uchar>{0xff, 0xff}).empty());
}

TEST(LocalSlot, MissingModelsThenInstalledWithoutRestart) {
  TempFolder missing_folder("qel-ocr-local-missing");
  fs::path dir = missing_folder.path();
  setenv("QELVANE_OCR_MODELS", dir.c_str(), 1);
  TextCanvas c(300, 60, 0xffffff);
  c.draw_text(10, 15, "Install", 18, 0x000000);
  Json params{{"engine", "ocrs"}, {"content", base64_encode(c.png())}};
  const std::string missing =
      "ocr_models_missing: expected " + (dir / kDetectionModelFile).string() +
      " and text-recognition.onnx — install them once with scripts/ocr-models"
      " (or call ocr_install_models), or set QELVANE_OCR_MODELS to their folder";
  auto r = local_ocr_image(params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), missing);
  // Only the recognition model present: the same text, naming the detection path. The model
  // check comes before the image is read.
  fs::copy_file(installed_models() / kRecognitionModelFile, dir / kRecognitionModelFile);
  r = local_ocr_image(Json{{"engine", "ocrs"}, {"content", "%%"}});
  EXPECT_EQ(r.error(), missing);

  auto installed = install_models(
      Json{{"detection", base64_encode(file_bytes(installed_models() / kDetectionModelFile))},
           {"recognition", base64_encode(file_bytes(installed_models() / kRecognitionModelFile))}});
  ASSERT_TRUE(installed.ok()) << installed.error();
  r = local_ocr_image(params);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(found_on(*r, c.words().at(0))) << r->dump();
}

TEST(LocalSlot, FailedLoadStaysForTheProcess) {
  TempFolder damaged_folder("qel-ocr-local-damaged");
  fs::path dir = damaged_folder.path();
  setenv("QELVANE_OCR_MODELS", dir.c_str(), 1);
  std::ofstream(dir / kDetectionModelFile) << "not a model";
  fs::copy_file(installed_models() / kRecognitionModelFile, dir / kRecognitionModelFile);
  auto r = local_ocr_image(Json{{"engine", "ocrs"}});
  ASSERT_FALSE(r.ok());
  const std::string first = r.error();
  EXPECT_EQ(first.rfind("ocr_failed: load detection model: ", 0), 0u) << first;
  fs::copy_file(installed_models() / kDetectionModelFile, dir / kDetectionModelFile,
                fs::copy_options::overwrite_existing);
  r = local_ocr_image(Json{{"engine", "ocrs"}});
  EXPECT_EQ(r.error(), first);
}

TEST(LocalSlot, AFolderUnderTheModelNameCountsAsPresent) {
  TempFolder named_folder("qel-ocr-local-folder");
  fs::path dir = named_folder.path();
  setenv("QELVANE_OCR_MODELS", dir.c_str(), 1);
  fs::create_directories(dir / kDetectionModelFile);
  fs::copy_file(installed_models() / kRecognitionModelFile, dir / kRecognitionModelFile);
  auto r = local_ocr_image(Json{{"engine", "ocrs"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ocr_failed: load detection model: Is a directory (os error 21)");
}

// Loading the models (their files, parsed graphs and first nets) is the largest holding of the
// first local reading before its detection: the system engine's idle engines make room for it and
// are built again by the reading's end, and a reading with the models loaded leaves them alone.
TEST(LocalSlot, TheModelsLoadInTheRoomOfTheIdleSystemEngines) {
  TempFolder room_folder("qel-ocr-local-room");
  fs::path dir = room_folder.path();
  setenv("QELVANE_OCR_MODELS", dir.c_str(), 1);
  fs::copy_file(installed_models() / kDetectionModelFile, dir / kDetectionModelFile);
  fs::copy_file(installed_models() / kRecognitionModelFile, dir / kRecognitionModelFile);
  TextCanvas form(700, 200, 0xf3f3f3);
  form.draw_text(30, 30, "Display name", 16, 0x202020);
  form.draw_text(30, 110, "Change password", 16, 0x202020, true);
  auto system = system_ocr(Json{{"language", "en-US"}}, form.image());
  ASSERT_TRUE(system.ok()) << system.error();
  const size_t idle = system_engines_idle();
  ASSERT_GE(idle, 1u);

  TextCanvas crop(240, 48, 0xffffff);
  crop.draw_text(12, 12, "Settings", 16, 0x101010);
  struct Step {
    const char* name;
    size_t built_again;
  } steps[] = {{"the first local reading, which loads the models", idle},
               {"a second one", 0},
               {"a third one", 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t built_before = system_engines_built();
    auto r = local_ocr_image(Json{{"engine", "ocrs"}, {"content", base64_encode(crop.png())}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(found_on(*r, crop.words().at(0))) << r->dump();
    EXPECT_EQ(system_engines_idle(), idle);
    EXPECT_EQ(system_engines_built() - built_before, s.built_again);
  }
}

// Real crops of openbox title bars in three themes, titles with " - " between their parts drawn
// small with a shadow on a shaded bar, where no column between two letters is empty: the blanks
// beside the dash stand as the model saw them.
TEST(LocalEngineReading, TitleBarsKeepTheBlanksBesideADash) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  struct Case {
    const char* picture;
    const char* title;
  } cases[] = {
      {"openbox-clearlooks-title-dash.png", "Sign in - Lumen Freight Portal"},
      {"openbox-onyx-title-dash.png", "Invoice 2041 - Accounts (draft)"},
      {"openbox-mikachu-title-dash.png", "notes.txt - Editor"},
      // Inactive bars, the title alone on its line: no blank between its letters tells the line's
      // spacing, and no column between two of them is empty.
      {"openbox-clearlooks-inactive-title-dash.png", "notes.txt - Editor"},
      {"openbox-onyx-inactive-title-dash.png", "notes.txt - Editor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    auto r = local_reading_of(c.picture);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE((*r)["text"].get<std::string>().find(c.title), std::string::npos)
        << (*r)["text"].get<std::string>();
    EXPECT_EQ(match_ocr_text(*r, c.title, true, 0, 0).size(), 1u);
  }
}

// Crops of a page rendered by Chromium, light and dark: 18 px serif body text, whose blanks leave
// few empty columns, 12 px grey text and 10 px grey footnotes. Each line is longer than one
// recognition strip, so it is read in pieces, and the blank at a cut and those the model missed
// are told by the line's own spacing ("parcelsahead", "May,pending" before); straight quotes read
// in a line set with curly ones are curly.
TEST(LocalEngineReading, BlanksOfSerifBodyTextAndSmallGreyText) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  const std::vector<std::string> shown = {
      "Our vans carry passengers and parcels ahead of schedule between Oslo and Bergen.",
      "The office of Logistics opens at \u201Cnine\u201D and closes when the",
      "Last synced 4 minutes ago by Halvorsen & Co",
      "see Pull requests (42).",
      "Reply by e-mail, or call the desk; TODO 4 items remain.",
      "Prices are estimates taken between March and May, pending approval of the",
  };
  for (const char* picture :
       {"page-serif-and-small-grey-text-light.png", "page-serif-and-small-grey-text-dark.png"}) {
    SCOPED_TRACE(picture);
    auto r = local_reading_of(picture);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string text = (*r)["text"].get<std::string>();
    for (const std::string& line : shown) {
      SCOPED_TRACE(line);
      EXPECT_NE(text.find(line), std::string::npos) << text;
      std::istringstream words(line);
      for (std::string w; words >> w;) EXPECT_FALSE(match_ocr_text(*r, w, true, 0, 0).empty()) << w;
    }
  }
}

// Crops of a page rendered by Chromium, light and dark: grey small print of 10 to 13 px in three
// fonts whose short words ("&", "at", "to", "in", "45") stand between other words. Their smoothed
// glyphs, closed up, are shapes shaded as a window's icon is; between words of their line they are
// words, and each is read where it stands.
TEST(LocalEngineReading, ShortWordsOfSmallPrintBetweenOtherWords) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  const std::vector<std::string> shown = {
      "Crates wait at the pier to be weighed in the yard by noon.",
      "Forms go to Ibsen & Moe at 16 Quay Road in a sealed box.",
      "Pallets of tea sit at gate 7 in row 12 up to a week.",
      "Audited by Brandt & Olsen in June, due in 45 days as agreed.",
      "Tickets go to the desk at 9 or to Lund & Co by mail.",
      "Keys are left at the lodge in a tin by Voss & Ruud.",
      "Bring it to us at 8 on a cart if it is in use.",
  };
  for (const char* picture :
       {"page-short-words-in-small-print-light.png", "page-short-words-in-small-print-dark.png"}) {
    SCOPED_TRACE(picture);
    auto r = local_reading_of(picture);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string text = (*r)["text"].get<std::string>();
    std::string lost;
    for (const std::string& line : shown) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
      // Each short word with the words beside it, as a search for the three finds them.
      std::vector<std::string> words;
      std::istringstream in(line);
      for (std::string w; in >> w;) words.push_back(w);
      for (size_t k = 1; k + 1 < words.size(); ++k) {
        if (words[k].size() > 2) continue;
        const std::string phrase = words[k - 1] + " " + words[k] + " " + words[k + 1];
        if (match_ocr_text(*r, phrase, true, 0, 0).size() != 1) lost += " '" + phrase + "'";
      }
    }
    EXPECT_EQ(lost, "");
  }
}

// Crops of a page rendered by Chromium, light and dark: table cells of 12 and 13 px in three fonts
// whose last word is a short one of Latin letters ("MB", "on", "is", "in", "up", "NO"). At a line's
// end a shape shaded as an icon may be a window's buttons, but the recogniser reads an icon drawn
// in greys as an ideograph or a sign: these are words.
TEST(LocalEngineReading, ShortLatinWordsEndingTheirLines) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  const std::vector<std::string> shown = {"7.4 MB",  "Sync is on",  "Keep as is",
                                          "12.5 KB", "Leave it in", "Log me in",
                                          "0.6 GB",  "Turn it up",  "Set to NO"};
  for (const char* picture :
       {"page-short-words-ending-cells-light.png", "page-short-words-ending-cells-dark.png"}) {
    SCOPED_TRACE(picture);
    auto r = local_reading_of(picture);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string lost;
    for (const std::string& cell : shown)
      if (match_ocr_text(*r, cell, true, 0, 0).size() != 1) lost += " '" + cell + "'";
    EXPECT_EQ(lost, "") << (*r)["text"];
  }
}

// Crops of a page rendered by Chromium, light and dark: breadcrumbs of 12 to 14 px in three fonts,
// each slash set off by a blank on both sides. The model is sure of one blank beside a slash and
// only half believes the other, or half believes both; the ink on the slash's two sides is alike.
TEST(LocalEngineReading, BreadcrumbsKeepTheBlanksOnBothSidesOfTheirSlashes) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  const std::vector<std::string> shown = {
      "Library / Shelves / Maps",   "Accounts / Payroll / March", "Projects / Harbour / Drawings",
      "Settings / Network / Proxy", "Archive / Letters / Tromso", "Fleet / Vans / Service log",
  };
  for (const char* picture : {"page-breadcrumbs-light.png", "page-breadcrumbs-dark.png"}) {
    SCOPED_TRACE(picture);
    auto r = local_reading_of(picture);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> lines;
    for (const auto& line : (*r)["lines"]) lines.push_back(line["text"].get<std::string>());
    for (const std::string& line : shown) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << (*r)["text"];
      EXPECT_EQ(match_ocr_text(*r, line, true, 0, 0).size(), 1u) << line;
    }
  }
}

// Crops of xmessage on a private display: its buttons are rounded boxes round their labels, drawn
// side by side, the sides of two touching where they meet. The recogniser reads a box's sides as
// brackets ("Quit)Save)Load)Ignore)"); each label is a word of its own, and the brackets of the
// message's own text stay.
TEST(LocalEngineReading, ButtonsDrawnRoundTheirLabelsAreNoBrackets) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  struct Case {
    const char* picture;
    std::vector<std::string> buttons;
    const char* bracketed;  // text of the message that holds brackets, or ""
  } cases[] = {
      {"xmessage-four-buttons.png", {"Quit", "Save", "Load", "Ignore"}, ""},
      {"xmessage-two-buttons-and-brackets.png", {"Reply", "Later"}, "(42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    auto r = local_reading_of(c.picture);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string row;
    for (const std::string& b : c.buttons) row += (row.empty() ? "" : " ") + b;
    // The buttons' line, and its words one for each label.
    const Json* buttons = nullptr;
    for (const auto& line : (*r)["lines"])
      if (line["text"] == row) buttons = &line;
    ASSERT_NE(buttons, nullptr) << row << "\n" << (*r)["text"];
    ASSERT_EQ((*buttons)["words"].size(), c.buttons.size());
    for (size_t k = 0; k < c.buttons.size(); ++k)
      EXPECT_EQ((*buttons)["words"][k]["text"], c.buttons[k]);
    EXPECT_EQ(match_ocr_text(*r, c.buttons.back(), true, 0, 0).size(), 1u);
    if (*c.bracketed) {
      EXPECT_NE((*r)["text"].get<std::string>().find(c.bracketed), std::string::npos)
          << (*r)["text"];
    }
  }
}

TEST(LocalEngineReading, UiTextBothPolaritiesAndBlankImages) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  TextCanvas c(720, 240, 0xf3f3f3);
  c.draw_text(20, 16, "Save changes before closing", 16, 0x202020);
  c.draw_text(20, 50, "Recent files", 12, 0x333333);
  c.fill_rect(0, 100, 720, 140, 0x262a30);
  c.draw_text(24, 120, "Cancel", 14, 0xe8e8e8);
  c.fill_rect(300, 150, 150, 40, 0x3d7be0);
  c.draw_text(318, 160, "Download", 18, 0xffffff, true);
  c.draw_text(24, 205, "Total: 12 items (e-mail).", 13, 0xd0d0d0);
  auto r = local_ocr_image(
      Json{{"engine", "ocrs"}, {"language", "xx"}, {"content", base64_encode(c.png())}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Each word as drawn, its signs and stops included.
  for (const auto& w : c.words()) EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
  // Whole pixel values, as floats.
  const Json& rect = (*r)["lines"][0]["words"][0]["rect"];
  EXPECT_TRUE(rect["x"].is_number_float());
  EXPECT_EQ(rect["x"].get<double>(), std::floor(rect["x"].get<double>()));

  TextCanvas blank(200, 100, 0x808080);
  auto none = local_ocr_image(Json{{"engine", "ocrs"}, {"content", base64_encode(blank.png())}});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, (Json{{"lines", Json::array()}, {"text", ""}}));

  auto bad = local_ocr_image(
      Json{{"engine", "ocrs"}, {"content", base64_encode(std::string_view("GIF89a"))}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("bad_image: cannot decode: ", 0), 0u) << bad.error();
}

TEST(LocalEngineReading, TiledImageAnswersOverlapWordsOnce) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  // 1500 px wide: two columns overlapping in 558..942; "Overlap" lies inside both tiles.
  TextCanvas c(1500, 200, 0xffffff);
  c.draw_text(40, 40, "Left side", 16, 0x000000);
  c.draw_text(700, 80, "Overlap", 16, 0x000000);
  c.draw_text(1300, 120, "Right", 16, 0x000000);
  auto r = local_ocr_image(Json{{"engine", "ocrs"}, {"content", base64_encode(c.png())}});
  ASSERT_TRUE(r.ok()) << r.error();
  int overlaps = 0;
  for (const auto& l : (*r)["lines"])
    for (const auto& w : l["words"]) overlaps += w["text"] == "Overlap";
  EXPECT_EQ(overlaps, 1) << r->dump();
  for (const auto& w : c.words()) EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
  // Reading order after the merge: top line first, then by x.
  EXPECT_EQ((*r)["text"], "Left side\nOverlap\nRight");
}

// Lines the caller refuses are not read; those it accepts are read as the whole picture's
// reading shows them, and a reading of part of the lines is not kept for the whole picture.
TEST(LocalEngineReading, OnlyTheLinesACallerWantsAreRead) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  TextCanvas c(900, 260, 0xffffff);
  c.draw_text(30, 20, "Account settings", 18, 0x202020, true);
  c.draw_text(30, 80, "Phone number", 14, 0x303030);
  c.draw_text(520, 80, "Lisbon office", 14, 0x303030);
  c.fill_rect(20, 140, 300, 40, 0x2563eb);
  c.draw_text(40, 150, "Save changes", 15, 0xffffff);
  c.draw_text(30, 215, "Payment failed, please retry", 13, 0x404040);
  const std::vector<DrawnWord> drawn = c.words();
  forget_local_ocr_readings();
  auto whole = local_ocr_pixels(c.image());
  ASSERT_TRUE(whole.ok()) << whole.error();
  for (const auto& w : drawn) ASSERT_TRUE(found_on(*whole, w)) << w.text << "\n" << whole->dump();
  struct Case {
    const char* name;
    LineFilter wanted;
    std::vector<std::string> read, unread;
  } cases[] = {
      {"every line",
       [](const OcrBox&) { return true; },
       {"Account", "settings", "Phone", "Lisbon", "Save", "changes", "Payment", "retry"},
       {}},
      {"no line",
       [](const OcrBox&) { return false; },
       {},
       {"Account", "Phone", "Lisbon", "Save", "Payment"}},
      {"the left half",
       [](const OcrBox& l) { return l.x + l.width <= 450; },
       {"Account", "Phone", "Save", "Payment"},
       {"Lisbon", "office"}},
      {"lines that reach below y 130",
       [](const OcrBox& l) { return l.y + l.height > 130; },
       {"Save", "changes", "Payment", "failed"},
       {"Account", "Phone", "Lisbon"}},
      {"the one row at y 80",
       [](const OcrBox& l) { return l.y < 80 + 14 && l.y + l.height > 80; },
       {"Phone", "number", "Lisbon", "office"},
       {"Account", "Save", "Payment"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<OcrBox> asked;
    auto r = local_ocr_pixels(c.image(), std::nullopt, [&](const OcrBox& l) {
      asked.push_back(l);
      return k.wanted(l);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GE(asked.size(), 5u);  // every line found is put to the caller
    std::string text = (*r)["text"].get<std::string>();
    for (const auto& w : k.read) {
      auto d = std::find_if(drawn.begin(), drawn.end(),
                            [&](const DrawnWord& x) { return x.text.rfind(w, 0) == 0; });
      ASSERT_NE(d, drawn.end()) << w;
      EXPECT_TRUE(found_on(*r, *d)) << w << "\n" << r->dump();
    }
    for (const auto& w : k.unread)
      EXPECT_EQ(text.find(w), std::string::npos) << w << "\n" << r->dump();
    // Every line answered is one the caller accepted.
    for (const auto& line : (*r)["lines"])
      for (const auto& w : line["words"]) {
        const OcrBox b{w["rect"]["x"].get<double>(), w["rect"]["y"].get<double>(),
                       w["rect"]["width"].get<double>(), w["rect"]["height"].get<double>()};
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const OcrBox& l) {
          return k.wanted(l) && b.x >= l.x - 0.5 && b.y >= l.y - 0.5 &&
                 b.x + b.width <= l.x + l.width + 0.5 && b.y + b.height <= l.y + l.height + 0.5;
        })) << w.dump();
      }
    // The picture read whole after a part of it: every word, not the part kept.
    auto again = local_ocr_pixels(c.image());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *whole);
  }
}

// One engine reads images of changing sizes one after the other, as wait_for_text's readings,
// its near-miss crops and a script's own ocr_image calls do in a running application.
TEST(LocalEngineReading, SeveralImageSizesInBothOrdersInOneProcess) {
  setenv("QELVANE_OCR_MODELS", installed_models().c_str(), 1);
  struct Size {
    uint32_t w, h;
    const char* text;
  };
  const std::vector<Size> sizes{{600, 160, "Alpha bravo"},  {800, 300, "Charlie delta"},
                                {600, 160, "Echo foxtrot"}, {1500, 200, "Golf hotel"},
                                {240, 60, "India"},         {600, 160, "Juliet kilo"}};
  auto read_all_sizes = [&](const std::vector<Size>& order) {
    for (const Size& s : order) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + s.text);
      TextCanvas c(s.w, s.h, 0xffffff);
      c.draw_text(20, int(s.h) / 2 - 12, s.text, 20, 0x000000);
      auto r = local_ocr_image(Json{{"engine", "ocrs"}, {"content", base64_encode(c.png())}});
      ASSERT_TRUE(r.ok()) << r.error();
      for (const auto& w : c.words()) EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
    }
  };
  read_all_sizes(sizes);
  read_all_sizes(std::vector<Size>(sizes.rbegin(), sizes.rend()));
}

TEST(LocalNetPool, ANetKeepsItsShapeAndFewShapesStayIdle) {
  std::string bytes = file_bytes(installed_models() / kDetectionModelFile);
  NetPool pool(std::vector<uchar>(bytes.begin(), bytes.end()), 2);
  pool.prime();
  const cv::dnn::MatShape a{1, 3, 32, 64}, b{1, 3, 64, 64}, c{1, 3, 96, 64};
  cv::dnn::Net* first = nullptr;
  {
    auto lease = pool.borrow(a);
    first = &lease->net();
    // Two leases of one shape at once get two nets.
    auto second = pool.borrow(a);
    EXPECT_NE(&second->net(), first);
  }
  EXPECT_EQ(pool.idle_count(), 2u);
  { auto lease = pool.borrow(b); }  // no idle net of this shape and none fresh: a new one
  EXPECT_EQ(pool.idle_count(), 3u);
  { auto lease = pool.borrow(c); }  // a third shape: the least recently used one (a) goes
  EXPECT_EQ(pool.idle_count(), 2u);
}

// Idle nets hold buffers for their whole input: beyond the budget the least recently used shapes
// go, and the net returned last stays even when it alone is over it.
TEST(LocalNetPool, IdleNetsStayWithinTheirBudget) {
  std::string bytes = file_bytes(installed_models() / kDetectionModelFile);
  const size_t small = 3 * 32 * 32;
  NetPool pool(std::vector<uchar>(bytes.begin(), bytes.end()), 6, 4, 4 * small);
  pool.prime();
  struct Step {
    cv::dnn::MatShape shape;
    int at_once;  // leases of this shape held together
    size_t idle_after;
  } steps[] = {
      {{1, 3, 32, 32}, 1, 1},
      {{1, 3, 32, 32}, 3, 3},  // three of one shape: 3 x small
      {{1, 3, 64, 32}, 1, 1},  // 2 x small more would pass it: the older shape goes before the new
                               // net is built
      {{1, 3, 128, 128}, 1, 1},  // 16 x small alone: kept, everything else goes
      {{1, 3, 32, 32}, 1, 1},    // small again: the big one goes
      {{1, 3, 40, 32}, 1, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.shape[2]) + "x" + std::to_string(s.shape[3]) + " x" +
                 std::to_string(s.at_once));
    {
      std::vector<std::unique_ptr<NetPool::Lease>> held;
      for (int i = 0; i < s.at_once; ++i) held.push_back(pool.borrow(s.shape));
    }
    EXPECT_EQ(pool.idle_count(), s.idle_after);
  }
}

// Idle nets above a size go (their layer outputs with them); smaller ones and nets that never ran
// stay, and a shape whose nets went gets a working net again.
TEST(LocalNetPool, DroppingIdleNetsAboveASize) {
  std::string bytes = file_bytes(installed_models() / kDetectionModelFile);
  const cv::dnn::MatShape small{1, 3, 32, 32}, medium{1, 3, 64, 64}, large{1, 3, 128, 128};
  struct Case {
    const char* name;
    size_t above;
    size_t idle_after;  // of 2 small, 1 medium, 2 large run, and 1 never run
  } cases[] = {
      {"nothing is that large", SIZE_MAX, 6},
      {"above the medium one", size_t(cv::dnn::total(medium)), 4},
      {"above the small ones", size_t(cv::dnn::total(small)), 3},
      {"every net that ran", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetPool pool(std::vector<uchar>(bytes.begin(), bytes.end()), 6, 2);
    for (const auto& [shape, at_once] :
         {std::pair{small, 2}, std::pair{medium, 1}, std::pair{large, 2}}) {
      std::vector<std::unique_ptr<NetPool::Lease>> held;
      for (int i = 0; i < at_once; ++i) held.push_back(pool.borrow(shape));
    }
    pool.prime();
    ASSERT_EQ(pool.idle_count(), 6u);
    pool.drop_idle_above(c.above);
    EXPECT_EQ(pool.idle_count(), c.idle_after);
    auto lease = pool.borrow(large);
    lease->net().setInput(cv::Mat(large, CV_32F, cv::Scalar(0.5)));
    cv::Mat out = lease->net().forward();
    ASSERT_EQ(out.dims, 4);
    EXPECT_EQ(out.size[2], 128);
    EXPECT_EQ(out.size[3], 128);
  }
}

// Before the largest readings every idle net goes, those that never ran too (each holds a copy of
// the weights), and the pool builds working nets again.
TEST(LocalNetPool, DroppingEveryIdleNet) {
  std::string bytes = file_bytes(installed_models() / kDetectionModelFile);
  const cv::dnn::MatShape small{1, 3, 32, 32}, large{1, 3, 128, 128};
  struct Case {
    const char* name;
    bool primed;
    std::vector<std::pair<cv::dnn::MatShape, int>> run;  // shapes run, leases held at once
  } cases[] = {
      {"only the net built at load", true, {}},
      {"nets that ran", false, {{small, 2}, {large, 1}}},
      {"both", true, {{small, 1}, {large, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetPool pool(std::vector<uchar>(bytes.begin(), bytes.end()), 6, 2);
    for (const auto& [shape, at_once] : c.run) {
      std::vector<std::unique_ptr<NetPool::Lease>> held;
      for (int i = 0; i < at_once; ++i) held.push_back(pool.borrow(shape));
    }
    if (c.primed) pool.prime();
    ASSERT_GT(pool.idle_count(), 0u);
    pool.drop_all_idle();
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_EQ(pool.idle_elements(), 0u);
    auto lease = pool.borrow(large);
    lease->net().setInput(cv::Mat(large, CV_32F, cv::Scalar(0.5)));
    cv::Mat out = lease->net().forward();
    ASSERT_EQ(out.dims, 4);
    EXPECT_EQ(out.size[2], 128);
  }
}

// A pool of a model file keeps no copy of its bytes: every net is built from the file read again
// through the descriptor opened at load. A file replaced by rename or removed (as a model install
// or a user does) still gives the loaded model's nets, answering as before; one written over in
// place is refused for new nets, while the nets built already go on; bytes that are not the
// file's are refused at load.
TEST(LocalModelSource, NetsBuiltLaterReadTheFileOpenedAtLoad) {
  const std::string det = file_bytes(installed_models() / kDetectionModelFile);
  const std::vector<uchar> bytes(det.begin(), det.end());
  const cv::dnn::MatShape first{1, 3, 64, 64}, later{1, 3, 96, 64};
  cv::Mat input(later, CV_32F);
  cv::randu(input, -1.0, 1.0);
  cv::Mat want;
  {
    use_own_depthwise_convolution();  // the layers every net of a pool runs
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes);
    net.setInput(input);
    want = net.forward().clone();
  }
  enum class Change { kNone, kRenamedOver, kRemoved, kWrittenInPlace };
  struct Case {
    const char* name;
    Change change;
    bool later_nets_build;
  } cases[] = {
      {"unchanged", Change::kNone, true},
      {"another file renamed over it", Change::kRenamedOver, true},
      {"removed", Change::kRemoved, true},
      {"written over in place", Change::kWrittenInPlace, false},
  };
  TempFolder source_folder("qel-ocr-local-source");
  const fs::path dir = source_folder.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "model.onnx";
    std::ofstream(file, std::ios::binary) << det;
    std::string why;
    auto source = ModelSource::open_file(file, bytes, &why);
    ASSERT_TRUE(source) << why;
    NetPool pool(source, 6, 2);
    pool.prime();
    auto held = pool.borrow(first);  // built before the change
    const std::string other = file_bytes(installed_models() / kRecognitionModelFile);
    if (c.change == Change::kRenamedOver) {
      std::ofstream(dir / "new.onnx", std::ios::binary) << other;
      fs::rename(dir / "new.onnx", file);
    } else if (c.change == Change::kRemoved) {
      fs::remove(file);
    } else if (c.change == Change::kWrittenInPlace) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
    }
    held->net().setInput(cv::Mat(first, CV_32F, cv::Scalar(0.25)));
    EXPECT_EQ(held->net().forward().size[2], 64);
    if (c.later_nets_build) {
      auto lease = pool.borrow(later);
      lease->net().setInput(input);
      cv::Mat got = lease->net().forward();
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
    } else {
      try {
        pool.borrow(later);
        ADD_FAILURE() << "a net was built from a file changed in place";
      } catch (const cv::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("was changed in place since it was loaded"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // Bytes that are not what the file holds, and a file that is not there.
  std::ofstream(dir / "model.onnx", std::ios::binary) << det;
  std::vector<uchar> shorter(bytes.begin(), bytes.end() - 1), altered = bytes;
  altered[altered.size() / 2] ^= 1;
  std::string why;
  EXPECT_FALSE(ModelSource::open_file(dir / "model.onnx", shorter, &why));
  EXPECT_EQ(why, "the file changed while it was read");
  EXPECT_FALSE(ModelSource::open_file(dir / "model.onnx", altered, &why));
  EXPECT_FALSE(ModelSource::open_file(dir / "missing.onnx", bytes, &why));
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// A reading of a whole window or display does not keep its detection net (its layer outputs are
// the largest buffers of a reading) beside the recognition: after the recognition no large
// detection net is idle, while a word crop's small one stays for the next crop. The recognition
// nets are built again after a large detection let them go, and every reading reads its words.
TEST(LocalEngineReading, LargeReadingsHoldOneStagesNetsAtATime) {
  auto built = installed_engine();
  ASSERT_TRUE(built.ok()) << built.error();
  const LocalEngine& engine = **built;

  TextCanvas window(1280, 720, 0xf3f3f3);
  window.draw_text(40, 30, "Save changes before closing", 16, 0x202020);
  window.fill_rect(0, 400, 1280, 320, 0x262a30);
  window.draw_text(60, 450, "Recent files", 14, 0xe8e8e8);
  window.draw_text(700, 600, "Download", 18, 0xffffff, true);
  TextCanvas crop(240, 48, 0xffffff);
  crop.draw_text(12, 12, "Settings", 16, 0x101010);
  TextCanvas panel(900, 500, 0x202124);
  panel.draw_text(30, 40, "Running tasks", 15, 0xdddddd);
  panel.draw_text(30, 300, "Cancel", 13, 0xdddddd);

  struct Step {
    const char* name;
    const TextCanvas& image;
    size_t detection_idle, recognition_idle;
  } steps[] = {
      {"a window", window, 0, 1},         {"a word crop after it", crop, 1, 1},
      {"the window again", window, 0, 1}, {"a panel", panel, 0, 1},
      {"the crop again", crop, 1, 1},     {"the crop once more", crop, 1, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const RgbImage& img = s.image.image();
    auto lines =
        run_local_ocr(engine, img.pixels.data(), img.pixels.size(), img.width, img.height, 0, 0);
    ASSERT_TRUE(lines.ok()) << lines.error();
    Json result = ocr_result_json(*lines);
    for (const auto& w : s.image.words())
      EXPECT_TRUE(found_on(result, w)) << w.text << "\n" << result.dump();
    EXPECT_EQ(engine.detection->idle_count(), s.detection_idle);
    EXPECT_GE(engine.recognition->idle_count(), s.recognition_idle);
  }
}

// A text wait reads its changed regions packed into sheets 1024 px wide of several heights, poll
// after poll. The detection nets of those readings do not pile up between readings: after each
// one, the idle detection nets hold at most the kept budget of inputs whatever the heights read
// before, the recognition nets are no more than the strips read at once, and every sheet reads its
// words (light and dark themes, several sizes, bold and regular).
TEST(LocalEngineReading, SheetsOfSeveralHeightsLeaveNoLargeNetsIdle) {
  auto built = installed_engine();
  ASSERT_TRUE(built.ok()) << built.error();
  const LocalEngine& engine = **built;

  struct Sheet {
    uint32_t height;
    uint32_t background, ink;
    int size;
    bool bold;
    const char* first;
    const char* second;
  };
  const std::vector<Sheet> sheets{
      {384, 0xffffff, 0x202020, 16, false, "Open recent", "Preferences"},
      {128, 0x1e1e1e, 0xd4d4d4, 14, false, "Terminal", "Search"},
      {512, 0xf3f3f3, 0x101010, 20, true, "Download", "Cancel"},
      {256, 0x202124, 0xe8eaed, 13, false, "Settings", "History"},
      {640, 0xfafafa, 0x333333, 18, false, "Properties", "Refresh"},
  };
  auto read_sheets = [&](const std::vector<Sheet>& order) {
    for (const Sheet& s : order) {
      SCOPED_TRACE("1024x" + std::to_string(s.height) + " " + s.first);
      TextCanvas c(1024, s.height, s.background);
      c.draw_text(40, 30, s.first, s.size, s.ink, s.bold);
      c.draw_text(520, int(s.height) - 60, s.second, s.size, s.ink, s.bold);
      const RgbImage& img = c.image();
      auto lines =
          run_local_ocr(engine, img.pixels.data(), img.pixels.size(), img.width, img.height, 0, 0);
      ASSERT_TRUE(lines.ok()) << lines.error();
      Json result = ocr_result_json(*lines);
      for (const auto& w : c.words())
        EXPECT_TRUE(found_on(result, w)) << w.text << "\n" << result.dump();
      EXPECT_LE(engine.detection->idle_elements(), kDetectionKeptElements);
      EXPECT_LE(engine.detection->idle_count(), 1u);
      EXPECT_LE(engine.recognition->idle_count(), 2u);
    }
  };
  read_sheets(sheets);
  read_sheets(std::vector<Sheet>(sheets.rbegin(), sheets.rend()));
}

// The system engine's idle engines give their memory to a large detection of the local engine and
// are built again while its recognition runs: after a large reading as many are idle as before,
// each of them built again, while a word crop's small detection leaves them be; and the system
// engine reads the same words off the same pictures before, while and after they are built again
// (a light form and a dark panel, several sizes, bold and regular).
TEST(LocalEngineReading, LargeDetectionsLendTheSystemEnginesTheirMemory) {
  auto built = installed_engine();
  ASSERT_TRUE(built.ok()) << built.error();
  const LocalEngine& engine = **built;

  TextCanvas form(900, 420, 0xf3f3f3);
  const char* rows[] = {"Account settings", "Display name",  "Email address",
                        "Change password",  "Notifications", "Delete account"};
  for (int i = 0; i < 6; ++i) form.draw_text(30, 20 + i * 64, rows[i], 13 + i, 0x202020, i == 3);
  TextCanvas panel(700, 360, 0x1e1e1e);
  const char* items[] = {"Running tasks", "Build finished", "Tests passed", "Deploy queued",
                         "Logs"};
  for (int i = 0; i < 5; ++i)
    panel.draw_text(24, 18 + i * 66, items[i], 14 + 2 * i, 0xd4d4d4, i == 1);
  const TextCanvas* pictures[] = {&form, &panel};
  auto read_system = [](const TextCanvas& c) {
    forget_system_ocr_readings();
    auto r = system_ocr(Json{{"language", "en-US"}}, c.image());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  };
  std::vector<Json> before;
  for (const TextCanvas* p : pictures) {
    before.push_back(read_system(*p));
    for (const auto& w : p->words())
      EXPECT_TRUE(found_on(before.back(), w)) << w.text << "\n" << before.back().dump();
  }
  await_system_engines();  // the engines a first reading sets up for the readings after it
  const size_t idle = system_engines_idle();
  ASSERT_GE(idle, 1u);

  TextCanvas window(1280, 720, 0xfafafa);
  window.draw_text(40, 30, "Save changes before closing", 16, 0x202020);
  window.fill_rect(0, 400, 1280, 320, 0x262a30);
  window.draw_text(60, 450, "Recent files", 14, 0xe8e8e8);
  TextCanvas crop(240, 48, 0xffffff);
  crop.draw_text(12, 12, "Settings", 16, 0x101010);
  TextCanvas sheet(1024, 640, 0x202124);
  sheet.draw_text(40, 30, "Properties", 18, 0xe8eaed, true);
  sheet.draw_text(520, 560, "Refresh", 15, 0xe8eaed);
  struct Step {
    const char* name;
    const TextCanvas& image;
    bool large;
  } steps[] = {{"a window", window, true},
               {"a word crop", crop, false},
               {"a dark sheet", sheet, true},
               {"the crop again", crop, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t built_before = system_engines_built();
    const RgbImage& img = s.image.image();
    auto lines =
        run_local_ocr(engine, img.pixels.data(), img.pixels.size(), img.width, img.height, 0, 0);
    ASSERT_TRUE(lines.ok()) << lines.error();
    Json result = ocr_result_json(*lines);
    for (const auto& w : s.image.words())
      EXPECT_TRUE(found_on(result, w)) << w.text << "\n" << result.dump();
    EXPECT_EQ(system_engines_idle(), idle);
    EXPECT_EQ(system_engines_built() - built_before, s.large ? idle : 0u);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(read_system(*pictures[i]), before[i]) << i;
    EXPECT_EQ(system_engines_built() - built_before, s.large ? idle : 0u);
  }

  // Read while they are being built: a reading waits for the first one ready, builds none of its
  // own beside them, and reads the same.
  const size_t built_before = system_engines_built();
  set_aside_system_engines();
  EXPECT_EQ(system_engines_idle(), 0u);
  restore_system_engines();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(read_system(*pictures[i]), before[i]) << i;
  await_system_engines();
  EXPECT_EQ(system_engines_idle(), idle);
  EXPECT_EQ(system_engines_built() - built_before, idle);
}

// A first reading sets up, beside itself, the engines its workers read with at once, so that the
// first reading of a screen with many rows finds them ready; readings after it set up none.
TEST(SystemEnginePool, AFirstReadingReadiesTheEnginesOfItsWorkers) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const size_t workers = std::min<size_t>(4, std::max(1, CPU_COUNT(&cpus) / 2));
  TextCanvas word(240, 48, 0xffffff);
  word.draw_text(12, 12, "Settings", 16, 0x101010);
  TextCanvas rows(800, 400, 0xffffff);
  const char* names[] = {"Overview", "Settings", "Accounts", "Billing",
                         "Reports",  "Members",  "Security", "Logout"};
  for (int i = 0; i < 8; ++i)
    rows.draw_text(20, 16 + 46 * i, std::string(names[i]) + " of the project", 16, 0x202020);
  const size_t built_before = system_engines_built();
  struct Step {
    const char* name;
    const TextCanvas& image;
  } steps[] = {{"one word", word},
               {"eight rows", rows},
               {"one word again", word},
               {"eight rows again", rows}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    forget_system_ocr_readings();
    auto r = system_ocr(Json{{"language", "en-US"}}, s.image.image());
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& w : s.image.words())
      EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
    await_system_engines();
    EXPECT_EQ(system_engines_idle(), workers);
    EXPECT_LE(system_engines_built() - built_before, workers);
  }
}

// After a reading large enough to set the system engine's engines aside, those engines come
// back beside one idle recognition net, not two: the second worker's net goes once that worker has
// no strip left, and the next reading builds it again. A smaller reading, which leaves the engines
// alone, keeps both nets. Every reading reads its words.
TEST(LocalEngineReading, AfterALargeReadingOneRecognitionNetStaysBesideTheSystemEngines) {
  auto built = installed_engine();
  ASSERT_TRUE(built.ok()) << built.error();
  const LocalEngine& engine = **built;

  TextCanvas form(900, 300, 0xf3f3f3);
  form.draw_text(30, 30, "Account settings", 16, 0x202020);
  form.draw_text(30, 150, "Delete account", 16, 0x202020, true);
  forget_system_ocr_readings();
  auto system = system_ocr(Json{{"language", "en-US"}}, form.image());
  ASSERT_TRUE(system.ok()) << system.error();
  const size_t idle = system_engines_idle();
  ASSERT_GE(idle, 1u);

  // Lines longer than a strip, several strips in all.
  const char* lines[] = {"Backups run every night at two", "Older copies are removed after a month",
                         "Restore a file from its history menu", "Shared folders follow the owner"};
  TextCanvas window(1280, 720, 0xfafafa);
  for (int i = 0; i < 4; ++i) window.draw_text(40, 40 + i * 150, lines[i], 18, 0x202020, i == 2);
  TextCanvas dark(1024, 640, 0x1e1e1e);
  for (int i = 0; i < 4; ++i) dark.draw_text(30, 30 + i * 140, lines[3 - i], 16, 0xd4d4d4);
  // Under the size that sets the engines aside.
  TextCanvas small(480, 480, 0xffffff);
  for (int i = 0; i < 4; ++i) small.draw_text(10, 20 + i * 110, lines[i], 13, 0x101010);
  struct Step {
    const char* name;
    const TextCanvas& image;
    size_t recognition_idle;
  } steps[] = {{"a large window", window, 1},
               {"a small picture", small, 2},
               {"a large dark panel", dark, 1},
               {"the window again", window, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const RgbImage& img = s.image.image();
    auto read =
        run_local_ocr(engine, img.pixels.data(), img.pixels.size(), img.width, img.height, 0, 0);
    ASSERT_TRUE(read.ok()) << read.error();
    Json result = ocr_result_json(*read);
    for (const auto& w : s.image.words())
      EXPECT_TRUE(found_on(result, w)) << w.text << "\n" << result.dump();
    EXPECT_EQ(engine.recognition->idle_count(), s.recognition_idle);
    EXPECT_EQ(system_engines_idle(), idle);
  }
}

}  // namespace
}  // namespace qel::ocr
