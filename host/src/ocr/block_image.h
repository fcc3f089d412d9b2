// A text block made ready for Tesseract: its row's ink as dark text on white, enlarged as its
// glyphs are drawn.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "ocr/text_blocks.h"

namespace qel::ocr {

double median_of(std::vector<double> v);

// How a block's glyphs are drawn.
struct BlockLook {
  bool unsmoothed = false;  // drawn without smoothing at the screen's pixels (see ink_runs)
  bool bold = false;        // unsmoothed, with strokes two pixels wide (see ink_runs)
};

// The block as dark text on white, enlarged by `scale`, with a white margin that Tesseract wants
// around a text line. Only the glyphs and a narrow band around them are kept: the background is
// what lies in that band (the fill of a button, a field, a bar), and the text is what differs
// from it (255 - |grey - background|, stretched). Whatever lies farther out (the page around a
// button, another region past a field's border) is white, so a label on a coloured control reads
// as plain text on white whatever surrounds the control.
cv::Mat block_for_tesseract(const cv::Mat& grey, const cv::Mat& glyph_ink,
                            const cv::Mat& outline_ink, const TextBlock& block, double scale,
                            int margin, BlockLook& look);

}  // namespace qel::ocr
