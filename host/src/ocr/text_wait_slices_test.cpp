// A text wait as the macro engine makes it: calls of wait_for_text in short slices (timeoutMs the
// slice, deadlineMs the whole time left), each answering at the end of its slice while a reading
// of the whole display may still be busy. Whatever a reading of the wait finds is the wait's
// answer, however many slices it outlasts; a reading of an earlier wait answers no later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/test_text_image.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::ocr {
namespace {

using Clock = std::chrono::steady_clock;
using ocr::testing::DrawnWord;
using ocr::testing::TextCanvas;

constexpr int kProbeX = 300, kProbeY = 240;

// A wait of `total_ms` in slices of `slice_ms`, as the macro engine's wait loop calls the host:
// the last answer, and how many calls it took.
std::pair<HostResult, int> sliced_wait(Json params, uint64_t total_ms, uint64_t slice_ms) {
  const auto start = Clock::now();
  int calls = 0;
  for (;;) {
    const auto e = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const uint64_t remaining = total_ms > e ? total_ms - e : 0;
    params["timeoutMs"] = std::min(remaining, slice_ms);
    params["deadlineMs"] = remaining;
    HostResult r = ocr_dispatch("wait_for_text", params);
    ++calls;
    if (!r || (*r)["found"] == true || remaining <= slice_ms) return {r, calls};
  }
}

struct Shown {
  TextCanvas canvas;
  std::unique_ptr<qel::test::ProbeWindow> probe;
  const DrawnWord& word(const std::string& text) const {
    for (const auto& w : canvas.words())
      if (w.text == text) return w;
    throw std::runtime_error("no drawn word " + text);
  }
};

// Light dialog text, a dark panel with a coloured button, a terminal-like dark strip: each with
// more text around it, so that every reading of the whole display takes a while.
std::unique_ptr<Shown> show(int kind) {
  auto s = std::make_unique<Shown>(
      Shown{TextCanvas(900, 360, kind == 2 ? 0x101010 : 0xf4f4f4), nullptr});
  TextCanvas& c = s->canvas;
  if (kind == 0) {
    c.draw_text(24, 20, "Unsaved changes in the quarterly report will be lost", 16, 0x202020);
    c.draw_text(24, 60, "Choose Save to keep them or Discard to close", 13, 0x404040);
    c.draw_text(24, 110, "Checksum verified for archive", 15, 0x303030);
  } else if (kind == 1) {
    c.fill_rect(0, 0, 900, 360, 0x24272c);
    c.draw_text(30, 30, "Transfers queued: 12 of 40", 14, 0xe6e6e6);
    c.fill_rect(600, 180, 200, 52, 0x3d7be0);
    c.draw_text(628, 192, "Download", 20, 0xffffff, true);
  } else {
    c.draw_text(12, 12, "$ make -j8 all", 14, 0xd8d8d8);
    c.draw_text(12, 40, "linking build/server ... done", 14, 0xd8d8d8);
    c.draw_text(12, 68, "job READY-42 finished", 14, 0x8fe08f);
  }
  s->probe = std::make_unique<qel::test::ProbeWindow>(
      qel::test::ProbeOptions{.x = kProbeX, .y = kProbeY, .width = 900, .height = 360});
  s->probe->show_rgb(c.image().pixels, int(c.image().width), int(c.image().height));
  return s;
}

class TextWaitSlices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qel::test::TestDisplay::shared({.width = 1920, .height = 1080});
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  }
};

// Every reading of a whole display takes longer than these slices (the system engine alone reads
// a still 1920x1080 display in a few hundred milliseconds): a call that answered at the end of its
// slice left its reading to the next call, and the text on the screen all along was never seen.
TEST_F(TextWaitSlices, AWaitWhoseReadingsOutlastItsSlicesSeesTheText) {
  struct Case {
    int kind;
    std::string text;
    Json engine;  // null: the default, both engines
    uint64_t slice_ms;
  } cases[] = {
      {0, "quarterly", nullptr, 20},
      {1, "Download", nullptr, 40},
      {2, "finished", "system", 20},
      {0, "Checksum", "ocrs", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " engine " + c.engine.dump() + " slices of " +
                 std::to_string(c.slice_ms) + " ms");
    auto shown = show(c.kind);
    forget_system_ocr_readings();
    forget_local_ocr_readings();
    forget_text_find_readings();
    Json params{{"text", c.text}};
    if (!c.engine.is_null()) params["engine"] = c.engine;
    auto [r, calls] = sliced_wait(params, 90000, c.slice_ms);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["found"], true) << "after " << calls << " calls: " << r->dump();
    const Json& rect = (*r)["matches"][0]["rect"];
    const DrawnWord& w = shown->word(c.text);
    const double cx = rect["x"].get<double>() + rect["width"].get<double>() / 2;
    const double cy = rect["y"].get<double>() + rect["height"].get<double>() / 2;
    EXPECT_NEAR(cx, kProbeX + w.x + w.width / 2.0, 6 + w.width * 0.15) << rect.dump();
    EXPECT_NEAR(cy, kProbeY + w.y + w.height / 2.0, 6 + w.height * 0.3) << rect.dump();
  }
}

// A reading that finds the text after its wait has gone (the macro was stopped between two
// slices) is no answer of a later wait for the same text: that one reads the screen as it is.
TEST_F(TextWaitSlices, AReadingLeftByAnEarlierWaitAnswersNoLaterOne) {
  auto shown = show(1);
  forget_system_ocr_readings();
  forget_local_ocr_readings();
  forget_text_find_readings();
  const Json params{{"text", "Download"}, {"engine", "system"}};
  // The first slice of a 6 s wait, which answers at its limit long before its reading (which
  // finds the word) ends; no slice follows.
  Json first = params;
  first["timeoutMs"] = 1;
  first["deadlineMs"] = 6000;
  auto early = ocr_dispatch("wait_for_text", first);
  ASSERT_TRUE(early.ok()) << early.error();
  ASSERT_EQ((*early)["found"], false) << early->dump();
  shown->probe->fill(0x24272c);  // the word is gone
  for (uint64_t total : {400u, 9000u}) {
    SCOPED_TRACE("a later wait of " + std::to_string(total) + " ms");
    auto [r, calls] = sliced_wait(params, total, 200);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["found"], false) << "after " << calls << " calls: " << r->dump();
  }
}

}  // namespace
}  // namespace qel::ocr
