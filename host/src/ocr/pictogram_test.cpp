// Which one-character words the local engine takes for pictures, on crops of real screens (private
// displays with openbox in its default theme, Chromium's page of a settings form): the window icons
// at the start of title bars, which the recogniser reads as lone letters or CJK characters, and the
// buttons at their end read as a word of letters ("Bo"), go, in either title font openbox picks;
// the lone characters and short words of xcalc's keys, of terminals, of a page's breadcrumb, field
// and buttons and of a one-letter title stay. Each box is where the engine read the word on that
// screen.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "ocr/local_pipeline.h"
#include "ocr/test_fixtures.h"

namespace qel::ocr {
namespace {

struct Case {
  const char* picture;
  const char* text;
  OcrBox box;
  bool pictogram;
  const char* what;
};

TEST(LocalPictograms, WindowIconsGoAndLoneCharactersOfRealScreensStay) {
  const Case cases[] = {
      // openbox's own icon (a grey page) on a short window's bar, the dark desktop just left of the
      // frame: most of each row round it is not the bar's grey.
      {"xedit-narrow-title-bar.png",
       "直",
       {46, 13, 6, 14},
       true,
       "openbox's icon beside the desktop"},
      // xterm's icon, drawn in one-pixel red and blue lines, on an inactive grey bar (read over the
      // blue stem only) and on the active blue one.
      {"xterm-inactive-title-bar.png", "1", {48, 16, 4, 10}, true, "xterm's icon, inactive bar"},
      {"xterm-active-title-bar.png", "X", {48, 16, 6, 16}, true, "xterm's icon, active bar"},
      // xcalc's shaded calculator, 8 by 14 px, under the bar's bright top line.
      {"xcalc-window.png", "童", {29, 14, 6, 14}, true, "xcalc's icon"},
      // xman's own icon, a page outlined in black and ruled inside, read on the title's line in
      // Liberation Sans (the default title font where it is installed).
      {"xman-title-bar.png", "面", {38, 13, 6, 15}, true, "xman's icon"},
      // Minimise and maximise at a bold title's end, read as one word with Latin letters.
      {"xedit-bold-title-buttons.png", "Bo", {65, 11, 28, 18}, true, "buttons, inactive bar"},
      {"yad-bold-title-buttons.png", "nD", {65, 10, 25, 21}, true, "buttons, active bar"},
      // The same in a theme whose title starts beside the icon.
      {"xcalc-natura-title-bar.png", "重", {27, 11, 7, 18}, true, "xcalc's icon beside the title"},
      {"xcalc-window.png", "1", {84, 366, 8, 20}, false, "xcalc key"},
      {"xcalc-window.png", "7", {86, 306, 7, 20}, false, "xcalc key"},
      {"xcalc-window.png", "C", {174, 277, 7, 18}, false, "xcalc key"},
      {"xcalc-window.png", "+", {219, 368, 6, 16}, false, "xcalc key"},
      {"xcalc-window.png", "-", {218, 338, 5, 15}, false, "xcalc key"},
      {"xcalc-window.png", "=", {219, 402, 5, 11}, false, "xcalc key"},
      {"xcalc-window.png", "÷", {218, 278, 7, 19}, false, "xcalc key"},
      {"xcalc-window.png", "√", {126, 98, 6, 14}, false, "xcalc key"},
      {"xcalc-window.png", "(", {131, 218, 7, 17}, false, "xcalc key"},
      {"xcalc-window.png", ")", {174, 219, 5, 13}, false, "xcalc key"},
      {"xcalc-window.png", "e", {42, 160, 6, 14}, false, "xcalc key"},
      {"xcalc-window.png", "π", {41, 220, 6, 17}, false, "xcalc key"},
      {"xcalc-window.png", "0", {226, 42, 5, 10}, false, "xcalc's display"},
      // Short words of two or three characters, Latin or signs, on keys, in a terminal and on a
      // page.
      {"xcalc-window.png", "AC", {215, 98, 14, 16}, false, "xcalc key"},
      {"xcalc-window.png", "EE", {81, 156, 17, 20}, false, "xcalc key"},
      {"xcalc-window.png", "or", {127, 188, 13, 18}, false, "xcalc key"},
      {"xcalc-window.png", "x!", {83, 218, 12, 18}, false, "xcalc key"},
      {"xcalc-window.png", "+/-", {167, 398, 22, 16}, false, "xcalc key"},
      {"xterm-terminals.png", "OK", {200, 28, 15, 21}, false, "dark terminal"},
      {"form-breadcrumb-and-field.png", "+1", {113, 125, 16, 23}, false, "a field's value"},
      {"form-breadcrumb-and-field.png", "CSV", {340, 216, 24, 20}, false, "a button's label"},
      {"form-breadcrumb-and-field.png", "Re:", {131, 258, 24, 20}, false, "a line of text"},
      {"xterm-terminals.png", "A", {57, 28, 9, 23}, false, "dark terminal"},
      {"xterm-terminals.png", "=", {126, 28, 9, 23}, false, "dark terminal"},
      {"xterm-terminals.png", "X", {230, 28, 8, 23}, false, "dark terminal"},
      {"xterm-terminals.png", "1", {249, 28, 9, 23}, false, "dark terminal"},
      {"xterm-terminals.png", "a", {9, 268, 7, 17}, false, "light terminal"},
      {"xterm-terminals.png", ":", {119, 268, 7, 17}, false, "light terminal"},
      {"xterm-terminals.png", "C", {136, 268, 7, 17}, false, "light terminal"},
      {"xterm-terminals.png", "x", {164, 252, 7, 6}, false, "a one-letter title"},
      {"form-breadcrumb-and-field.png", "/", {35, 13, 7, 20}, false, "breadcrumb"},
      {"form-breadcrumb-and-field.png", "/", {221, 13, 8, 20}, false, "breadcrumb"},
      {"form-breadcrumb-and-field.png", "&", {382, 260, 7, 17}, false, "a line of text"},
  };
  std::string wrong;
  for (const Case& c : cases) {
    const cv::Mat bgr = cv::imread(testing::testdata(c.picture).string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << c.picture;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<OcrLine> lines{OcrLine{c.text, {OcrWord{c.text, c.box}}}};
    drop_pictograms(lines, rgb.data, uint32_t(rgb.cols), uint32_t(rgb.rows));
    if (lines.empty() != c.pictogram)
      wrong += std::string("\n  '") + c.text + "' (" + c.what + ", " + c.picture +
               "): " + (c.pictogram ? "kept" : "dropped");
  }
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace qel::ocr
