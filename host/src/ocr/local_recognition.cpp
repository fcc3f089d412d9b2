// The local engine's recognition: line crops packed into strips, read by the CTC model on a few
// workers, and assembled into words with their boxes.
#include "ocr/local_recognition.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>

namespace qel::ocr {

namespace {

constexpr int kStripGap = 12;  // grey columns between two crops packed into one strip

constexpr float kSpaceProb = 0.03f;  // a blank step this sure of a space is a space

constexpr int kEmptyColumnRange = 24;  // grey range below which a column holds no ink

constexpr int kSpaceGap = 10;  // an empty run this wide (at height 48) separates words

constexpr int kWordGap = 12;  // and one this wide does where the model saw no blank

constexpr int kPunctuationBlank = 3;  // a space the model saw beside a sign leaves at least this

constexpr double kSymmetricBlank = 6;  // a sign's blanks on both sides: the wider leaves this many

constexpr double kSymmetricShare = 0.7;  // and the narrower at least this share of it

constexpr int kFrameInk = 40;  // grey step from the ground of a box's edge round a label

constexpr double kFrameRuleShare =
    0.75;  // share of the columns between two sides its edge covers (round corners)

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

}  // namespace

void split_crop(const cv::Mat& scaled, size_t line, int max_w, std::vector<Segment>& out) {
  cv::Mat grey;
  cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
  std::vector<bool> empty(size_t(grey.cols));
  for (int x = 0; x < grey.cols; ++x) {
    double lo, hi;
    cv::minMaxLoc(grey.col(x), &lo, &hi);
    empty[size_t(x)] = hi - lo < kEmptyColumnRange;
  }
  int start = 0, gap = 0;
  while (start < grey.cols) {
    int end = grey.cols, next_gap = 0;
    if (grey.cols - start > max_w) {
      end = start + max_w;
      int widest = 0;
      for (int x = start + max_w - 1; x >= start + max_w / 2; --x) {
        if (!empty[size_t(x)]) continue;
        int run_start = x;
        while (run_start > start && empty[size_t(run_start - 1)]) --run_start;
        int run_stop = x;
        while (run_stop + 1 < grey.cols && empty[size_t(run_stop + 1)]) ++run_stop;
        const int width = run_stop - run_start + 1;
        if (width > widest) {
          widest = width;
          end = (run_start + x) / 2 + 1;  // the run's middle within the allowed width
        }
        x = run_start;
      }
      next_gap = widest;
    }
    Segment s;
    s.line = line;
    s.offset = start;
    s.width = end - start;
    s.gap_before = gap;
    s.pixels = scaled(cv::Rect(start, 0, s.width, kRecHeight));
    out.push_back(std::move(s));
    start = end;
    gap = next_gap;
  }
}

// A digit 0 read inside a word of capital letters is the letter O ("0K" in BUILD-OK-42), one
// between small letters the letter o, a letter O between digits or in a number with a point or a
// separator the digit ("1O5", "$1,299.0O"): the model mixes the two, which differ on screen only
// by their width. Words that hold both letters and other digits ("0x1F", "nvme0n1") are left.
void settle_o_and_zero(std::u32string& word) {
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  auto o = [](char32_t c) { return c == U'O' || c == U'o'; };
  // A number with a point or a separator ("$1,299.0O", "4.oo") holds zeros, not letters.
  bool formatted = false, letters = false;
  for (size_t k = 0; k < word.size(); ++k) {
    if ((word[k] == U'.' || word[k] == U',') && k > 0 && k + 1 < word.size() &&
        digit(word[k - 1]) && (digit(word[k + 1]) || o(word[k + 1])))
      formatted = true;
    if (is_letter_or_number(word[k]) && !digit(word[k]) && !o(word[k])) letters = true;
  }
  if (formatted && !letters) {
    for (char32_t& c : word)
      if (o(c)) c = U'0';
    return;
  }
  size_t i = 0;
  while (i < word.size()) {
    if (!is_letter_or_number(word[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    bool lower = false, other_letter = false, other_digit = false;
    for (; j < word.size() && is_letter_or_number(word[j]); ++j) {
      char32_t c = word[j];
      if (c >= U'a' && c <= U'z') lower = true;
      if (c != U'O' && c != U'0') {
        if (c >= U'0' && c <= U'9')
          other_digit = true;
        else
          other_letter = true;
      }
    }
    if (j - i >= 2) {
      // A zero before a capital ("0K"), never one that ends the word ("DB0"); an O between digits.
      if (other_letter && !other_digit && !lower) {
        for (size_t k = i; k + 1 < j; ++k)
          if (word[k] == U'0' && word[k + 1] != U'0') word[k] = U'O';
      } else if (other_letter && !other_digit && lower) {
        // A zero between small letters is the letter ("c0sts", "d0ne"); one at a word's end
        // stays ("eth0").
        auto small = [](char32_t c) { return c >= U'a' && c <= U'z'; };
        for (size_t k = i + 1; k + 1 < j; ++k)
          if (word[k] == U'0' && small(word[k - 1]) && small(word[k + 1])) word[k] = U'o';
      } else if (other_digit && !other_letter) {
        for (size_t k = i + 1; k + 1 < j; ++k)
          if (word[k] == U'O' && word[k - 1] != U'O' && word[k + 1] != U'O') word[k] = U'0';
      }
    }
    i = j;
  }
}

namespace {

bool east_asian_script(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// The model learnt Chinese text, where commas, brackets and colons are fullwidth, and reads them so
// in Latin text too ("call(a， b）" in a monospace font): a line without a character of an East
// Asian script shows the ASCII forms.
void latin_signs(std::u32string& line) {
  if (std::any_of(line.begin(), line.end(), east_asian_script)) return;
  for (char32_t& c : line) {
    if (c >= 0xFF01 && c <= 0xFF5E)
      c = c - 0xFEE0;
    else if (c == 0x3000)
      c = U' ';
    else if (c == 0x3002)
      c = U'.';
    else if (c == 0x3001)
      c = U',';
  }
}

// The model reads curly quotes in Latin text mostly as straight ones: an opening one at 14 px and
// more, a closing one hardly ever (the ” of a 10 px “final” scores 0.0005 against 0.99 for ", the
// ’ of ‘last’ 0.07 against 0.91), so "“final"" and "‘last'" come out of one quoted word. A line
// that shows a curly quote or apostrophe is set with curly ones, so there each straight one is
// the curly form its place calls for: opening after a blank, a line's start or an opening
// bracket, else closing (an apostrophe is a closing single quote). A line without a curly one
// keeps its straight ones (code, a shell's output).
void settle_quotes(std::u32string& line) {
  auto curly = [](char32_t c) {
    return c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'\u2019';
  };
  if (std::none_of(line.begin(), line.end(), curly)) return;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] != U'"' && line[k] != U'\'') continue;
    const bool opening =
        k == 0 || is_unicode_space(line[k - 1]) ||
        std::u32string_view(U"([{\u201C\u2018").find(line[k - 1]) != std::u32string_view::npos;
    if (line[k] == U'"')
      line[k] = opening ? U'\u201C' : U'\u201D';
    else
      line[k] = opening ? U'\u2018' : U'\u2019';
  }
}

// Capitals read small in a word of capitals ("DoNE", "CsV", "APl"): the small forms of c, o, s,
// v, w, x and z differ from their capitals only in size, and a small l stands as tall as an I. A
// word of at least two capitals whose other letters are all of these is a word of capitals.
void settle_capitals(std::u32string& word) {
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  auto alike = [](char32_t c) {
    return std::u32string_view(U"cosvwxzl").find(c) != std::u32string_view::npos;
  };
  size_t capitals = 0, small = 0;
  for (char32_t c : word) {
    if (upper(c))
      ++capitals;
    else if (c >= U'a' && c <= U'z') {
      if (!alike(c)) return;
      ++small;
    } else if (is_letter_or_number(c) && !(c >= U'0' && c <= U'9')) {
      return;  // another script's letter
    }
  }
  if (small == 0 || capitals < 2 || capitals < small) return;
  for (char32_t& c : word)
    if (c == U'l')
      c = U'I';
    else if (c >= U'a' && c <= U'z')
      c = c - 0x20;
}

}  // namespace

std::optional<OcrLine> assemble_line(const std::vector<RecognizedChar>& chars_read, double origin_x,
                                     double origin_y) {
  std::u32string all;
  for (const auto& c : chars_read) all.push_back(c.cp);
  if (std::all_of(all.begin(), all.end(), [](char32_t c) { return is_unicode_space(c); }))
    return std::nullopt;
  latin_signs(all);
  settle_quotes(all);
  std::vector<RecognizedChar> chars = chars_read;
  for (size_t k = 0; k < chars.size(); ++k) chars[k].cp = all[k];
  OcrLine line;
  size_t i = 0;
  std::u32string text_of_line;
  while (i < chars.size()) {
    if (chars[i].cp == U' ') {
      text_of_line.push_back(U' ');
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chars.size() && chars[j].cp != U' ') ++j;
    // The line shows the run as read, signs and stops at its ends included ("$1,299.00",
    // "(42)."); the word holds what lies between its first and last letter or number ("1,299.00",
    // "42"), or the whole run when it has none ("--"). A search finds the word in either form
    // (its line tells the signs), and the box stays that of the whole run.
    std::u32string run;
    for (size_t k = i; k < j; ++k) run.push_back(chars[k].cp);
    settle_o_and_zero(run);
    settle_capitals(run);
    text_of_line += run;
    const std::u32string text(without_outer_signs(run));
    int32_t left = chars[i].left, top = chars[i].top, right = chars[i].right,
            bottom = chars[i].bottom;
    for (size_t k = i; k < j; ++k) {
      left = std::min(left, chars[k].left);
      top = std::min(top, chars[k].top);
      right = std::max(right, chars[k].right);
      bottom = std::max(bottom, chars[k].bottom);
    }
    line.words.push_back(OcrWord{
        u32_to_utf8(text),
        OcrBox{origin_x + left, origin_y + top, double(right - left), double(bottom - top)}});
    i = j;
  }
  line.text = u32_to_utf8(text_of_line);
  return line;
}

namespace {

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

}  // namespace

namespace {

// A run of output steps that decided one class.
struct Run {
  int cls, t0, t1;
  bool sure = false;  // a space decided by some step itself
};

// The classes of one reading: the last is the space, the others (past the blank) the engine's
// dictionary entries.
struct Classes {
  const LocalEngine& engine;
  int count;
  bool is_space(const Run& run) const { return run.cls == count - 1; }
  std::u32string text_of(const Run& run) const {
    if (run.cls <= 0 || is_space(run) || size_t(run.cls) > engine.dictionary.size()) return U"";
    return engine.dictionary[size_t(run.cls) - 1];
  }
};

bool punctuation(const std::u32string& t) {
  return !t.empty() &&
         std::none_of(t.begin(), t.end(), [](char32_t c) { return is_letter_or_number(c); });
}

// The empty columns between two runs' centres in a segment.
int empty_between(const Segment& s, const Run& a, const Run& b) {
  return widest_empty_run(s.pixels, (a.t0 + a.t1 + 1) * kStepPx / 2 - s.strip_x,
                          (b.t0 + b.t1 + 1) * kStepPx / 2 - s.strip_x);
}

// The runs' segments packed into strips: first fit, widest first, each segment told its strip
// and its place in it.
std::vector<cv::Mat> pack_strips(const LocalEngine& engine, std::vector<PreparedRun>& runs) {
  const int strip_w = engine.rec_width;
  std::vector<Segment*> all;
  for (auto& run : runs)
    for (auto& seg : run.segments) all.push_back(&seg);
  std::vector<cv::Mat> strips;
  // First fit, widest first: every strip costs one full forward pass, so fewer is faster.
  std::stable_sort(all.begin(), all.end(),
                   [](const Segment* a, const Segment* b) { return a->width > b->width; });
  std::vector<int> used;  // filled columns per strip, gap included
  for (Segment* seg : all) {
    Segment& s = *seg;
    size_t strip = 0;
    while (strip < used.size() && used[strip] + s.width > strip_w) ++strip;
    if (strip == used.size()) {
      strips.emplace_back(kRecHeight, strip_w, CV_8UC3, cv::Scalar(127, 127, 127));
      used.push_back(0);
    }
    s.strip = strip;
    s.strip_x = used[strip];
    s.pixels.copyTo(strips[strip](cv::Rect(s.strip_x, 0, s.width, kRecHeight)));
    used[strip] += s.width + kStripGap;
  }
  return strips;
}

// Per strip, the class each output step decided (empty: not read). A net's whole output holds
// a probability per class and step (some megabytes a strip); decoding needs only the winner.
// `classes_seen` is the number of classes of the nets' output.
Result<std::vector<std::vector<int>>> read_strips(const LocalEngine& engine,
                                                  std::vector<cv::Mat>& strips,
                                                  const Deadline& deadline,
                                                  std::atomic<int>& classes_seen) {
  std::vector<std::vector<int>> step_classes;
  step_classes.resize(strips.size());
  if (!strips.empty()) engine.detection->drop_idle_above(kDetectionKeptElements);
  // The system engine's engines set aside for a large detection are built again while the
  // strips are read, and the reading ends when they are built. Beside a second recognition net
  // they would be the reading's largest holding: with two workers they come back once one of
  // them has no strip left, and that worker's net goes (the next reading builds it again, some
  // tens of milliseconds on its worker), so the idle engines and nets hold one net less.
  const int workers = int(std::min(kRecognitionWorkers, strips.size()));
  const bool aside = system_engines_aside() > 0;
  if (workers < 2) restore_system_engines();
  std::atomic<int> reading{workers};
  std::mutex err_mu;
  std::string err;
  std::atomic<size_t> next_strip{0};
  auto recognise = [&] {
    // One net per worker for all its strips (they share one input shape).
    std::unique_ptr<NetPool::Lease> lease;
    for (size_t k; (k = next_strip.fetch_add(1)) < strips.size();) {
      if (!engine.strip_time.fits(deadline)) continue;
      try {
        const auto t0 = std::chrono::steady_clock::now();
        cv::Mat blob = cv::dnn::blobFromImage(strips[size_t(k)], 1.0 / 127.5, cv::Size(),
                                              cv::Scalar(127.5, 127.5, 127.5), false, false);
        strips[size_t(k)].release();  // the segments keep their own pixels for the decoding
        if (!lease) lease = engine.recognition->borrow(cv::dnn::shape(blob));
        lease->net().setInput(blob);
        const cv::Mat& out = lease->net().forward();
        if (out.dims != 3 || out.size[2] < 2) {
          std::lock_guard<std::mutex> lock(err_mu);
          if (err.empty()) err = "unexpected output shape";
          continue;
        }
        const int steps = out.size[1], classes = out.size[2];
        classes_seen.store(classes);
        std::vector<int>& decided = step_classes[size_t(k)];
        decided.resize(size_t(steps));
        for (int t = 0; t < steps; ++t) {
          const float* p = out.ptr<float>(0) + size_t(t) * classes;
          int c = int(std::max_element(p, p + classes) - p);
          // -1: a blank step with some belief in a space (a weaker space than a step that
          // decided the space itself).
          if (c == 0 && p[classes - 1] > kSpaceProb) c = -1;
          decided[size_t(t)] = c;
        }
        engine.strip_time.add(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      } catch (const cv::Exception& e) {
        std::lock_guard<std::mutex> lock(err_mu);
        if (err.empty()) err = e.what();
      }
    }
    lease.reset();
    // The first worker to run out of strips, while another still reads.
    if (reading.fetch_sub(1) == 2 && aside) {
      engine.recognition->drop_all_idle();
      restore_system_engines();
    }
  };
  {
    // The workers run as the parts of one parallel loop of OpenCV's, inside which each net's
    // layers run on their worker's thread alone: a strip's layers are too small to share
    // among threads (8 threads read a strip 1.3 times as fast as one, for 1.5 times the
    // processor time), strips side by side scale with the cores.
    cv::parallel_for_(
        cv::Range(0, workers),
        [&](const cv::Range& part) {
          for (int w = part.start; w < part.end; ++w) recognise();
        },
        workers);
  }
  if (!err.empty()) return error("ocr_failed: recognize: " + err);
  return step_classes;
}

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

// Each line's own spacing, from all its segments: the gap between characters of a word, and
// the gap where the model saw a blank between letters. A line longer than a strip is read in
// pieces, and a piece alone may hold too few blanks to tell.
struct Spacing {
  double char_gap = 0;    // median empty columns between characters the model read apart
  double blank_gap = -1;  // median empty columns across the model's blanks; -1: it saw none
};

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

}  // namespace

Result<std::vector<std::vector<OcrLine>>> recognise_local_runs(const LocalEngine& engine,
                                                               std::vector<PreparedRun>& runs,
                                                               const Deadline& deadline,
                                                               std::vector<bool>* complete) {
  if (complete) complete->assign(runs.size(), true);
  // Whatever way the reading ends, the system engine's engines set aside for it are built again
  // by its end; a reading with a deadline waits for the builds up to it only: an engine's set-up
  // is not stopped, and a loaded machine stretches it past the deadline.
  struct Restored {
    const Deadline& until;
    ~Restored() {
      restore_system_engines();
      await_system_engines(until);
    }
  } restored{deadline};
  // 5. Recognition of every run's segments together.
  std::atomic<int> classes_seen{0};
  std::vector<std::vector<int>> step_classes;
  try {
    std::vector<cv::Mat> strips = pack_strips(engine, runs);
    auto read = read_strips(engine, strips, deadline, classes_seen);
    if (!read) return error(read.error());
    step_classes = std::move(read).value();
  } catch (const cv::Exception& e) {
    return error(std::string("ocr_failed: recognize: ") + e.what());
  }

  std::vector<std::vector<OcrLine>> results;
  for (size_t run_index = 0; run_index < runs.size(); ++run_index) {
    const PreparedRun& prepared = runs[run_index];
    // CTC decoding per segment, characters gathered per line.
    std::vector<std::vector<RecognizedChar>> line_chars(prepared.lines.size());
    const Classes cls{engine, classes_seen.load()};
    std::vector<std::optional<std::vector<Run>>> segment_runs(prepared.segments.size());
    for (size_t si = 0; si < prepared.segments.size(); ++si) {
      const Segment& s = prepared.segments[si];
      const std::vector<int>& decided = step_classes[s.strip];
      if (decided.empty()) {  // not read before the deadline
        if (complete) (*complete)[run_index] = false;
        continue;
      }
      segment_runs[si] = segment_class_runs(s, decided, cls);
    }
    const std::vector<Spacing> spacing = line_spacings(prepared, segment_runs, cls);
    for (size_t si = 0; si < prepared.segments.size(); ++si) {
      if (!segment_runs[si]) continue;
      const Segment& s = prepared.segments[si];
      segment_chars(s, *segment_runs[si], prepared, spacing[s.line], cls, line_chars[s.line]);
    }

    // 6. Output.
    std::vector<OcrLine> result;
    for (const auto& chars : line_chars) {
      if (chars.empty()) continue;
      if (auto line = assemble_line(chars, prepared.origin_x, prepared.origin_y))
        result.push_back(std::move(*line));
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace qel::ocr
