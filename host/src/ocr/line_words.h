// The words of a block's lines after Tesseract: its text taken as the screen shows it, blanks
// measured against the line's own spacing, words split and joined where the ink tells.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/ocr.h"

namespace qel::ocr {

constexpr int kFaintInk = 192;  // grey of a prepared block below which a pixel is ink

std::string take_text(char* s);

// Tesseract reads a zero as the letter O where its glyph is a plain oval (a pixel font's, a
// big heading's), most of all at the start of a number ("O0048"). A word of digits with O in it
// and no other letter is a number: its O is a zero.
void read_number_as_digits(std::string& word);

bool ascii_alnum_or_other(unsigned char c);

// One glyph of a word as Tesseract placed it: its columns, block pixels.
struct Glyph {
  double left = 0, right = 0;
  bool alnum = false;
  std::string text;
  double centre() const { return (left + right) / 2; }
};

// One block's words, boxes in pixels of the block (its top-left at 0, 0).
struct BlockWord {
  std::string text;
  OcrBox box;
  bool line_start = false;
  std::vector<Glyph> glyphs;
};

struct BlockReading {
  std::vector<BlockWord> words;
  bool cut = false;  // stopped by the deadline before its last word: not the block's reading
};

// The spacing of one line's glyphs, from its words as Tesseract found them: the gap between
// neighbouring glyphs inside a word, the gap at a blank between two words that meet with letters
// or digits, and, for a monospace font (glyph centres on one pitch), the pitch.
// The gaps between glyphs as the ink shows them. Tesseract's glyph boxes of small text (10-12 px)
// overlap their neighbours or stand off their ink by a pixel or two, as much as a blank is wide
// there, so the glyph boxes alone cannot tell a blank from the gap inside a word ("foll ows",
// "Okonkwo&"). The block handed to Tesseract shows the gap itself: the widest run of columns
// without ink between two glyphs.
struct BlockInk {
  const cv::Mat& prepared;  // dark ink on white, enlarged by `scale`, framed by `margin`
  double scale;
  int margin;
  // The widest run of columns without ink between block columns `from` and `to`, in the rows
  // `top` to `bottom` (block pixels), in block pixels.
  double gap(double from, double to, double top, double bottom) const {
    auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
    const int x0 = std::clamp(px(from), 0, prepared.cols),
              x1 = std::clamp(px(to), 0, prepared.cols);
    const int y0 = std::clamp(px(top), 0, prepared.rows),
              y1 = std::clamp(px(bottom), 0, prepared.rows);
    if (x1 <= x0 || y1 <= y0) return 0;
    cv::Mat columns;
    cv::reduce(prepared(cv::Rect(x0, y0, x1 - x0, y1 - y0)) < kFaintInk, columns, 0,
               cv::REDUCE_MAX);
    int widest = 0;
    for (int x = 0, run = 0; x < columns.cols; ++x) {
      run = columns.at<uchar>(0, x) ? 0 : run + 1;
      widest = std::max(widest, run);
    }
    return widest / scale;
  }
};

// Tesseract leaves out an underscore between two words ("backup" "0517.tar.gz" for
// backup_0517.tar.gz): its model sees the flat stroke at the baseline as part of a blank. The
// block shows it: ink in the gap between the words that is flat, lies in the line's lower part and
// spans most of the gap. An underline under a link is as flat, but runs on under the words' own
// letters, which an underscore does not.
void restore_underscores(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale,
                         int margin);

// Tesseract also reads two words as one where the blank between them is narrow for its model
// ("+1555" for "+1 555" in a field): a gap between two letters or digits of a word as wide as
// the line's own blanks between words (or, in a monospace line, a whole empty cell) is a blank.
// Only a line with a blank of its own to measure is split, and only where the gap stands clearly
// apart from its glyph gaps.
void split_at_blanks(std::vector<BlockWord>& words, const BlockInk& ink);

// Tesseract splits a word at inner punctuation that the screen shows without a gap ("READY",
// "-", "42" for READY-42; "anna." "berg@example.org"): neighbours of one line with punctuation
// at the seam and no blank between them (by the line's own spacing) are one word. It splits small
// text between letters too ("betwee" "n", "approva" "l"): neighbours that meet with letters or
// digits are one word where the ink between them is plainly the gap inside a word.
void join_split_words(std::vector<BlockWord>& words, const BlockInk& ink);

void size_lone_letters(std::vector<OcrLine>& lines);

}  // namespace qel::ocr
