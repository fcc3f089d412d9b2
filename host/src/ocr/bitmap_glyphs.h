// Glyphs of bitmap fonts read again by their shape where Tesseract's model reads them wrong.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/line_words.h"

namespace qel::ocr {

// Tesseract reads a small bitmap font's period as a comma ("notes,txt", "lost,") and a bold one's
// as both (",."): in fonts such as 6x13 the two fill the same 3x3 cell at the baseline. What tells
// them apart is the comma's tail: it runs down to the left, and in larger fonts it makes a comma
// taller than wide. A period is a dot, as wide as tall, its lower part right under its upper part.
// `mark` is the symbol's box in the prepared block (dark ink on white); the answer is '.' or ','
// when the shape says so, else 0.
char mark_reading(const cv::Mat& prepared, const cv::Rect& mark, int line_height);

// A block that holds one mark alone (a calculator's "(", ")", "-", ".", "=" key): Tesseract's
// model reads a sign by its place among letters, and alone it reads none ("", "¢" for "(", ">"
// for ")"). The mark's shape tells these: one flat bar is "-", two of one width above each
// other "=", a dot "." (its tail makes it ","), a tall narrow stroke whose middle stands left of
// both its ends "(", right of them ")". The answer is empty for any other shape. `prepared` is the
// block handed to Tesseract (dark ink on white); `ink` answers the mark's box in it.
std::string lone_mark(const cv::Mat& prepared, double scale, cv::Rect& ink);

// In a bold bitmap font (7x13B, xmessage's default) an "m" is an "n" whose arch is cut at the top
// by a one-pixel notch where its middle stem begins, with the stems run together right below it.
// Tesseract reads it as "n" ("e-nail", "hone"). An "n" of such a font has one run of ink along
// its top, or (8x13B, 9x15B) its stem and its arch there and a gap between them right below. A
// glyph read as "n" whose shape (the ink under it, dark on white in the prepared block, no wider
// than one glyph) shows three stems across, or a notch at its top over a solid row, is an "m".
// So it is with a "w" of an unsmoothed font (xmessage's default, 5x8): Tesseract reads its two
// joined vees as one "v" or as "u" ("Ansver", "ueekday"). Its middle stem makes three stems
// across, which neither shows. `bold` names a bold font's block, where the "m" is weighed.
void read_notched_arches_as_m(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale,
                              int margin, bool bold);

// Tesseract reads a bracket of a bitmap font at a word's start or end as a quote ("‘room" for
// "(room"): its model takes the thin curve, alone at the edge, for the mark at the top. A quote
// stands in the line's upper part; a bracket runs from the top of the capitals down below the
// baseline, as far as the word's box. Such a mark, its ink bowed (its middle left or right of
// its ends), is a bracket.
void read_tall_quotes_as_brackets(std::vector<BlockWord>& words, const cv::Mat& prepared,
                                  double scale, int margin);

// Tesseract takes a semicolon of a small bitmap font for a colon and a colon for a semicolon
// ("finished:" for "finished;", "home:"): they differ only in their lower mark, a period's dot or
// a comma's tail, a pixel or two. That mark tells them apart as it tells a period from a comma.
void read_colons_by_their_lower_mark(std::vector<BlockWord>& words, const cv::Mat& prepared,
                                     double scale, int margin);

}  // namespace qel::ocr
