// The local engine's decoding of what the recognition net decided for each step of a segment: runs
// of classes, the blanks the line's spacing shows, and the characters with their boxes.
#include "ocr/local_decoding.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "ocr/local_frame_sides.h"
#include "ocr/local_recognition.h"

namespace qel::ocr {

namespace {

constexpr int kSpaceGap = 10;  // an empty run this wide (at height 48) separates words

constexpr int kWordGap = 12;  // and one this wide does where the model saw no blank

constexpr int kPunctuationBlank = 3;  // a space the model saw beside a sign leaves at least this

constexpr double kSymmetricBlank = 6;  // a sign's blanks on both sides: the wider leaves this many

constexpr double kSymmetricShare = 0.7;  // and the narrower at least this share of it

// The widest run of ink-free columns of a 48-high crop within columns [from, to).
int widest_empty_run(const cv::Mat& crop, int from, int to) {
  from = std::clamp(from, 0, crop.cols);
  to = std::clamp(to, 0, crop.cols);
  if (to <= from) return 0;
  cv::Mat grey;
  cv::cvtColor(crop.colRange(from, to), grey, cv::COLOR_BGR2GRAY);
  int widest = 0, run = 0;
  for (int x = 0; x < grey.cols; ++x) {
    double lo, hi;
    cv::minMaxLoc(grey.col(x), &lo, &hi);
    run = hi - lo < kEmptyColumnRange ? run + 1 : 0;
    widest = std::max(widest, run);
  }
  return widest;
}

bool punctuation(const std::u32string& t) {
  return !t.empty() &&
         std::none_of(t.begin(), t.end(), [](char32_t c) { return is_letter_or_number(c); });
}

// The empty columns between two runs' centres in a segment.
int empty_between(const Segment& s, const Run& a, const Run& b) {
  return widest_empty_run(s.pixels, (a.t0 + a.t1 + 1) * kStepPx / 2 - s.strip_x,
                          (b.t0 + b.t1 + 1) * kStepPx / 2 - s.strip_x);
}

// Whether the screen shows the blank that the model read at run `j`, between two runs one of
// which is a sign.
bool blank_beside_sign_shown(const std::vector<Run>& runs, size_t j, const Segment& s,
                             const Classes& cls, double char_gap, bool has_blanks, bool gaps_tell,
                             double blank) {
  const Run& run = runs[j];
  const int classes = cls.count;
  auto is_space = [&](const Run& r) { return cls.is_space(r); };
  auto text_of = [&](const Run& r) { return cls.text_of(r); };
  auto sure_space = [&](size_t k) { return k < runs.size() && is_space(runs[k]) && runs[k].sure; };
  const double gap = empty_between(s, runs[j - 1], runs[j + 1]);
  const std::u32string before = text_of(runs[j - 1]), after = text_of(runs[j + 1]);
  auto is = [](const std::u32string& t, std::u32string_view set) {
    return t.size() == 1 && set.find(t[0]) != std::u32string_view::npos;
  };
  auto digit = [](const std::u32string& t) {
    return t.size() == 1 && t[0] >= U'0' && t[0] <= U'9';
  };
  // The mark before the one before this space, past a space the model put between them.
  size_t k = j - 1;
  bool spaced = false;
  while (k > 0 && runs[k - 1].cls == classes - 1) --k, spaced = true;
  const std::u32string two_before = k > 0 ? text_of(runs[k - 1]) : std::u32string();
  // Where text never has a blank, only a gap of two word gaps makes one: before a closing
  // mark ("+3 .0", "(approx. )"), and after the point or comma of a number ("+3. 0").
  const bool never =
      is(after, U".,:;!?)]}%") || (is(before, U".,") && digit(after) && digit(two_before));
  // A slash that touches the word before it is a path's ("/dev/ sdb1"): the model's space
  // after it needs a full word gap.
  const bool path = is(before, U"/") && !spaced && !two_before.empty();
  const bool mirrored = (punctuation(after) && sure_space(j + 2)) ||
                        (punctuation(before) && j >= 2 && sure_space(j - 2));
  // A comma or a semicolon that ends a clause before a word ("May, pending"): in small
  // text its blank leaves as few empty columns as the line's own blanks, fewer than a
  // fixed one, and text shows no comma before a letter without one ("1,299" and "x:1" have
  // digits).
  const bool clause = is(before, U",;") && !punctuation(after) && !digit(after) && !after.empty();
  // A sign set off alike on both sides ("Handbook / Operations", "a - b"): the model's
  // space on its other side leaves about as many empty columns as this one, both well
  // past the letters' gaps, and one at least near a word gap. A separator in small text
  // leaves fewer than a full word gap on each side.
  double other_side = -1;
  if (punctuation(after) && j + 3 < runs.size() && is_space(runs[j + 2]))
    other_side = empty_between(s, runs[j + 1], runs[j + 3]);
  else if (punctuation(before) && j >= 3 && is_space(runs[j - 2]))
    other_side = empty_between(s, runs[j - 3], runs[j - 1]);
  const double narrower = std::min(gap, other_side), wider = std::max(gap, other_side);
  const bool alike = other_side >= 0 && narrower >= kPunctuationBlank && narrower > 2 * char_gap &&
                     wider >= kSymmetricBlank && narrower >= kSymmetricShare * wider;
  const bool blank_shown = never ? gap >= 2 * std::max(blank, double(kWordGap))
                           : clause && run.sure && gaps_tell ? gap > char_gap
                           : (!gaps_tell || (!has_blanks && char_gap <= 0 && gap <= 0)) && !path
                               ? run.sure || mirrored
                           : run.sure && !path ? gap >= kPunctuationBlank && gap > char_gap
                           : alike && !path    ? true
                                               : gap >= kSpaceGap && gap > 1.5 * char_gap;
  return blank_shown;
}

}  // namespace

// The runs of classes a read segment decided; its spaces at its ends come from its padding.
std::vector<Run> segment_class_runs(const Segment& s, const std::vector<int>& decided,
                                    const Classes& cls) {
  const int classes = cls.count;
  auto is_space = [&](const Run& run) { return cls.is_space(run); };
  std::vector<Run> runs;
  int prev = 0;
  for (int t = 0; t < int(decided.size()); ++t) {
    int centre = t * kStepPx + kStepPx / 2;
    if (centre < s.strip_x || centre >= s.strip_x + s.width) continue;
    const bool weak = decided[size_t(t)] < 0;
    const int k = weak ? classes - 1 : decided[size_t(t)];
    if (k == 0) {
      prev = 0;
      continue;
    }
    bool space = k == classes - 1;
    if (k == prev || (space && !runs.empty() && runs.back().cls == k))
      runs.back().t1 = t;
    else
      runs.push_back(Run{k, t, t});
    if (space && !weak) runs.back().sure = true;
    prev = k;
  }
  while (!runs.empty() && is_space(runs.front())) runs.erase(runs.begin());
  while (!runs.empty() && is_space(runs.back())) runs.pop_back();
  return runs;
}

std::vector<Spacing> line_spacings(const PreparedRun& prepared,
                                   const std::vector<std::optional<std::vector<Run>>>& segment_runs,
                                   const Classes& cls) {
  const auto& lines = prepared.lines;
  auto is_space = [&](const Run& run) { return cls.is_space(run); };
  auto text_of = [&](const Run& run) { return cls.text_of(run); };
  std::vector<Spacing> spacing(lines.size());
  {
    std::vector<std::vector<int>> tight(lines.size()), wide(lines.size());
    for (size_t si = 0; si < prepared.segments.size(); ++si) {
      if (!segment_runs[si]) continue;
      const Segment& s = prepared.segments[si];
      const std::vector<Run>& runs = *segment_runs[si];
      for (size_t j = 1; j < runs.size(); ++j)
        if (!is_space(runs[j]) && !is_space(runs[j - 1]))
          tight[s.line].push_back(empty_between(s, runs[j - 1], runs[j]));
      for (size_t j = 1; j + 1 < runs.size(); ++j)
        if (is_space(runs[j]) && !punctuation(text_of(runs[j - 1])) &&
            !punctuation(text_of(runs[j + 1])))
          wide[s.line].push_back(empty_between(s, runs[j - 1], runs[j + 1]));
    }
    auto median = [](std::vector<int> v) {
      std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
      return double(v[v.size() / 2]);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!tight[i].empty()) spacing[i].char_gap = median(tight[i]);
      if (!wide[i].empty()) spacing[i].blank_gap = median(wide[i]);
    }
  }
  return spacing;
}

// The characters a read segment adds to its line, blanks included, in image pixels.
void segment_chars(const Segment& s, const std::vector<Run>& runs, const PreparedRun& prepared,
                   const Spacing& line_spacing, const Classes& cls,
                   std::vector<RecognizedChar>& chars) {
  const LocalEngine& engine = cls.engine;
  const int classes = cls.count;
  auto is_space = [&](const Run& run) { return cls.is_space(run); };
  auto text_of = [&](const Run& run) { return cls.text_of(run); };
  const auto& lines = prepared.lines;
  const auto& scales = prepared.scales;
  const cv::Rect& r = lines[s.line];
  const double scale = scales[s.line];
  auto column_to_image = [&](int strip_col) {
    int local = std::clamp(strip_col - s.strip_x, 0, s.width);
    return r.x + (s.offset + local) / scale;
  };
  const double char_gap = line_spacing.char_gap;
  const bool has_blanks = line_spacing.blank_gap >= 0;
  // A gap nearer to the blanks than to the characters' gaps is a blank ("Name: John" has one,
  // READY-42 none, "writtenbetween" one that the model missed). Where the model's blanks
  // between letters leave no more empty columns than its letters do (a title drawn with a
  // shadow on a shaded bar: no column is empty), the ink tells no blank from a letter gap,
  // and the model's own spaces beside signs stand: a space it decided, or one it half
  // believed whose sign has a decided one on its other side ("in - Lumen"). A line with no
  // blank between letters tells none either where its letters leave no empty column between
  // them and the sign none beside it ("notes.txt - Editor" on such a bar).
  const bool gaps_tell = !has_blanks || line_spacing.blank_gap > char_gap;
  const double blank =
      !has_blanks ? std::max(double(kWordGap), 2.5 * char_gap)
                  : (char_gap + std::max(line_spacing.blank_gap, char_gap + kSpaceGap)) / 2;
  // A cut at an empty run stands for a blank when the run is nearer to the line's blanks than
  // to its letter gaps: the blanks of tight serif body text and of small grey text leave 3-9
  // empty columns at height 48, fewer than a fixed word gap, and a cut at one joined the
  // words beside it ("aheadof", "ofschedule"). The cut lies at the widest empty run of its
  // stretch, so it is a blank wherever the stretch holds one. A line that tells none takes
  // the fixed word gap.
  const double cut_blank =
      has_blanks && gaps_tell
          ? std::max(double(kPunctuationBlank), (char_gap + line_spacing.blank_gap) / 2)
          : double(kSpaceGap);
  if (s.gap_before > 0 && !chars.empty() && chars.back().cp != U' ' && s.gap_before >= cut_blank &&
      s.gap_before > char_gap) {
    int32_t at = int32_t(std::lround(column_to_image(s.strip_x)));
    chars.push_back(RecognizedChar{U' ', at, r.y, at, r.y + r.height});
  }
  const std::vector<bool> frame_side = frame_sides(
      prepared.bands[s.line], r.y - prepared.band_tops[s.line], r.height, runs.size(),
      [&](size_t k) { return text_of(runs[k]); },
      [&](size_t k) {
        return std::pair{runs[k].t0, runs[k].t1};
      },
      [&](int strip_col) { return int(std::lround(column_to_image(strip_col) - r.x)); });
  for (size_t j = 0; j < runs.size(); ++j) {
    const Run& run = runs[j];
    int32_t left = int32_t(std::floor(column_to_image(run.t0 * kStepPx - kStepPx / 2)));
    int32_t right = int32_t(std::ceil(column_to_image((run.t1 + 1) * kStepPx + kStepPx / 2)));
    // The model puts spaces around punctuation that the screen does not show ("READY - 42"
    // for READY-42, "LOG _LEVEL", "tar. gz"): a space beside punctuation stands only where
    // the ink leaves a blank. A slash or a dash leans or sits into its neighbour's columns, so
    // a real blank beside it leaves fewer empty columns than one between letters ("Home /
    // weather-api": 6-9 at height 48 where the line's blanks leave 12): a space the model
    // decided itself needs only an empty run wider than the line's letter gap; one it only
    // half believed needs a full word gap.
    if (run.cls == classes - 1 && j > 0 && j + 1 < runs.size() &&
        (punctuation(text_of(runs[j - 1])) || punctuation(text_of(runs[j + 1])))) {
      if (!blank_beside_sign_shown(runs, j, s, cls, char_gap, has_blanks, gaps_tell, blank))
        continue;
    }
    if (run.cls == classes - 1) {
      // One blank where a button's side already ended the word.
      if (!chars.empty() && chars.back().cp == U' ' && j > 0 && frame_side[j - 1]) continue;
      chars.push_back(RecognizedChar{U' ', left, r.y, right, r.y + r.height});
      continue;
    }
    // A button's side read as a bracket ends the word beside it.
    if (frame_side[j]) {
      bool word_after = false;  // a blank only between words, none after the last button
      for (size_t k = j + 1; k < runs.size() && !word_after; ++k)
        word_after = !is_space(runs[k]) && !frame_side[k];
      if (word_after && !chars.empty() && chars.back().cp != U' ')
        chars.push_back(RecognizedChar{U' ', left, r.y, left, r.y + r.height});
      continue;
    }
    if (j > 0 && runs[j - 1].cls != classes - 1 && !chars.empty() && chars.back().cp != U' ' &&
        empty_between(s, runs[j - 1], run) >= std::max(blank, double(kSpaceGap))) {
      int32_t at = int32_t(std::lround(column_to_image((runs[j - 1].t1 + 1) * kStepPx)));
      chars.push_back(RecognizedChar{U' ', at, r.y, at, r.y + r.height});
    }
    if (size_t(run.cls) > engine.dictionary.size()) continue;
    for (char32_t cp : engine.dictionary[size_t(run.cls) - 1])
      chars.push_back(RecognizedChar{cp, left, r.y, right, r.y + r.height});
  }
}

}  // namespace qel::ocr
