// The words of a block's lines after Tesseract: its text taken as the screen shows it, blanks
// measured against the line's own spacing, words split and joined where the ink tells.
#include "ocr/line_words.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "ocr/block_image.h"

namespace qel::ocr {

namespace {

// Word spacing of a line (see blank_between).
constexpr size_t kMinPitchSamples = 5;  // glyph steps needed to call a line monospace

constexpr double kPitchTolerance = 0.12;  // steps this near the pitch are on it

constexpr double kGlyphGap = 0.08;  // glyph gap inside words, word heights, when unmeasured

constexpr double kBlankGap = 0.38;  // gap at a blank, word heights, when unmeasured

constexpr double kMinBlankStep = 0.12;  // a blank is at least this much wider than a glyph gap

constexpr double kUnmeasuredBlank = 0.75;  // share of the estimated blank that is a blank

constexpr double kUnderline = 0.9;  // share of a word's columns that an underline covers

constexpr double kSplitBlank = 0.8;  // share of the line's blank at which a gap in a word is one

constexpr double kWidestBlank = 1.5;  // a blank is no wider than this many word heights

constexpr double kSplitInk = 0.6;  // share of the way from glyph gap to blank (ink) that splits

constexpr double kJoinInk = 0.25;  // and below which two words are one

constexpr double kFullBlank = 0.75;  // share of the line's blank that is a blank by an underscore

}  // namespace

std::string take_text(char* s) {
  std::string out = s ? s : "";
  delete[] s;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void read_number_as_digits(std::string& word) {
  size_t digits = 0, ohs = 0;
  for (char c : word) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      ++digits;
    else if (c == 'O' || c == 'o')
      ++ohs;
    else if (c != ',' && c != '.')
      return;
  }
  if (digits < 2 || ohs == 0) return;
  for (char& c : word)
    if (c == 'O' || c == 'o') c = '0';
}

bool ascii_alnum_or_other(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

namespace {

// The ink gap between glyph `a` and glyph `b` (its right neighbour) of words of the rows `top`
// to `bottom`.
double ink_gap(const BlockInk& ink, const Glyph& a, const Glyph& b, double top, double bottom) {
  return ink.gap(a.centre(), b.centre(), top, bottom);
}

struct LineSpacing {
  double glyph_gap = NAN, blank_gap = NAN, pitch = NAN;
  // The same two gaps as the ink shows them (see BlockInk), where the block is at hand.
  double ink_glyph = NAN, ink_blank = NAN;
};

LineSpacing line_spacing(const std::vector<BlockWord>& words, size_t begin, size_t end,
                         const BlockInk* ink) {
  std::vector<double> inner, blanks, pitches, ink_inner, ink_blanks, heights;
  for (size_t i = begin; i < end; ++i) heights.push_back(words[i].box.height);
  // A gap wider than the words are high is no blank but the space between columns or beside an
  // icon: it does not measure the line's blank.
  const double widest_blank = kWidestBlank * median_of(heights);
  for (size_t i = begin; i < end; ++i) {
    const auto& g = words[i].glyphs;
    const OcrBox& box = words[i].box;
    for (size_t k = 1; k < g.size(); ++k) {
      inner.push_back(g[k].left - g[k - 1].right);
      if (ink && g[k].alnum && g[k - 1].alnum)
        ink_inner.push_back(ink_gap(*ink, g[k - 1], g[k], box.y, box.y + box.height));
      // Narrow glyphs (punctuation, i, l) too: in a monospace face they keep the pitch, in a
      // proportional one they are off it.
      pitches.push_back(g[k].centre() - g[k - 1].centre());
    }
    if (i > begin) {
      const auto& p = words[i - 1].glyphs;
      if (!p.empty() && !g.empty() && p.back().alnum && g.front().alnum) {
        blanks.push_back(g.front().left - p.back().right);
        if (ink) {
          const OcrBox& a = words[i - 1].box;
          const double gap = ink_gap(*ink, p.back(), g.front(), std::min(a.y, box.y),
                                     std::max(a.y + a.height, box.y + box.height));
          if (gap <= widest_blank) ink_blanks.push_back(gap);
        }
      }
    }
  }
  LineSpacing s;
  s.glyph_gap = median_of(inner);
  s.blank_gap = median_of(blanks);
  s.ink_glyph = median_of(ink_inner);
  s.ink_blank = median_of(ink_blanks);
  if (pitches.size() >= kMinPitchSamples) {
    const double p = median_of(pitches);
    // A proportional font has steps of many widths (i, m, W); a monospace one nearly none off
    // its pitch.
    size_t off = size_t(std::count_if(pitches.begin(), pitches.end(), [&](double v) {
      return std::abs(v - p) > kPitchTolerance * p;
    }));
    if (p > 0 && off * 10 <= pitches.size()) s.pitch = p;
  }
  return s;
}

// Where the line's ink gaps are measured and stand apart, how far `gap` (an ink gap) lies on the
// way from the gap inside the line's words (0) to its blanks (1); NAN where the ink cannot tell.
double ink_share(double gap, const LineSpacing& s, double height) {
  if (!std::isfinite(s.ink_glyph) || !std::isfinite(s.ink_blank)) return NAN;
  const double step = s.ink_blank - s.ink_glyph;
  if (step < kMinBlankStep * height) return NAN;
  return (gap - s.ink_glyph) / step;
}

// The ink gap at the seam of two neighbouring words of one line.
double seam_gap(const BlockInk& ink, const BlockWord& prev, const BlockWord& next) {
  const double from =
      prev.glyphs.empty() ? prev.box.x + prev.box.width / 2 : prev.glyphs.back().centre();
  const double to =
      next.glyphs.empty() ? next.box.x + next.box.width / 2 : next.glyphs.front().centre();
  const double top = std::min(prev.box.y, next.box.y);
  const double bottom = std::max(prev.box.y + prev.box.height, next.box.y + next.box.height);
  return ink.gap(from, to, top, bottom);
}

// Whether the screen shows a blank between two neighbouring words of one line. In a monospace
// line a blank is an empty cell: the glyph centres across it stand two pitches apart, not one.
// Otherwise the gap between the glyphs is weighed against the line's own gaps, as the ink shows
// them where it can tell, else as Tesseract's glyph boxes do: nearer to the gap inside its words,
// no blank; nearer to its blanks between words, a blank. A line without a blank of its own takes
// the width of a blank in a text face (about a third of its word height).
bool blank_between(const BlockWord& prev, const BlockWord& next, const LineSpacing& s,
                   double height, const BlockInk* ink) {
  const double a_right =
      prev.glyphs.empty() ? prev.box.x + prev.box.width : prev.glyphs.back().right;
  const double b_left = next.glyphs.empty() ? next.box.x : next.glyphs.front().left;
  if (std::isfinite(s.pitch) && !prev.glyphs.empty() && !next.glyphs.empty())
    return next.glyphs.front().centre() - prev.glyphs.back().centre() > 1.5 * s.pitch;
  if (ink) {
    const double share = ink_share(seam_gap(*ink, prev, next), s, height);
    if (std::isfinite(share)) return share > 0.5;
  }
  const double tight = std::isfinite(s.glyph_gap) ? std::max(0.0, s.glyph_gap) : kGlyphGap * height;
  double wide = std::isfinite(s.blank_gap) ? s.blank_gap : kBlankGap * height;
  wide = std::max(wide, tight + kMinBlankStep * height);
  // Without a blank of its own to measure, the line's blank is only estimated: a gap must come
  // near to it (a monospace hyphen stands well apart from its neighbours, yet is no blank).
  const double share = std::isfinite(s.blank_gap) ? 0.5 : kUnmeasuredBlank;
  return b_left - a_right > tight + share * (wide - tight);
}

bool full_blank_between(const BlockWord& prev, const BlockWord& next, const LineSpacing& s,
                        double height) {
  const double a_right =
      prev.glyphs.empty() ? prev.box.x + prev.box.width : prev.glyphs.back().right;
  const double b_left = next.glyphs.empty() ? next.box.x : next.glyphs.front().left;
  const double wide = std::isfinite(s.blank_gap) ? s.blank_gap : kBlankGap * height;
  return b_left - a_right > kFullBlank * wide;
}

}  // namespace

void restore_underscores(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale,
                         int margin) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  for (size_t i = 1; i < words.size(); ++i) {
    BlockWord& prev = words[i - 1];
    BlockWord& next = words[i];
    if (next.line_start || prev.text.empty() || next.text.empty()) continue;
    if (prev.text.back() == '_' || next.text.front() == '_') continue;  // read, not left out
    const double a = prev.glyphs.empty() ? prev.box.x + prev.box.width : prev.glyphs.back().right;
    const double top = std::min(prev.box.y, next.box.y);
    const double bottom = std::max(prev.box.y + prev.box.height, next.box.y + next.box.height);
    const double h = bottom - top;
    // The gap as the block shows it: Tesseract's glyph boxes reach into an underscore's cell.
    // The columns between the two glyphs at the seam that are empty above the baseline.
    const int from = std::max(0, px(prev.glyphs.empty() ? a : prev.glyphs.back().centre()));
    const int to = std::min(prepared.cols,
                            px(next.glyphs.empty() ? next.box.x : next.glyphs.front().centre()));
    const int upper0 = std::max(0, px(top)), upper1 = std::min(prepared.rows, px(top + 0.75 * h));
    if (to - from < 2 || upper1 <= upper0) continue;
    cv::Mat columns;
    cv::reduce(prepared(cv::Rect(from, upper0, to - from, upper1 - upper0)) < kFaintInk, columns, 0,
               cv::REDUCE_MAX);
    int x0 = 0, x1 = 0;
    for (int x = 0, run = 0; x < columns.cols; ++x) {
      run = columns.at<uchar>(0, x) ? 0 : run + 1;
      if (run > x1 - x0) x0 = from + x - run + 1, x1 = from + x + 1;
    }
    if (x1 - x0 < 0.2 * h * scale) continue;
    const int y0 = std::max(0, px(top + 0.5 * h)),
              y1 = std::min(prepared.rows, px(bottom + 0.4 * h));
    if (y1 <= y0) continue;
    // A one-pixel stroke, enlarged, is half as dark as the letters' stems.
    cv::Mat dark = prepared(cv::Rect(x0, y0, x1 - x0, y1 - y0)) < kFaintInk;
    std::vector<cv::Point> on;
    cv::findNonZero(dark, on);
    if (on.empty()) continue;
    const cv::Rect ink = cv::boundingRect(on);
    if (ink.width < 0.6 * (x1 - x0) || ink.height > std::max(2.0, 0.15 * h * scale)) continue;
    // The same rows under the word before: an underline covers every column of it, a letter's
    // foot (L, O, G) at the baseline leaves the gaps between the letters open.
    const int under0 = std::max(0, px(prev.box.x)), under1 = std::min(prepared.cols, px(a));
    if (under1 - under0 >= 2) {
      cv::Mat band =
          prepared(cv::Rect(under0, y0 + ink.y, under1 - under0, ink.height)) < kFaintInk;
      cv::Mat columns;
      cv::reduce(band, columns, 0, cv::REDUCE_MAX);
      if (cv::countNonZero(columns) >= kUnderline * columns.total()) continue;
    }
    prev.text += "_" + next.text;
    const double right = std::max(prev.box.x + prev.box.width, next.box.x + next.box.width);
    const double y = std::min(prev.box.y, next.box.y);
    prev.box = OcrBox{prev.box.x, y, right - prev.box.x, bottom - y};
    prev.glyphs.push_back(Glyph{(x0 - margin) / scale, (x1 - margin) / scale, false, "_"});
    prev.glyphs.insert(prev.glyphs.end(), next.glyphs.begin(), next.glyphs.end());
    words.erase(words.begin() + long(i));
    --i;
  }
}

namespace {

// The spacing and the median word height of the line that starts at words[first].
std::pair<LineSpacing, double> measure_line(const std::vector<BlockWord>& words, size_t first,
                                            const BlockInk* ink) {
  size_t end = first + 1;
  while (end < words.size() && !words[end].line_start) ++end;
  std::vector<double> heights;
  for (size_t k = first; k < end; ++k) heights.push_back(words[k].box.height);
  return {line_spacing(words, first, end, ink), median_of(heights)};
}

}  // namespace

void split_at_blanks(std::vector<BlockWord>& words, const BlockInk& ink) {
  std::vector<BlockWord> out;
  LineSpacing spacing;
  double height = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0 || words[i].line_start) std::tie(spacing, height) = measure_line(words, i, &ink);
    BlockWord& w = words[i];
    std::string joined;
    for (const Glyph& g : w.glyphs) joined += g.text;
    const bool measured = std::isfinite(spacing.pitch) || std::isfinite(spacing.blank_gap);
    if (!measured || w.glyphs.size() < 2 || joined != w.text) {
      out.push_back(std::move(w));
      continue;
    }
    auto blank_at = [&](size_t k) {
      const Glyph &a = w.glyphs[k - 1], &b = w.glyphs[k];
      // Between letters or digits only: Tesseract's boxes of punctuation stand off their ink.
      if (!a.alnum || !b.alnum) return false;
      // A narrow glyph (l, i) stands off its cell's centre: an empty cell leaves a gap of a cell.
      if (std::isfinite(spacing.pitch))
        return b.centre() - a.centre() > 1.5 * spacing.pitch &&
               b.left - a.right >= kSplitBlank * spacing.pitch;
      const double tight =
          std::isfinite(spacing.glyph_gap) ? std::max(0.0, spacing.glyph_gap) : kGlyphGap * height;
      const double wide = spacing.blank_gap;
      if (wide < tight + kMinBlankStep * height) return false;
      if (b.left - a.right < std::max(kSplitBlank * wide, tight + kSplitBlank * (wide - tight)))
        return false;
      // The boxes of small glyphs stand apart where their ink does not ("foll" "ows"): the ink,
      // where it can tell, must show the blank too.
      const double share =
          ink_share(ink_gap(ink, a, b, w.box.y, w.box.y + w.box.height), spacing, height);
      return !std::isfinite(share) || share >= kSplitInk;
    };
    size_t from = 0;
    bool first = true;
    auto emit = [&](size_t to) {
      BlockWord part;
      part.line_start = first && w.line_start;
      part.glyphs.assign(w.glyphs.begin() + long(from), w.glyphs.begin() + long(to));
      for (const Glyph& g : part.glyphs) part.text += g.text;
      const double left = from == 0 ? w.box.x : part.glyphs.front().left;
      const double right = to == w.glyphs.size() ? w.box.x + w.box.width : part.glyphs.back().right;
      part.box = OcrBox{left, w.box.y, right - left, w.box.height};
      out.push_back(std::move(part));
      first = false;
      from = to;
    };
    for (size_t k = 1; k < w.glyphs.size(); ++k)
      if (blank_at(k)) emit(k);
    if (from == 0)
      out.push_back(std::move(w));
    else
      emit(w.glyphs.size());
  }
  words = std::move(out);
}

void join_split_words(std::vector<BlockWord>& words, const BlockInk& ink) {
  std::vector<BlockWord> out;
  LineSpacing spacing;
  double height = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0 || words[i].line_start) std::tie(spacing, height) = measure_line(words, i, &ink);
    BlockWord& w = words[i];
    if (!out.empty() && !w.line_start) {
      BlockWord& prev = out.back();
      bool seam = !prev.text.empty() && !w.text.empty() &&
                  (!ascii_alnum_or_other(static_cast<unsigned char>(prev.text.back())) ||
                   !ascii_alnum_or_other(static_cast<unsigned char>(w.text.front())));
      // An underscore fills its whole cell, without the side bearings of other glyphs: beside
      // it only a full blank is a blank.
      const bool underscore = prev.text.back() == '_' || w.text.front() == '_';
      bool join = seam && (underscore ? !full_blank_between(prev, w, spacing, height)
                                      : !blank_between(prev, w, spacing, height, &ink));
      if (!seam && !prev.text.empty() && !w.text.empty() && !std::isfinite(spacing.pitch)) {
        const double share = ink_share(seam_gap(ink, prev, w), spacing, height);
        join = std::isfinite(share) && share < kJoinInk;
      }
      if (join) {
        double x0 = std::min(prev.box.x, w.box.x), y0 = std::min(prev.box.y, w.box.y);
        double x1 = std::max(prev.box.x + prev.box.width, w.box.x + w.box.width);
        double y1 = std::max(prev.box.y + prev.box.height, w.box.y + w.box.height);
        prev.text += w.text;
        prev.box = OcrBox{x0, y0, x1 - x0, y1 - y0};
        prev.glyphs.insert(prev.glyphs.end(), w.glyphs.begin(), w.glyphs.end());
        continue;
      }
    }
    out.push_back(std::move(w));
  }
  words = std::move(out);
}

namespace {

// --- lone letters ---

// A letter alone in its block (a calculator's hex key "C", a one-letter button) whose capital and
// small forms have one shape ("C" and "c", "S" and "s", "X" and "x"): Tesseract tells them by
// their height against the line's other letters, and alone it has none ("c" for the key "C").
// The words around it show the font's two heights: words of small letters without ascenders
// ("or", "sin") its x-height, capitals and digits ("DEG", "7") its capital height. The letter
// takes the form whose height its own is nearer to.
constexpr double kNearbyLetters =
    12;  // words this many of its heights away show its font's heights

constexpr double kSameFontHeight = 2.0;  // and are no more than this many times taller or lower

constexpr std::string_view kSizedOnly =
    "cosuvwxz";  // small letters that are their capitals made small

}  // namespace

void size_lone_letters(std::vector<OcrLine>& lines) {
  auto all_of = [](const std::string& t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(),
                                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  auto short_small = [](unsigned char c) {
    return std::string_view("acemnorsuvwxz").find(char(c)) != std::string_view::npos;
  };
  auto tall = [](unsigned char c) {
    return std::isdigit(c) || (std::isupper(c) && c != 'Q' && c != 'J');
  };
  auto sized_only = [](const std::string& t) {
    return t.size() == 1 && kSizedOnly.find(char(std::tolower(static_cast<unsigned char>(t[0])))) !=
                                std::string_view::npos;
  };
  for (auto& line : lines)
    for (auto& lone : line.words) {
      if (!sized_only(lone.text) || lone.rect.height <= 0) continue;
      const double h = lone.rect.height, cx = lone.rect.x + lone.rect.width / 2,
                   cy = lone.rect.y + h / 2;
      std::vector<double> small, capital;
      for (const auto& other : lines)
        for (const auto& w : other.words) {
          if (&w == &lone || sized_only(w.text)) continue;
          const double wx = w.rect.x + w.rect.width / 2, wy = w.rect.y + w.rect.height / 2;
          if (std::hypot(wx - cx, wy - cy) > kNearbyLetters * h ||
              w.rect.height > kSameFontHeight * h || w.rect.height * kSameFontHeight < h)
            continue;
          if (all_of(w.text, short_small))
            small.push_back(w.rect.height);
          else if (all_of(w.text, tall))
            capital.push_back(w.rect.height);
        }
      if (small.empty() || capital.empty()) continue;
      const double x_height = median_of(small), cap_height = median_of(capital);
      if (cap_height <= x_height) continue;
      const unsigned char c = static_cast<unsigned char>(lone.text[0]);
      lone.text[0] = char(std::abs(h - cap_height) < std::abs(h - x_height) ? std::toupper(c)
                                                                            : std::tolower(c));
    }
}

}  // namespace qel::ocr
