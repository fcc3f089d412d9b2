// Image input, the result record, the system engine and the model install.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadImageInput, ContentPathAndErrors) {
  TempFolder input("qel-ocr-input");
  fs::path dir = input.path();
  write_file(dir / "img.bin", "file-bytes");
  const std::string path = (dir / "img.bin").string();
  struct Case {
    const char* name;
    Json params;
    std::string bytes_or_error;
    bool ok;
  } cases[] = {
      {"content wins over path",
       {{"content", "Y29udGVudA=="}, {"path", "/nonexistent"}},
       "content",
       true},
      {"non-string content falls to path", {{"content", 12}, {"path", path}}, "file-bytes", true},
      {"not an object", Json::array({1}),
       "bad_params: pass image bytes as 'content' (base64) or a 'path'", false},
      {"no usable key",
       {{"path", 5}},
       "bad_params: pass image bytes as 'content' (base64) or a 'path'",
       false},
      {"bad base64", {{"content", "abc"}}, "bad_params: base64 decode failed: ", false},
      {"missing file",
       {{"path", (dir / "none.png").string()}},
       "read_failed: " + (dir / "none.png").string() + ": No such file or directory (os error 2)",
       false},
      {"a folder",
       {{"path", dir.string()}},
       "read_failed: " + dir.string() + ": Is a directory (os error 21)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_image_input(c.params);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok)
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes_or_error);
    else
      EXPECT_EQ(r.error().substr(0, c.bytes_or_error.size()), c.bytes_or_error);
  }
}

uint32_t crc32_of(const std::string& bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG whose header declares width x height, followed by a small compressed picture: what a
// picture of one colour that size looks like to anything that reads the header first.
std::string png_declaring(uint32_t width, uint32_t height) {
  auto chunk = [](const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32_of(type + data));
  };
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

std::string bmp_declaring(int32_t width, int32_t height) {
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  std::string info = le32(40) + le32(uint32_t(width)) + le32(uint32_t(height)) +
                     std::string("\x01\x00\x18\x00", 4) + le32(0) + le32(0) + le32(2835) +
                     le32(2835) + le32(0) + le32(0);
  return "BM" + le32(54) + le32(0) + le32(54) + info;
}

// Text recognition refuses a picture whose header declares more pixels than it reads, before any
// decoder allocates it: by content and by path, for either engine. Pictures up to the bound go on
// to the decoder as before.
TEST(ReadImageInput, PicturesAboveThePixelBoundAreRefusedByTheirHeader) {
  TempFolder big("qel-ocr-big");
  fs::path dir = big.path();
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"a PNG of 10000x10000", png_declaring(10000, 10000), true},
      {"a PNG of 60000x1", png_declaring(60000, 601), true},
      {"a BMP of 20000x20000", bmp_declaring(20000, 20000), true},
      {"a PNG of an 8K screen", png_declaring(7680, 4320), false},
      {"a PNG of 6000x6000", png_declaring(6000, 6000), false},
  };
  const std::string refused_start = "bad_params: the image is ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "pic", c.bytes);
    for (const Json& params :
         {Json{{"content", base64_encode(c.bytes)}}, Json{{"path", (dir / "pic").string()}}}) {
      auto r = read_image_input(params);
      EXPECT_EQ(!r.ok(), c.refused) << (r.ok() ? "read" : r.error());
      if (!r.ok()) {
        EXPECT_EQ(r.error().rfind(refused_start, 0), 0u) << r.error();
        EXPECT_NE(r.error().find("at most 36 megapixels"), std::string::npos) << r.error();
      }
    }
    if (c.refused) {
      for (const char* engine : {"system", "ocrs"}) {
        auto r = ocr_image_op(Json{{"engine", engine}, {"content", base64_encode(c.bytes)}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(refused_start, 0), 0u) << engine << ": " << r.error();
      }
    }
  }
}

TEST(ModelsDir, VariableWinsEvenWhenEmpty) {
  setenv("QELVANE_OCR_MODELS", "", 1);
  EXPECT_EQ(ocr_models_dir(), fs::path(""));
  setenv("QELVANE_OCR_MODELS", "/some/where", 1);
  EXPECT_EQ(ocr_models_dir(), fs::path("/some/where"));
  unsetenv("QELVANE_OCR_MODELS");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ocr_models_dir(), fs::path("/cfg/qelvane/ocr-models"));
}

// Another user, or another HOME, without models of their own loads the machine's shared ones.
TEST(ModelsDir, SharedFolderWhenTheUserFolderHasNone) {
  unsetenv("QELVANE_OCR_MODELS");
  TempFolder home_folder("qel-ocr-models-home");
  const fs::path home = home_folder.path();
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const fs::path own = home / "qelvane" / "ocr-models";
  fs::path shared = own;
  for (const auto& d : shared_ocr_models_dirs())
    if (fs::exists(d / kDetectionModelFile) && fs::exists(d / kRecognitionModelFile)) {
      shared = d;
      break;
    }
  EXPECT_NE(shared, own) << "no shared models: run scripts/ocr-models";
  EXPECT_EQ(ocr_models_load_dir(), shared);
  // Only one file of the user's own: still the shared pair.
  fs::create_directories(own);
  std::ofstream(own / kDetectionModelFile) << "x";
  EXPECT_EQ(ocr_models_load_dir(), shared);
  // Both files of the user's own win; the variable wins over everything.
  std::ofstream(own / kRecognitionModelFile) << "x";
  EXPECT_EQ(ocr_models_load_dir(), own);
  setenv("QELVANE_OCR_MODELS", "/nowhere", 1);
  EXPECT_EQ(ocr_models_load_dir(), fs::path("/nowhere"));
  unsetenv("QELVANE_OCR_MODELS");
}

TEST(OcrResultRecord, Form) {
  EXPECT_EQ(ocr_result_json({}), (Json{{"lines", Json::array()}, {"text", ""}}));
  std::vector<OcrLine> lines{
      {"A B", {{"A", {10, 20, 30, 40}}, {"B", {1.5, 2, NAN, INFINITY}}}}, {"", {}}, {"C", {}}};
  Json j = ocr_result_json(lines);
  EXPECT_EQ(j["text"], "A B\n\nC");
  const Json& r = j["lines"][0]["words"][0]["rect"];
  EXPECT_TRUE(r["x"].is_number_float());
  EXPECT_EQ(r.dump(), R"({"height":40.0,"width":30.0,"x":10.0,"y":20.0})");
  const Json& r2 = j["lines"][0]["words"][1]["rect"];
  EXPECT_TRUE(r2["width"].is_null());
  EXPECT_TRUE(r2["height"].is_null());
  EXPECT_EQ(r2["x"], 1.5);
  EXPECT_EQ(j["lines"][1].dump(), R"({"text":"","words":[]})");
}

// Rows first, then left to right, the same for the boxes in any order. The layouts are those on
// which "centres within half a height, then x, else y" is no ordering: a line that is on one row
// with two others that are not on one row with each other (staggered labels, a tall heading next
// to small text, table headers of several heights), where that comparison gives an order that
// depends on the input order.
TEST(ReadingOrder, RowsThenLeftToRightWhateverTheInputOrder) {
  struct Case {
    const char* name;
    std::vector<OcrBox> boxes;
    std::vector<std::vector<size_t>> rows;  // expected: indices per row, left to right
  } cases[] = {
      {"staggered labels, each near the next, rising to the right",
       {{0, 18, 80, 20}, {150, 9, 80, 20}, {300, 0, 80, 20}, {20, 60, 80, 20}},
       {{1, 2}, {0}, {3}}},
      {"tall heading beside small text, then a line below",
       {{0, 0, 200, 40}, {220, 14, 60, 14}, {300, 2, 60, 14}, {0, 50, 100, 14}},
       {{2}, {0, 1}, {3}}},
      {"table header cells of several heights, then two rows",
       {{10, 100, 50, 18},
        {90, 103, 40, 12},
        {160, 99, 70, 20},
        {250, 104, 30, 11},
        {10, 130, 45, 14},
        {90, 131, 30, 13},
        {160, 130, 60, 14},
        {250, 132, 25, 12},
        {10, 160, 45, 14},
        {160, 161, 60, 14}},
       {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
      {"two columns of lines, rows across both",
       {{500, 10, 200, 16},
        {0, 12, 300, 16},
        {500, 40, 180, 16},
        {0, 38, 260, 16},
        {0, 70, 100, 16}},
       {{1, 0}, {3, 2}, {4}}},
      {"a line of words of one height, reversed",
       {{400, 5, 30, 15}, {300, 5, 30, 15}, {200, 5, 30, 15}, {100, 6, 30, 15}, {0, 5, 30, 15}},
       {{4, 3, 2, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> expected;
    for (const auto& row : c.rows) expected.insert(expected.end(), row.begin(), row.end());
    std::vector<size_t> perm(c.boxes.size());
    std::iota(perm.begin(), perm.end(), size_t(0));
    int tried = 0;
    do {
      std::vector<OcrBox> shuffled;
      for (size_t i : perm) shuffled.push_back(c.boxes[i]);
      std::vector<size_t> got;
      for (size_t i : reading_order(shuffled)) got.push_back(perm[i]);
      ASSERT_EQ(got, expected) << "input order #" << tried;
      ++tried;
    } while (std::next_permutation(perm.begin(), perm.end()) && tried < 5000);
  }
  EXPECT_TRUE(reading_order({}).empty());
  // Boxes with values that are not finite keep their place in the answer.
  EXPECT_EQ(reading_order({{NAN, NAN, 10, 10}, {0, 0, 10, 10}}).size(), 2u);
}

TEST(RotateWordRect, QuarterTurnAndIdentity) {
  OcrBox b = rotate_word_rect({10, 20, 30, 40}, 200, 100, 90);
  EXPECT_NEAR(b.x, 90, 1e-9);
  EXPECT_NEAR(b.y, -40, 1e-9);
  EXPECT_NEAR(b.width, 40, 1e-9);
  EXPECT_NEAR(b.height, 30, 1e-9);
  for (double a : {0.0, -0.0, double(NAN), double(INFINITY)}) {
    OcrBox same = rotate_word_rect({10, 20, 30, 40}, 200, 100, a);
    EXPECT_EQ(same.x, 10);
    EXPECT_EQ(same.height, 40);
  }
}

TEST(LanguageTags, TableAndLookup) {
  std::vector<std::string> installed{"deu", "eng"};
  struct Case {
    const char* tag;
    std::optional<std::string> code;
  } cases[] = {{"en-US", "eng"}, {"EN-us", "eng"},        {"en", "eng"},        {"en-GB", "eng"},
               {"de-DE", "deu"}, {"fr-FR", std::nullopt}, {"eng", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(tessdata_for_tag(c.tag, installed), c.code);
  }
  EXPECT_EQ(tag_for_tessdata("eng"), "en-US");
  EXPECT_EQ(tag_for_tessdata("chi_sim"), "zh-Hans-CN");
  EXPECT_EQ(tag_for_tessdata("xyz"), "xyz");
}

TEST(LanguageTags, ProfileFromLocaleVariables) {
  setenv("LANGUAGE", "de_DE:fr", 1);
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "it_IT.UTF-8@euro", 1);
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(profile_language_tags(), (std::vector<std::string>{"de-DE", "fr", "it-IT", "en-US"}));
  unsetenv("LANGUAGE");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(profile_language_tags(), (std::vector<std::string>{"en-US"}));
}

TEST(SystemEngine, LanguageListHasEnglishAndNoOsd) {
  auto tags = system_ocr_languages();
  ASSERT_TRUE(tags.ok());
  EXPECT_NE(std::find(tags->begin(), tags->end(), "en-US"), tags->end());
  EXPECT_EQ(std::find(tags->begin(), tags->end(), "osd"), tags->end());
}

TEST(SystemEngine, ReadsDarkOnLightAndLightOnDarkAtTheirPlaces) {
  TextCanvas c(700, 220, 0xf3f3f3);
  c.draw_text(20, 16, "Save changes before closing", 16, 0x202020);
  c.draw_text(20, 50, "Recent files", 12, 0x333333);
  c.fill_rect(0, 100, 700, 120, 0x262a30);
  c.draw_text(24, 120, "Cancel", 14, 0xe8e8e8);
  c.fill_rect(300, 150, 140, 40, 0x3d7be0);
  c.draw_text(318, 160, "Download", 18, 0xffffff, true);
  auto png = c.png();
  for (const char* language : std::initializer_list<const char*>{"en-US", nullptr}) {
    SCOPED_TRACE(language ? language : "profile languages");
    Json params = language ? Json{{"language", language}} : Json::object();
    auto r = system_ocr(params, png);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& w : c.words()) EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
    std::string text = (*r)["text"];
    EXPECT_NE(text.find("Save changes before closing"), std::string::npos) << text;
  }
}

// The rows of a page are recognised on as many threads as half the cores the process may run on
// (at least one, at most four), each with an engine of its own: under an affinity mask of fewer
// cores than the machine has, more threads would only take turns, and each would first set up
// an engine, all of which a loaded machine stretches past a wait's deadline.
TEST(SystemEngine, ReadsOnNoMoreThreadsThanHalfTheCoresItMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  TextCanvas page(900, 940, 0xffffff);
  for (int row = 0; row < 30; ++row)
    page.draw_text(20, 10 + 30 * row,
                   "Row " + std::to_string(row + 1) + " of the shipment ledger, checked", 15,
                   0x202020);
  const auto png = page.png();
  struct Case {
    int cores;
    size_t at_most;  // threads, so engines used
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {12, 4}};
  for (const Case& c : cases) {
    if (size_t(c.cores) > cpus.size()) continue;  // not as many cores here
    SCOPED_TRACE(std::to_string(c.cores) + " cores");
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int k = 0; k < c.cores; ++k) CPU_SET(cpus[size_t(k)], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    // No engine left idle by an earlier reading, and every row to be read again.
    set_aside_system_engines();
    forget_system_ocr_readings();
    auto r = system_ocr(Json::object(), png);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& w : page.words()) EXPECT_TRUE(found_on(*r, w)) << w.text;
    EXPECT_GE(system_engines_idle(), 1u);
    EXPECT_LE(system_engines_idle(), c.at_most);
  }
  restore_system_engines();
  await_system_engines();
}

// Engines set aside and being built again are waited for up to a deadline only (a reading with
// a deadline does not outlast it for them): the wait ends with the builds still going, a reading
// meanwhile reads as before, and a wait without a deadline sees them all built.
TEST(SystemEngine, EnginesBuiltAgainAreWaitedForUpToADeadline) {
  TextCanvas c(500, 60, 0xffffff);
  c.draw_text(20, 16, "Shipment ledger checked", 16, 0x202020);
  const auto png = c.png();
  auto before = system_ocr(Json::object(), png);
  ASSERT_TRUE(before.ok()) << before.error();
  const size_t idle = system_engines_idle();
  ASSERT_GE(idle, 1u);
  set_aside_system_engines();
  restore_system_engines();
  await_system_engines(std::chrono::steady_clock::now());
  EXPECT_LT(system_engines_idle(), idle);  // an engine's set-up takes some hundred milliseconds
  auto meanwhile = system_ocr(Json::object(), png);
  ASSERT_TRUE(meanwhile.ok()) << meanwhile.error();
  EXPECT_EQ((*meanwhile)["text"], (*before)["text"]);
  await_system_engines();
  EXPECT_EQ(system_engines_idle(), idle);
}

// White labels of 11 and 12 px on tags, pills and badges of strong colours, and white text
// selected on blue: each label lies a pixel or two inside its fill's edges.
TEST(SystemEngine, ReadsWhiteLabelsOnStrongColours) {
  struct Tag {
    const char* text;
    int size;
    bool bold;
    uint32_t fill;
    int pad_x, height;
  } tags[] = {
      {"Bug", 11, true, 0xdc2626, 7, 15},        {"Security", 11, true, 0x16a34a, 7, 15},
      {"Backend", 11, true, 0x2563eb, 7, 15},    {"Content", 11, true, 0x7c3aed, 7, 15},
      {"Design", 12, true, 0xea580c, 7, 16},     {"42", 11, false, 0xcf222e, 7, 15},
      {"7", 11, false, 0x2563eb, 9, 15},         {"passed", 11, false, 0x16a34a, 6, 15},
      {"quarterly", 14, false, 0x3875d7, 0, 18},
  };
  TextCanvas c(900, 120, 0xffffff);
  int x = 20, y = 20;
  for (const Tag& t : tags) {
    TextCanvas measure(400, 40, 0xffffff);
    const int w = measure.draw_text(0, 0, t.text, t.size, 0xffffff, t.bold);
    if (x + w + 2 * t.pad_x > 880) x = 20, y += 50;
    c.fill_rect(x, y, w + 2 * t.pad_x, t.height, t.fill);
    c.draw_text(x + t.pad_x, y + 1, t.text, t.size, 0xffffff, t.bold);
    x += w + 2 * t.pad_x + 12;
  }
  // Dark words beside them are read as before.
  c.draw_text(20, 92, "Labels and report.pdf", 14, 0x1f2328);
  auto r = system_ocr(Json::object(), c.png());
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& w : c.words()) EXPECT_TRUE(found_on(*r, w)) << w.text << "\n" << r->dump();
}

TEST(SystemEngine, ErrorsInStepOrder) {
  TextCanvas blank(40, 30, 0xffffff);
  auto png = blank.png();
  auto r = system_ocr(Json{{"language", "xx-YY"}}, std::vector<uint8_t>{'n', 'o'});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("ocr_language_unavailable: no OCR language pack for the request; see "
                            "ocr_language_list, install the Debian package tesseract-ocr-",
                            0),
            0u)
      << r.error();
  r = system_ocr(Json{{"language", "not a tag!"}}, png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("ocr_failed: language: ", 0), 0u) << r.error();
  r = system_ocr(Json{{"language", 5}}, std::vector<uint8_t>{'n', 'o'});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("bad_image: cannot decode: ", 0), 0u) << r.error();

  auto empty = system_ocr(Json::object(), png);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, (Json{{"lines", Json::array()}, {"text", ""}}));

  TextCanvas wide(10001, 50, 0xffffff);
  auto big = system_ocr(Json::object(), wide.png());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(),
            "image_too_large: 10001x50 exceeds the OCR engine limit of 10000 px per "
            "side; tile the image");
}

TEST(OcrImageOperation, EngineChoiceAndCheckOrder) {
  TempFolder no_models("qel-ocr-no-models");
  setenv("QELVANE_OCR_MODELS", no_models.path().c_str(), 1);
  // No params: the system engine is chosen and the image is read first.
  auto r = ocr_image_op(Json());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_params: pass image bytes as 'content' (base64) or a 'path'");
  // The base64 error comes before an unavailable language.
  r = ocr_image_op(Json{{"content", "%%%"}, {"language", "xx-YY"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("bad_params: base64 decode failed: ", 0), 0u) << r.error();
  // Only exactly "ocrs" selects the local engine, whose missing models then show.
  for (Json engine : {Json("OCRS"), Json(" ocrs"), Json(1)}) {
    SCOPED_TRACE(engine.dump());
    auto s = ocr_image_op(Json{{"engine", engine}, {"content", "%%%"}});
    EXPECT_EQ(s.error().rfind("bad_params: base64 decode failed", 0), 0u) << s.error();
  }
  auto l = ocr_image_op(Json{{"engine", "ocrs"}, {"content", "%%%"}, {"language", "en-US"}});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().rfind("ocr_models_missing: expected ", 0), 0u) << l.error();
}

// Models are written only as a pair that loads: half a pair, or a file that does not load, is
// refused before anything is written, and the installed models stay as they were.
TEST(InstallModels, OnlyAPairThatLoadsReplacesTheInstalledModels) {
  const fs::path good = QEL_OCR_INSTALLED_MODELS;
  const std::string det = testing::file_bytes(good / kDetectionModelFile),
                    rec = testing::file_bytes(good / kRecognitionModelFile);
  ASSERT_FALSE(det.empty() || rec.empty())
      << "models not installed in " << good << ": run scripts/setup";
  std::string garbage(750 * 1024, '\0');
  uint32_t seed = 7;
  for (char& c : garbage) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }

  TempFolder install("qel-ocr-install");

  fs::path dir = install.path() / "nested" / "models";
  setenv("QELVANE_OCR_MODELS", dir.c_str(), 1);
  // Empty params: the folder is created, nothing written.
  auto r = install_models(Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad_params: missing 'detection' (base64 model bytes)");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));

  r = install_models(Json{{"detection", base64_encode(det)}, {"recognition", base64_encode(rec)}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            (Json{{"installed",
                   {{{"path", (dir / kDetectionModelFile).string()}, {"bytes", det.size()}},
                    {{"path", (dir / kRecognitionModelFile).string()}, {"bytes", rec.size()}}}}}));
  EXPECT_TRUE((*r)["installed"][0]["bytes"].is_number_unsigned());

  struct Case {
    const char* what;
    Json params;
    std::string error;  // its start
  };
  const Case cases[] = {
      {"garbage as the only model", Json{{"detection", base64_encode(garbage)}},
       "bad_params: missing 'recognition' (base64 model bytes)"},
      {"a good detection model alone", Json{{"detection", base64_encode(det)}},
       "bad_params: missing 'recognition' (base64 model bytes)"},
      {"garbage for detection",
       Json{{"detection", base64_encode(garbage)}, {"recognition", base64_encode(rec)}},
       "bad_params: the detection model does not load: "},
      {"garbage for recognition",
       Json{{"detection", base64_encode(det)}, {"recognition", base64_encode(garbage)}},
       "bad_params: the recognition model does not load: "},
      {"the two swapped",
       Json{{"detection", base64_encode(rec)}, {"recognition", base64_encode(det)}},
       "bad_params: "},
      {"recognition not base64", Json{{"detection", base64_encode(det)}, {"recognition", "?"}},
       "bad_params: recognition base64 decode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = install_models(c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_TRUE(testing::file_bytes(dir / kDetectionModelFile) == det)
        << "the detection model is as installed";
    EXPECT_TRUE(testing::file_bytes(dir / kRecognitionModelFile) == rec)
        << "the recognition model is as installed";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "nothing else was written";
  }

  TempFolder install_blocked("qel-ocr-install-blocked");

  fs::path blocked = install_blocked.path() / "file";
  write_file(blocked, "x");
  setenv("QELVANE_OCR_MODELS", (blocked / "sub").c_str(), 1);
  r = install_models(Json{{"detection", "QUJD"}, {"recognition", "QUJD"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "write_failed: " + (blocked / "sub").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace qel::ocr
