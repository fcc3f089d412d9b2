// The sides of buttons drawn round a label, which the local engine reads as brackets.
#include "ocr/local_frame_sides.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "ocr/local_recognition.h"

namespace qel::ocr {

namespace {

constexpr int kFrameInk = 40;  // grey step from the ground of a box's edge round a label

constexpr double kFrameRuleShare =
    0.75;  // share of the columns between two sides its edge covers (round corners)

// The rows of `grey` in [row_from, row_to) that are ink nearly all along columns [from, to) (the
// edge of a box drawn round what lies between), nearest first to the row `near`: -1 when none.
int rule_row(const cv::Mat& grey, int ground, int from, int to, int row_from, int row_to,
             int near) {
  row_from = std::max(0, row_from), row_to = std::min(grey.rows, row_to);
  int best = -1;
  for (int y = row_from; y < row_to; ++y) {
    int ink = 0;
    for (int x = from; x < to; ++x)
      ink += std::abs(int(grey.at<uchar>(y, x)) - ground) >= kFrameInk;
    if (ink >= kFrameRuleShare * (to - from) &&
        (best < 0 || std::abs(y - near) < std::abs(best - near)))
      best = y;
  }
  return best;
}

}  // namespace

// Which runs of a segment are the sides of buttons, read as brackets: a button drawn as a rounded
// box round its label (the Athena widgets' buttons, side by side: "(Quit)(Save)" or, where two
// touch, "Quit)Save)") shows its sides as "(" and ")". Two brackets next to each other in the
// segment (what lies between holds no other) are a button's sides where a row above the letters
// and one below them, within the line's band, run along the columns between, and each side's ink
// runs unbroken from the one to the other. A bracket of text has no such edges, or stands apart
// from them (a message inside a framed box: "(42)"). `to_band` maps a column of the segment's
// strip to one of the band.
std::vector<bool> frame_sides(const cv::Mat& band, int line_top, int line_height, size_t count,
                              const std::function<std::u32string(size_t)>& text,
                              const std::function<std::pair<int, int>(size_t)>& steps,
                              const std::function<int(int)>& to_band) {
  std::vector<bool> side(count, false);
  auto bracket = [&](size_t k) {
    const std::u32string t = text(k);
    return t.size() == 1 && std::u32string_view(U"()[]|").find(t[0]) != std::u32string_view::npos;
  };
  std::vector<size_t> brackets;
  for (size_t k = 0; k < count; ++k)
    if (bracket(k)) brackets.push_back(k);
  if (brackets.empty() || band.empty()) return side;
  // The first button's left side may go unread ("Quit)Save)"): a closing bracket first in the
  // segment is weighed against what lies before it from the segment's first run.
  const std::u32string first = text(brackets.front());
  const bool unread_left = brackets.front() > 0 && (first == U")" || first == U"]");
  if (unread_left) brackets.insert(brackets.begin(), count);  // stands for the segment's start
  if (brackets.size() < 2) return side;
  auto columns = [&](size_t k) {
    const auto [t0, t1] = steps(k);
    return std::pair{std::clamp(to_band(t0 * kStepPx - kStepPx / 2), 0, band.cols),
                     std::clamp(to_band((t1 + 1) * kStepPx + kStepPx / 2), 0, band.cols)};
  };
  for (size_t b = 0; b + 1 < brackets.size(); ++b) {
    const bool open_unread = brackets[b] == count;
    const auto [a0, a1] =
        open_unread ? std::pair{steps(0).first - 1, steps(0).first - 1} : steps(brackets[b]);
    const auto [b0, b1] = steps(brackets[b + 1]);
    const int from = std::clamp(to_band((a1 + 1) * kStepPx), 0, band.cols);
    const int to = std::clamp(to_band(b0 * kStepPx), 0, band.cols);
    if (to - from < 4) continue;
    // The edges are sought along the label's own columns: between two buttons that touch, the
    // columns next to a side hold the gap and the round corners.
    // A side whose bracket went unread, or a blank read beside one, leaves them in the label's
    // runs: its characters' columns, a quarter of the line's height in from either end.
    size_t first_inner = open_unread ? 0 : brackets[b] + 1, last_inner = brackets[b + 1];
    while (first_inner < last_inner && text(first_inner).empty()) ++first_inner;
    while (last_inner > first_inner && text(last_inner - 1).empty()) --last_inner;
    if (first_inner >= last_inner) continue;
    const int inset = line_height / 4;
    const int label_from =
        std::clamp(to_band(steps(first_inner).first * kStepPx) + inset, from, to);
    const int label_to =
        std::clamp(to_band((steps(last_inner - 1).second + 1) * kStepPx) - inset, label_from, to);
    if (label_to - label_from < 4) continue;
    std::vector<uchar> all;
    for (int y = 0; y < band.rows; ++y)
      for (int x = from; x < to; ++x) all.push_back(band.at<uchar>(y, x));
    std::nth_element(all.begin(), all.begin() + long(all.size() / 2), all.end());
    const int ground = all[all.size() / 2];
    const int middle = line_top + line_height / 2;
    const int top =
        rule_row(band, ground, label_from, label_to, 0, line_top + line_height / 3, middle);
    const int bottom = rule_row(band, ground, label_from, label_to,
                                line_top + line_height - line_height / 3, band.rows, middle);
    if (top < 0 || bottom < 0) continue;
    // A side's columns, and those between it and the label, where a round corner bends.
    auto joined = [&](size_t k, bool left) {
      auto [c0, c1] = columns(k);
      const int corner = std::max(2, line_height / 2);
      if (left)
        c1 = std::min(band.cols, std::max(c1, from + corner));
      else
        c0 = std::max(0, std::min(c0, to - corner));
      for (int y = top; y <= bottom; ++y) {
        bool ink = false;
        for (int x = c0; x < c1 && !ink; ++x)
          ink = std::abs(int(band.at<uchar>(y, x)) - ground) >= kFrameInk;
        if (!ink) return false;
      }
      return c1 > c0;
    };
    const bool boxed = (open_unread || joined(brackets[b], true)) && joined(brackets[b + 1], false);
    if (!boxed) continue;
    if (!open_unread) side[brackets[b]] = true;
    side[brackets[b + 1]] = true;
  }
  return side;
}

}  // namespace qel::ocr
