// The frame filter of the text rows: the outlines of buttons, keys, pills and boxes told from
// glyphs, and what they hold kept as ink where it is a label.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qel::ocr {

// Shapes that are frames, not glyphs: an outline whose inside, well away from the outline, holds
// a label or an icon on a fill: a button's outline or the edge of its fill round its label (an
// Athena command button's oval, a calculator's key, a pill, a small button whose label touches its
// edge, so that both are one shape), a box round an icon. The inside of a glyph is a stroke or
// an empty counter; that of a word whose glyphs run together into one shape is grey steps all
// through. What differs from the frame's fill well inside it is kept as ink
// (`salvage`): the label, also where it touched the outline.
// The grey steps round a thick stroke (a big bold or pixel-font "0", "4" or "8") enclose a fill
// too, the stroke, and something that differs inside it, the counter. A frame round a label is
// wider than tall, since labels are words, or it stands alone (a box round an icon); a ring
// narrower than tall, or one as wide as tall with a letter of its height right beside it (a bold
// "O" in "OK"), is a glyph.
// An outline drawn as a line, with the same ground inside and out (the grey steps round a thick
// stroke enclose the stroke's own colour), square-cornered and about square, with a box of its
// size beside it, is an icon button (minimise, maximise, close at a title bar's end); standing
// alone, with no glyph of its height beside it, it is an icon (a window's icon at the start of its
// title bar, a picture of a window): neither it nor what it holds is text.
// `only`, when given, names the shapes to weigh: each a box, whose straight top and bottom make
// it a frame however little fill its outline and a label touching it leave.
void sort_out_frames(const cv::Mat& grey, const cv::Mat& labels, const cv::Mat& stats, int n,
                     std::vector<bool>& frame_part, cv::Mat& salvage,
                     const std::vector<bool>* only = nullptr);

}  // namespace qel::ocr
