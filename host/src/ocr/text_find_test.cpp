// wait_for_text against the real X server: a probe window shows rendered UI text, the finder
// captures the display and reports the words at their screen rectangles.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/second_reading_regions.h"
#include "ocr/test_text_image.h"
#include "platform/own_window.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"
#include "tests/support/temp_folder.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;
using ocr::testing::DrawnWord;
using ocr::testing::TextCanvas;
using qel::test::TempFolder;

constexpr int kProbeX = 240, kProbeY = 180;

struct Scene {
  TextCanvas canvas{640, 220, 0xf2f2f2};
  Scene() {
    canvas.draw_text(20, 14, "Save changes before closing", 16, 0x202020);
    canvas.draw_text(20, 48, "Saved drafts", 12, 0x3a3a3a);
    canvas.fill_rect(0, 100, 640, 120, 0x24272c);
    canvas.fill_rect(400, 130, 150, 44, 0x3d7be0);
    canvas.draw_text(420, 140, "Download", 18, 0xffffff, true);
    canvas.draw_text(24, 150, "Cancel", 14, 0xe6e6e6);
  }
  const DrawnWord& word(const std::string& text) const {
    for (const auto& w : canvas.words())
      if (w.text == text) return w;
    throw std::runtime_error("no drawn word " + text);
  }
};

class TextFind : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::test::TestDisplay::shared();
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    probe_ = std::make_unique<qel::test::ProbeWindow>(
        qel::test::ProbeOptions{.x = kProbeX, .y = kProbeY, .width = 640, .height = 220});
    const RgbImage& img = scene_.canvas.image();
    probe_->show_rgb(img.pixels, int(img.width), int(img.height));
  }
  HostResult find(Json params) { return ocr_dispatch("wait_for_text", params); }

  // The match lies on the drawn word, in screen pixels.
  void expect_on(const Json& rect, const DrawnWord& w) {
    double cx = rect["x"].get<double>() + rect["width"].get<double>() / 2;
    double cy = rect["y"].get<double>() + rect["height"].get<double>() / 2;
    EXPECT_NEAR(cx, kProbeX + w.x + w.width / 2.0, 4 + w.width * 0.15) << rect.dump();
    EXPECT_NEAR(cy, kProbeY + w.y + w.height / 2.0, 4 + w.height * 0.3) << rect.dump();
  }

  Scene scene_;
  std::unique_ptr<qel::test::ProbeWindow> probe_;
};

TEST_F(TextFind, WordsWildcardsAndLinesAtScreenRectangles) {
  for (Json engine : {Json(nullptr), Json("ocrs"), Json("system")}) {
    SCOPED_TRACE("engine " + engine.dump());
    // The probe and a margin: small readings keep the test quick.
    const Json around{{"x", kProbeX - 10}, {"y", kProbeY - 10}, {"width", 660}, {"height", 240}};
    auto with_engine = [&](Json p) {
      p["searchArea"] = around;
      if (!engine.is_null()) p["engine"] = engine;
      return p;
    };
    auto r = find(with_engine({{"text", "Download"}, {"timeoutMs", 0}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["found"], true) << r->dump();
    ASSERT_EQ((*r)["matches"].size(), 1u) << r->dump();
    EXPECT_EQ((*r)["matches"][0]["text"], "Download");
    expect_on((*r)["matches"][0]["rect"], scene_.word("Download"));
    EXPECT_TRUE((*r)["matches"][0]["rect"]["x"].is_number_integer());
    EXPECT_TRUE((*r)["elapsedMs"].is_number_unsigned());
    EXPECT_TRUE(r->contains("captureId") && r->contains("captureTimeMs") &&
                r->contains("captureAgeMs"));

    // "Sav?" is Save but not Saved; "sav*" without case both, top to bottom.
    r = find(with_engine({{"text", "Sav?"}, {"timeoutMs", 0}, {"caseSensitive", true}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["matches"].size(), 1u) << r->dump();
    expect_on((*r)["matches"][0]["rect"], scene_.word("Save"));
    r = find(with_engine({{"text", "sav*"}, {"timeoutMs", 0}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["matches"].size(), 2u) << r->dump();
    EXPECT_EQ((*r)["matches"][0]["text"], "Save");
    EXPECT_EQ((*r)["matches"][1]["text"], "Saved");
    expect_on((*r)["matches"][1]["rect"], scene_.word("Saved"));

    // Two words: the whole line and the union of its words.
    r = find(with_engine({{"text", "changes BEFORE"}, {"timeoutMs", 0}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["matches"].size(), 1u) << r->dump();
    EXPECT_EQ((*r)["matches"][0]["text"], "Save changes before closing");
    const Json& rect = (*r)["matches"][0]["rect"];
    const DrawnWord &first = scene_.word("Save"), &last = scene_.word("closing");
    EXPECT_NEAR(rect["x"].get<double>(), kProbeX + first.x, 6);
    EXPECT_NEAR(rect["x"].get<double>() + rect["width"].get<double>(),
                kProbeX + last.x + last.width, 6);
  }
}

TEST_F(TextFind, SearchAreaCutsAndOffsetsAndMissesCleanly) {
  const DrawnWord& cancel = scene_.word("Cancel");
  // An area around the dark panel's left part: Cancel is inside, Download is not.
  Json area{{"x", kProbeX}, {"y", kProbeY + 100.4}, {"width", 300}, {"height", 119.5}};
  auto r = find({{"text", "Cancel"}, {"timeoutMs", 0}, {"searchArea", area}, {"engine", "system"}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["matches"].size(), 1u) << r->dump();
  expect_on((*r)["matches"][0]["rect"], cancel);
  r = find({{"text", "Download"}, {"timeoutMs", 0}, {"searchArea", area}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["found"], false);
  EXPECT_EQ((*r)["matches"], Json::array());

  // Wholly outside the display: one poll, no reading, no error.
  uint64_t before = last_capture_info().capture_id;
  r = find({{"text", "Cancel"},
            {"timeoutMs", 0},
            {"searchArea", {{"x", 5000}, {"y", 0}, {"width", 50}, {"height", 50}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["found"], false);
  EXPECT_EQ((*r)["captureId"].get<uint64_t>(), before + 1);
  EXPECT_TRUE((*r)["captureTimeMs"].is_null());
}

TEST_F(TextFind, WithoutLocalModelsTheSecondReadingCountsAsNoMatch) {
  TempFolder empty("qel-ocr-nomodels");
  setenv("QELVANE_OCR_MODELS", empty.path().c_str(), 1);
  auto r = find({{"text", "Nowhere"}, {"timeoutMs", 0}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["found"], false);
  // Naming the local engine shows its error instead.
  r = find({{"text", "Nowhere"}, {"timeoutMs", 0}, {"engine", "ocrs"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("ocr_models_missing: ", 0), 0u) << r.error();
}

// The scheduling policy of each thread of this process.
std::map<pid_t, int> thread_policies() {
  std::map<pid_t, int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = pid_t(std::atoi(task.path().filename().c_str()));
    const int policy = ::sched_getscheduler(tid);
    if (policy >= 0) out[tid] = policy;  // a thread that ended meanwhile is left out
  }
  return out;
}

// The readings run as batch work, their workers with them, while a wait's caller keeps the normal
// policy: on a loaded machine the caller then answers at its limit instead of behind the
// process's own readers. Seen while a reading goes on after its wait answered, and the readings
// still find what they are asked.
TEST_F(TextFind, ReadingsRunAsBatchWorkWhileTheCallerKeepsTheNormalPolicy) {
  auto miss = find(Json{{"text", "Quuxbarr"}, {"timeoutMs", 150}, {"deadlineMs", 20000}});
  ASSERT_TRUE(miss.ok()) << miss.error();
  EXPECT_EQ((*miss)["found"], false) << miss->dump();
  const auto policies = thread_policies();
  size_t batch = 0;
  for (const auto& [tid, policy] : policies) {
    SCOPED_TRACE("thread " + std::to_string(tid));
    EXPECT_TRUE(policy == SCHED_OTHER || policy == SCHED_BATCH) << policy;
    batch += policy == SCHED_BATCH;
  }
  EXPECT_GE(batch, 1u) << "no reading thread runs as batch work";
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  auto found = find(Json{{"text", "Download"}, {"timeoutMs", 30000}});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ((*found)["found"], true) << found->dump();
  expect_on((*found)["matches"][0]["rect"], scene_.word("Download"));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

// Waits from several threads at once share the one reading lane: each answers, a miss not before
// its limit, and a find with what it found.
TEST_F(TextFind, WaitsFromSeveralThreadsAtOnceEachAnswer) {
  struct Case {
    std::string text;
    uint64_t timeout_ms;
    bool found;
  } cases[] = {
      {"Quuxbarr", 700, false},
      {"Download", 30000, true},
      {"Zyxwvut", 1500, false},
      {"Cancel", 30000, true},
  };
  std::vector<std::future<HostResult>> answers;
  for (const Case& c : cases)
    answers.push_back(std::async(std::launch::async, [this, c] {
      return find(Json{{"text", c.text}, {"timeoutMs", c.timeout_ms}});
    }));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    auto r = answers[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["found"], cases[i].found) << r->dump();
    if (cases[i].found)
      expect_on((*r)["matches"][0]["rect"], scene_.word(cases[i].text));
    else
      EXPECT_GE((*r)["elapsedMs"].get<uint64_t>(), cases[i].timeout_ms) << r->dump();
  }
}

// The program's own window shows its echo of the running search (its log and status lines); a
// wait that is told the window and the echo texts never finds them there, and still finds the
// text where it is no echo: elsewhere on the screen, and in the window on a line of its own.
TEST(TextFindEcho, LinesOfTheOwnWindowThatEchoTheSearchAreNoFind) {
  qel::test::TestDisplay::shared();
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  struct Case {
    const char* name;
    const char* line;  // drawn in the program's window
    const char* pattern;
    bool echo;  // the line is the program's echo of the search
  };
  const Case cases[] = {
      {"log line", "09:41:07 status waiting for text 'NoSuchWordHere' (up to 20 s)",
       "NoSuchWordHere", true},
      {"status line", "waiting 3/20 s for text 'Quarterly report'", "Quarterly report", true},
      {"wrapped log line", "'Invoice 2024' (up to 10 s)", "Invoice 2024", true},
      {"a tab of the window", "Files Macro Logs Settings", "Settings", false},
      {"the macro's own log line", "Checkout finished", "Checkout", false},
      // Lines of the window that hold the searched words but not the echo's framing.
      {"a button while every word is read", "Show test targets", "*", false},
      {"a button named by the search", "Show test targets and more", "Show test targets and more",
       false},
  };
  constexpr int kX = 300, kY = 300, kW = 900, kH = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextCanvas canvas(kW, kH, 0xffffff);
    canvas.draw_text(12, 18, c.line, 15, 0x1f2937);
    qel::test::ProbeWindow probe(
        qel::test::ProbeOptions{.x = kX, .y = kY, .width = kW, .height = kH});
    probe.show_rgb(canvas.image().pixels, kW, kH);
    const std::string given = c.pattern;
    Json params{
        {"text", given},
        {"timeoutMs", 0},
        {"searchArea", {{"x", kX - 20}, {"y", kY - 20}, {"width", kW + 40}, {"height", kH + 40}}},
        {"engine", "ocrs"}};
    // Read as it stands: the text is there to be found.
    auto plain = ocr_dispatch("wait_for_text", params);
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_EQ((*plain)["found"], true) << plain->dump();
    // The window and the program's echo texts of this search, as the application sends them.
    params["ownWindow"] = {{"x", kX}, {"y", kY}, {"width", kW}, {"height", kH}};
    params["ownEchoes"] = Json::array({"text '" + given + "'", given + "' (up to"});
    auto own = ocr_dispatch("wait_for_text", params);
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ((*own)["found"], !c.echo) << own->dump();
    // The same line outside the program's window is a find.
    params["ownWindow"] = {{"x", kX + kW}, {"y", kY}, {"width", 300}, {"height", kH}};
    auto elsewhere = ocr_dispatch("wait_for_text", params);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    EXPECT_EQ((*elsewhere)["found"], true) << elsewhere->dump();
  }
}

// The program's own window shows the text a macro searches for: its log echoes the search and the
// macro's own lines, its status line names the search, its editor holds the macro's source and its
// file list the macro's name. A search of the desktop (no area, or an area reaching beyond the
// window) never answers from there, with either engine or both, while the same words shown by
// another program are found, also where that program's window lies over the own window. A search
// of an area inside the own window reads it.
TEST(TextFindOwnWindow, ASearchOfTheDesktopNeverAnswersFromTheProgramsOwnWindow) {
  qel::test::TestDisplay::shared();
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  struct Case {
    const char* kind;
    const char* line;     // shown in the program's window
    const char* pattern;  // a word of it
  };
  const Case cases[] = {
      {"a log line", "09:41:07 status waiting for text 'Zanzibar' (up to 8 s)", "Zanzibar"},
      {"an Executing line",
       "09:41:07 Executing: qel textSearch {\"scope\":\"desktop\",\"text\":\"Quarterlyx\"} (2 ms)",
       "*Quarterlyx*"},
      {"the echo of qel.log", "09:41:09 Checkout finished for Brightwater", "Brightwater"},
      {"the status line", "Running: waiting 3/20 s for text 'Harbour report'", "Harbour report"},
      {"the macro's source", "var names = ['Frobnicatorix', 'Zebulon'];", "Frobnicatorix"},
      {"the file list", "Marmaladeo.d.js", "Marmaladeo*"},
  };
  constexpr int kX = 200, kY = 200, kW = 900, kH = 60;
  const Json own_box{{"x", kX}, {"y", kY}, {"width", kW}, {"height", kH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TextCanvas canvas(kW, kH, 0xffffff);
    canvas.draw_text(12, 18, c.line, 15, 0x1f2937);
    qel::test::ProbeWindow own(
        qel::test::ProbeOptions{.x = kX, .y = kY, .width = kW, .height = kH});
    own.show_rgb(canvas.image().pixels, kW, kH);
    platform::set_own_window(own.id());
    struct Reset {
      ~Reset() { platform::set_own_window(0); }
    } reset;
    // Another program shows the same line below the window: found there and only there.
    constexpr int kOtherY = kY + kH + 200;
    qel::test::ProbeWindow other(
        qel::test::ProbeOptions{.x = kX, .y = kOtherY, .width = kW, .height = kH});
    other.show_rgb(canvas.image().pixels, kW, kH);
    const Json around{{"x", kX - 20},
                      {"y", kY - 20},
                      {"width", kW + 40},
                      {"height", kOtherY + kH + 20 - (kY - 20)}};
    const std::pair<Json, bool> searches[] = {{Json(nullptr), true},
                                              {Json("ocrs"), true},
                                              {Json("ocrs"), false},
                                              {Json("system"), false}};
    for (const auto& [engine, whole] : searches) {
      SCOPED_TRACE("engine " + engine.dump() +
                   (whole ? ", the whole display" : ", an area over both windows"));
      Json params{{"text", c.pattern}, {"timeoutMs", 0}};
      if (!whole) params["searchArea"] = around;
      if (!engine.is_null()) params["engine"] = engine;
      auto r = ocr_dispatch("wait_for_text", params);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ((*r)["found"], true) << r->dump();
      for (const Json& m : (*r)["matches"])
        EXPECT_GE(m["rect"]["y"].get<int64_t>(), kOtherY - 4) << r->dump();
    }
    // An area inside the window reads it: a macro that looks at the window itself.
    {
      Json params{
          {"text", c.pattern}, {"timeoutMs", 0}, {"searchArea", own_box}, {"engine", "ocrs"}};
      auto r = ocr_dispatch("wait_for_text", params);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["found"], true) << r->dump();
    }
  }
}

// Only what the own window shows is left out: another program's window over part of it is read,
// and the words around it at the window's edge are read as before.
TEST(TextFindOwnWindow, AnotherProgramsWindowOverTheOwnWindowIsRead) {
  qel::test::TestDisplay::shared();
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  constexpr int kX = 300, kY = 260, kW = 700, kH = 400;
  TextCanvas own_canvas(kW, kH, 0xe3eefc);
  own_canvas.draw_text(20, 20, "waiting for text 'Plumtreeq' (up to 10 s)", 15, 0x1f2937);
  qel::test::ProbeWindow own(qel::test::ProbeOptions{.x = kX, .y = kY, .width = kW, .height = kH});
  own.show_rgb(own_canvas.image().pixels, kW, kH);
  platform::set_own_window(own.id());
  struct Reset {
    ~Reset() { platform::set_own_window(0); }
  } reset;
  // A message of another program, mapped later, so above the own window, in its middle.
  TextCanvas message(360, 80, 0xffffff);
  message.draw_text(16, 26, "Plumtreeq arrived", 16, 0x000000);
  qel::test::ProbeWindow over(
      qel::test::ProbeOptions{.x = kX + 150, .y = kY + 200, .width = 360, .height = 80});
  over.show_rgb(message.image().pixels, 360, 80);
  for (Json engine : {Json("ocrs"), Json("system")}) {
    SCOPED_TRACE("engine " + engine.dump());
    auto r = ocr_dispatch("wait_for_text",
                          Json{{"text", "Plumtreeq"}, {"timeoutMs", 0}, {"engine", engine}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["matches"].size(), 1u) << r->dump();
    const Json& m = (*r)["matches"][0]["rect"];
    EXPECT_GE(m["y"].get<int64_t>(), kY + 200) << r->dump();
    EXPECT_GE(m["x"].get<int64_t>(), kX + 150) << r->dump();
  }
}

// Where a picture is painted over, by the rule of the own window's parts and of a chosen area.
TEST(TextFindOwnWindow, WhatOfAPictureIsLeftOut) {
  // The own window at (100, 100) 200 x 100; another window covers its right half's top.
  const platform::OwnWindowView view{{100, 100, 200, 100},
                                     {{100, 100, 100, 100}, {200, 150, 100, 50}}};
  struct Case {
    const char* name;
    int64_t x, y, w, h;  // the picture, virtual-screen pixels
    bool chosen;         // an area the caller chose
    int painted;         // pixels painted
  } cases[] = {
      {"the whole screen", 0, 0, 400, 300, false, 100 * 100 + 100 * 50},
      {"a chosen area over the window and beyond", 50, 50, 300, 200, true, 100 * 100 + 100 * 50},
      {"a chosen area that is the window", 100, 100, 200, 100, true, 0},
      {"a chosen area inside the window", 120, 110, 50, 30, true, 0},
      {"a chosen area a rounding pixel beyond the window", 99, 99, 202, 102, true, 0},
      {"a chosen area well beyond the window's left edge", 90, 100, 210, 100, true,
       100 * 100 + 100 * 50},
      {"the whole screen inside a window that fills it", 100, 100, 200, 100, false,
       100 * 100 + 100 * 50},
      {"a picture beside the window", 300, 100, 100, 100, false, 0},
      {"a picture of the covered part only", 200, 100, 100, 50, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage image(uint32_t(c.w), uint32_t(c.h));
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
      image.pixels[i] = 10;
      image.pixels[i + 1] = 20;
      image.pixels[i + 2] = 30;
    }
    // The window's own pixels differ from the surroundings, whose colour is painted.
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x)
        if (c.x + x >= 100 && c.x + x < 300 && c.y + y >= 100 && c.y + y < 200)
          image.row(uint32_t(y))[x * 3] = 200;
    const RgbImage before = image;
    const bool painted = platform::paint_out_window(image, c.x, c.y, c.chosen, view);
    EXPECT_EQ(painted, c.painted > 0);
    int changed = 0;
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
      if (image.pixels[i] != before.pixels[i])
        ++changed;
      else
        continue;
      // Painted with the surroundings' colour, or (inside a window that fills the picture) grey.
      EXPECT_TRUE(image.pixels[i] == 10 || image.pixels[i] == 128) << int(image.pixels[i]);
    }
    EXPECT_EQ(changed, c.painted);
  }
}

// A wait answers at its limit while its reading goes on to the deadline; a process that leaves
// main then (a test at its end, a tool) ends normally. The reading makes the libraries' own
// singletons at their first use (OpenCV's parallel back end), after anything the finder could
// register with atexit: they were torn down under the reading and the process crashed. Left at
// several points of the first reading of a fresh process, and during a later one.
// Shows a page of small text (a reading of it takes a while at each stage), waits for a word that
// is not there for `answer_ms` while the reading goes on to a long deadline, and leaves.
[[noreturn]] void leave_main_during_a_reading(int answer_ms, bool warm) {
  qel::test::TestDisplay::shared();
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  TextCanvas page{1600, 900, 0xf4f4f4};
  for (int row = 0; row < 36; ++row)
    page.draw_text(
        16, 8 + 24 * row,
        "status " + std::to_string(row) + ": the quick brown fox jumps over the lazy dog", 13,
        0x202020);
  qel::test::ProbeWindow probe({.x = 0, .y = 0, .width = 1600, .height = 900});
  probe.show_rgb(page.image().pixels, 1600, 900);
  if (warm) (void)ocr_dispatch("wait_for_text", Json{{"text", "status"}, {"timeoutMs", 0}});
  auto r = ocr_dispatch(
      "wait_for_text", Json{{"text", "Quuxbarr"}, {"timeoutMs", answer_ms}, {"deadlineMs", 20000}});
  std::exit(r.ok() && (*r)["found"] == false ? 0 : 3);
}

// A wait answers at its limit while its reading goes on to the deadline; a process that leaves
// main then (a test at its end, a tool) ends normally. The reading makes the libraries' own
// singletons at their first use (OpenCV's parallel back end), after anything the finder could
// register with atexit: they were torn down under the reading and the process crashed. Left at
// several points of the first reading of a fresh process, and during a later one.
// The second reading's ink is found from the pixels alone (beside the first reading): glyphs are
// ink and long rules are not, whatever the colours and sizes; what the first reading's words
// leave of it are the regions, as when the ink is found after the reading.
TEST(SecondReadingRegions, TheInkIsThePicturesOwnAndTheRegionsAreWhatTheWordsLeave) {
  struct Case {
    uint32_t ground, ink;
    int size;
  };
  const Case cases[] = {
      {0xffffff, 0x202020, 12}, {0x1e1f22, 0xdcdcdc, 16}, {0x3d7be0, 0xffffff, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TextCanvas canvas(800, 300, c.ground);
    canvas.draw_text(20, 20, "Quarterly report", c.size, c.ink);
    canvas.draw_text(20, 120, "Pending items", c.size, c.ink);
    canvas.fill_rect(10, 220, 600, 1, c.ink);  // a rule under the text
    const RgbImage& img = canvas.image();
    auto drawn = [&](const std::string& text) {
      for (const DrawnWord& w : canvas.words())
        if (w.text == text) return w;
      throw std::runtime_error("no drawn word " + text);
    };

    ScreenInk ink = screen_ink(img);
    ASSERT_EQ(ink.width, int64_t(img.width));
    ASSERT_EQ(ink.height, int64_t(img.height));
    ASSERT_EQ(ink.ink.size(), size_t(img.width) * img.height);
    auto ink_in = [&](int x0, int y0, int x1, int y1) {
      size_t n = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += ink.ink[size_t(y) * img.width + size_t(x)];
      return n;
    };
    for (const DrawnWord& w : canvas.words())
      EXPECT_GT(ink_in(w.x, w.y, w.x + w.width, w.y + w.height), size_t(w.width)) << w.text;
    EXPECT_EQ(ink_in(10, 218, 610, 223), 0u) << "the rule is no ink";

    // The first reading read the upper line only.
    Json words = Json::array();
    for (const char* t : {"Quarterly", "report"}) {
      const DrawnWord w = drawn(t);
      words.push_back(
          Json{{"text", t},
               {"rect", Json{{"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}}}});
    }
    const Json first{
        {"lines", Json::array({Json{{"text", "Quarterly report"}, {"words", words}}})}};
    Search search;
    search.pattern = "zzzzzz";
    search.pattern32 = U"zzzzzz";
    const auto regions = second_reading_regions(std::move(ink), first, first, search);
    ASSERT_TRUE(regions.has_value());
    const auto after = second_reading_regions(img, first, first, search);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(regions->size(), after->size());
    for (size_t i = 0; i < regions->size(); ++i) {
      const Region &a = (*regions)[i], &b = (*after)[i];
      EXPECT_TRUE(a.outer.x0 == b.outer.x0 && a.outer.y0 == b.outer.y0 &&
                  a.outer.x1 == b.outer.x1 && a.outer.y1 == b.outer.y1 && a.core.x0 == b.core.x0 &&
                  a.core.y0 == b.core.y0 && a.core.x1 == b.core.x1 && a.core.y1 == b.core.y1);
    }
    auto core_on = [&](const DrawnWord& w) {
      const Box box{w.x, w.y, w.x + w.width, w.y + w.height};
      return std::any_of(regions->begin(), regions->end(),
                         [&](const Region& r) { return boxes_touch(r.core, box); });
    };
    EXPECT_TRUE(core_on(drawn("Pending")));
    EXPECT_TRUE(core_on(drawn("items")));
    EXPECT_FALSE(core_on(drawn("Quarterly")));
    EXPECT_FALSE(core_on(drawn("report")));
  }
}

TEST(TextFindExit, LeavingMainWhileAReadingRunsEndsTheProcessNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int answer_ms : {60, 250, 700, 1500}) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(std::to_string(answer_ms) + " ms" + (warm ? " after a whole reading" : ""));
      EXPECT_EXIT(leave_main_during_a_reading(answer_ms, warm), ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST(TextFindParams, BadTextAndCaptureModeSame) {
  qel::test::TestDisplay::shared();
  const std::string bad = "bad_params: missing 'text' (pattern, '*'/'?' wildcards)";
  for (Json p : {Json(nullptr), Json::array({"Save"}), Json::object(), Json{{"text", 5}},
                 Json{{"text", " \t\u3000"}}, Json{{"text", ""}}}) {
    SCOPED_TRACE(p.dump());
    auto r = ocr_dispatch("wait_for_text", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad);
  }
  // "same" on the calling thread, and on the finder's own thread (a wait's last slice).
  HostContext same;
  same.capture = &desktop_capture();
  same.capture_mode = CaptureMode::kSame;
  for (const Json& p : {Json{{"text", "x"}, {"timeoutMs", 0}},
                        Json{{"text", "x"}, {"timeoutMs", 0}, {"deadlineMs", 30000}}}) {
    SCOPED_TRACE(p.dump());
    auto r = ocr_dispatch(same, "wait_for_text", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "capture_same_unavailable: this full-display capture path does not retain "
              "frames; use an area-scoped colour/OCR probe");
  }
}

TEST(OcrDispatch, NamesMatchExactly) {
  for (const char* name :
       {"OCR_IMAGE", "ocr_image ", "ocr_imag", "wait_for_texts", "ocr_language_List", ""}) {
    SCOPED_TRACE(name);
    auto r = ocr_dispatch(name, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Unknown method: ") + name);
  }
  auto langs = ocr_dispatch("ocr_language_list", Json{{"ignored", true}});
  ASSERT_TRUE(langs.ok()) << langs.error();
  EXPECT_TRUE(langs->is_array());
  EXPECT_NE(std::find(langs->begin(), langs->end(), "en-US"), langs->end()) << langs->dump();
}

}  // namespace
}  // namespace qel::ocr
