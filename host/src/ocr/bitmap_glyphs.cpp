// Glyphs of bitmap fonts read again by their shape where Tesseract's model reads them wrong.
#include "ocr/bitmap_glyphs.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ocr/text_blocks.h"

namespace qel::ocr {

namespace {

constexpr double kMarkHeight = 0.5;  // a period's or comma's ink, share of its word's height

constexpr double kDotShape = 1.3;  // a period is no taller than this many of its widths

constexpr double kCommaShape = 1.6;  // a mark this many widths tall is a comma

constexpr double kDotLean = 0.15;  // a period leans less than this share of its width

constexpr double kMarkBow = 0.2;  // a bracket's middle stands this share of its width off its ends

constexpr double kTallMark = 0.9;  // a mark this share of its word's height high is no quote

constexpr double kOneGlyphWide =
    1.4;  // a lowercase glyph's shape is no wider than this many of its heights

}  // namespace

char mark_reading(const cv::Mat& prepared, const cv::Rect& mark, int line_height) {
  const cv::Rect box = mark & cv::Rect(0, 0, prepared.cols, prepared.rows);
  if (box.width < 2 || box.height < 2) return 0;
  cv::Mat weight;
  cv::subtract(cv::Scalar(255), prepared(box), weight);
  const cv::Rect ink = cv::boundingRect(weight > 255 - kFaintInk);
  if (ink.width < 2 || ink.height < 2 || ink.height > kMarkHeight * line_height) return 0;
  if (ink.height >= kCommaShape * ink.width) return ',';
  if (ink.height > kDotShape * ink.width) return 0;
  // The weighted middle column of the ink's top and bottom thirds.
  auto middle = [&](int y0, int y1) {
    double sum = 0, sx = 0;
    for (int y = y0; y < y1; ++y) {
      const uchar* w = weight.ptr<uchar>(ink.y + y);
      for (int x = 0; x < ink.width; ++x) sum += w[ink.x + x], sx += double(w[ink.x + x]) * x;
    }
    return sum > 0 ? sx / sum : NAN;
  };
  const int third = std::max(1, ink.height / 3);
  const double lean = middle(0, third) - middle(ink.height - third, ink.height);
  return std::isfinite(lean) && std::abs(lean) < kDotLean * ink.width ? '.' : 0;
}

std::string lone_mark(const cv::Mat& prepared, double scale, cv::Rect& ink) {
  const cv::Mat dark = prepared < kFaintInk;
  cv::Mat labels, stats, centres;
  const int n = cv::connectedComponentsWithStats(dark, labels, stats, centres, 8, CV_32S);
  if (n < 2 || n > 3) return "";
  std::vector<cv::Rect> parts;
  for (int i = 1; i < n; ++i) parts.push_back(shape_box(stats, i));
  ink = parts[0];
  for (const cv::Rect& r : parts) ink |= r;
  // A stroke is a screen pixel or two wide: `flat` and `thin` are in screen pixels.
  auto screen = [&](int v) { return double(v) / scale; };
  auto flat = [&](const cv::Rect& r) { return screen(r.height) <= 3 && r.width >= 2 * r.height; };
  if (parts.size() == 2) {
    const cv::Rect &a = parts[0], &b = parts[1];
    const bool stacked = std::abs(a.x - b.x) <= scale && std::abs(a.width - b.width) <= scale &&
                         std::min(a.y + a.height, b.y + b.height) <= std::max(a.y, b.y);
    return flat(a) && flat(b) && stacked ? "=" : "";
  }
  if (flat(ink)) return "-";
  if (screen(ink.width) <= 4 && screen(ink.height) <= 4) {
    const char c = mark_reading(prepared, ink, int(2 * ink.height / kMarkHeight));
    return c ? std::string(1, c) : "";
  }
  if (ink.height < 2 * ink.width) return "";
  // The ink's middle column in the top, middle and bottom fifths.
  auto middle = [&](int y0, int y1) {
    double sum = 0, sx = 0;
    for (int y = ink.y + y0; y < ink.y + y1; ++y) {
      const uchar* d = dark.ptr<uchar>(y);
      for (int x = ink.x; x < ink.x + ink.width; ++x)
        if (d[x]) sum += 1, sx += x;
    }
    return sum > 0 ? sx / sum : NAN;
  };
  const int fifth = std::max(1, ink.height / 5);
  const double top = middle(0, fifth), mid = middle(2 * fifth, ink.height - 2 * fifth),
               bottom = middle(ink.height - fifth, ink.height);
  const double bow = kMarkBow * ink.width;
  if (mid < top - bow && mid < bottom - bow) return "(";
  if (mid > top + bow && mid > bottom + bow) return ")";
  return "";
}

namespace {

// Calls `visit(word, glyph, at)` for each glyph of each word whose text stands at `at` in the
// word's text (a glyph whose text the word does not hold there is passed over), so that a glyph
// read again can mend the word's text in place.
template <typename Visit>
void for_each_placed_glyph(std::vector<BlockWord>& words, Visit visit) {
  for (BlockWord& w : words) {
    size_t at = 0;
    for (Glyph& g : w.glyphs) {
      const size_t here = at;
      at += g.text.size();
      if (g.text.empty() || here >= w.text.size() || w.text[here] != g.text[0]) continue;
      visit(w, g, here);
    }
  }
}

}  // namespace

void read_notched_arches_as_m(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale,
                              int margin, bool bold) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  for_each_placed_glyph(words, [&](BlockWord& w, Glyph& g, size_t here) {
    const bool arch = bold && g.text == "n", vee = g.text == "v" || g.text == "u";
    if (!(arch || vee)) return;
    const cv::Rect word_box =
        cv::Rect(px(w.box.x), px(w.box.y), px(w.box.x + w.box.width) - px(w.box.x),
                 px(w.box.y + w.box.height) - px(w.box.y)) &
        cv::Rect(0, 0, prepared.cols, prepared.rows);
    if (word_box.width < 2 || word_box.height < 2) return;
    const cv::Mat ink = prepared(word_box) < kFaintInk;
    cv::Mat labels;
    cv::connectedComponents(ink, labels, 8, CV_32S);
    // The shape under the glyph's middle, below the top of its x-height (the arch's own row).
    const int cx = std::clamp(px(g.centre()) - word_box.x, 0, ink.cols - 1);
    int own = 0;
    for (int y = ink.rows - 1; y >= 0 && !own; --y) own = labels.at<int>(y, cx);
    if (!own) return;
    std::vector<cv::Point> on;
    cv::findNonZero(labels == own, on);
    const cv::Rect shape = cv::boundingRect(on);
    if (shape.width > kOneGlyphWide * shape.height) return;  // neighbours that touch it
    // The runs of its ink along row y, and whether they are one run across all of it.
    auto runs_at = [&](int y) {
      int runs = 0;
      for (int x = shape.x, inside = 0; x <= shape.x + shape.width; ++x) {
        const bool set = x < shape.x + shape.width && labels.at<int>(y, x) == own;
        if (set && !inside) ++runs;
        inside = set;
      }
      return runs;
    };
    int most = 0;
    for (int y = shape.y; y < shape.y + shape.height; ++y) most = std::max(most, runs_at(y));
    const int below = shape.y + int(std::lround(scale));  // the screen's next row
    const bool notched =
        runs_at(shape.y) == 2 && below < shape.y + shape.height && runs_at(below) == 1 &&
        cv::countNonZero(labels.row(below).colRange(shape.x, shape.x + shape.width) == own) ==
            shape.width;
    // A bold "w": its two feet apart at the bottom under a row solid across (where its middle
    // stem meets the outer ones).
    bool feet = false;
    if (vee && runs_at(shape.y + shape.height - 1) == 2)
      for (int y = shape.y + shape.height / 2; y < shape.y + shape.height - 1 && !feet; ++y)
        feet = cv::countNonZero(labels.row(y).colRange(shape.x, shape.x + shape.width) == own) ==
               shape.width;
    if (most < 3 && !(arch && notched) && !feet) return;
    g.text = arch ? "m" : "w";
    w.text[here] = g.text[0];
  });
}

void read_tall_quotes_as_brackets(std::vector<BlockWord>& words, const cv::Mat& prepared,
                                  double scale, int margin) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  static const std::vector<std::string> quotes = {"'",      "`",      "\u2018", "\u2019",
                                                  "\u201c", "\u201d", "\""};
  for (BlockWord& w : words) {
    if (w.glyphs.size() < 2) continue;
    for (const bool first : {true, false}) {
      Glyph& g = first ? w.glyphs.front() : w.glyphs.back();
      if (std::find(quotes.begin(), quotes.end(), g.text) == quotes.end()) continue;
      const size_t at = first ? 0 : w.text.size() - g.text.size();
      if (w.text.compare(at, g.text.size(), g.text) != 0) continue;
      const cv::Rect column =
          cv::Rect(px(g.left), px(w.box.y), std::max(1, px(g.right) - px(g.left)),
                   px(w.box.y + w.box.height) - px(w.box.y)) &
          cv::Rect(0, 0, prepared.cols, prepared.rows);
      if (column.width < 1 || column.height < 2) continue;
      const cv::Mat dark = prepared(column) < kFaintInk;
      const cv::Rect ink = cv::boundingRect(dark);
      if (ink.height < kTallMark * column.height || ink.height < 2 * ink.width) continue;
      auto middle = [&](int y0, int y1) {
        double sum = 0, sx = 0;
        for (int y = ink.y + y0; y < ink.y + y1; ++y)
          for (int x = ink.x; x < ink.x + ink.width; ++x)
            if (dark.at<uchar>(y, x)) sum += 1, sx += x;
        return sum > 0 ? sx / sum : NAN;
      };
      const int fifth = std::max(1, ink.height / 5);
      const double top = middle(0, fifth), mid = middle(2 * fifth, ink.height - 2 * fifth),
                   bottom = middle(ink.height - fifth, ink.height), bow = kMarkBow * ink.width;
      const char* bracket = mid < top - bow && mid < bottom - bow   ? "("
                            : mid > top + bow && mid > bottom + bow ? ")"
                                                                    : nullptr;
      if (!bracket || (first && *bracket != '(') || (!first && *bracket != ')')) continue;
      w.text.replace(at, g.text.size(), bracket);
      g.text = bracket;
    }
  }
}

void read_colons_by_their_lower_mark(std::vector<BlockWord>& words, const cv::Mat& prepared,
                                     double scale, int margin) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  for_each_placed_glyph(words, [&](BlockWord& w, Glyph& g, size_t here) {
    if (g.text != ":" && g.text != ";") return;
    // The word's shapes, and the two of them whose middles lie in the glyph's columns.
    const cv::Rect area =
        cv::Rect(px(w.box.x) - 1, px(w.box.y) - 1, px(w.box.x + w.box.width) - px(w.box.x) + 2,
                 px(w.box.y + w.box.height) - px(w.box.y) + int(std::lround(3 * scale))) &
        cv::Rect(0, 0, prepared.cols, prepared.rows);
    if (area.width < 2 || area.height < 4) return;
    cv::Mat labels, stats, centres;
    const int n = cv::connectedComponentsWithStats(prepared(area) < kFaintInk, labels, stats,
                                                   centres, 8, CV_32S);
    std::vector<cv::Rect> marks;
    for (int i = 1; i < n; ++i) {
      const double mid = area.x + centres.at<double>(i, 0);
      if (mid >= px(g.left) - scale && mid <= px(g.right) + scale)
        marks.push_back(shape_box(stats, i) + area.tl());
    }
    if (marks.size() != 2) return;
    const bool first_lower = marks[0].y > marks[1].y;
    const cv::Rect &lower = marks[first_lower ? 0 : 1], &upper = marks[first_lower ? 1 : 0];
    // A tail that leans too little for a comma alone still reaches below the dot above it.
    char c = mark_reading(prepared, lower, area.height);
    if (!c && lower.height > upper.height && lower.width <= upper.width + 2) c = ',';
    if (!c) return;
    g.text = c == '.' ? ":" : ";";
    w.text[here] = g.text[0];
  });
}

}  // namespace qel::ocr
