// The system OCR engine: Tesseract with the installed tessdata languages.
//
// UI text defeats Tesseract's own binarisation where light text sits on dark ground, so each
// image is first turned into dark-on-light by polarity normalisation against a local background
// estimate and enlarged twice; word boxes are scaled back to the given image's pixels.
#include <sched.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "host/params.h"
#include "ocr/local_pipeline.h"
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

constexpr uint32_t kEngineLimit = 10000;  // longest side accepted, pixels
constexpr float kMinWordConfidence = 15.0f;  // icons and stray marks read as junk words below this
constexpr int kEdgeContrast = 40;      // grey step (3x3 gradient) that counts as an ink edge
constexpr int kStraightEdge = 41;      // an edge run this long may be a frame or rule, not a glyph
constexpr double kGlyphStroke = 1.5;   // but not when no longer than this many heights of its glyph
constexpr int kMaxCounters = 2;        // a glyph holds no more shapes than this ("8", "B")
constexpr int kThinLine = 3;           // lines narrower than this are lines (borders), not strokes
constexpr int kMinEnclosure = 8;       // shapes smaller than this enclose no other shape
constexpr int kMinFrameInside = 24;    // pixels inside a frame, away from its outline
constexpr int kMinFrameLabel = 6;      // pixels of a label or icon inside a frame
constexpr double kFrameFill = 0.4;     // share of a frame's area that is fill, not ink
constexpr int kStipplePatch = 5;       // checkerboard pixels among 3x3 that make a stipple's patch
constexpr double kLabelGapSpan = 0.6;  // share of a frame's width that the gap round its label spans
constexpr double kNarrowRing = 0.9;    // a ring narrower than this share of its height is a glyph
constexpr double kSquareRing = 1.2;    // one up to this wide is a glyph among glyphs of its height
constexpr double kSameHeight = 0.15;   // shapes this near in height and top stand in one line
constexpr double kLetterGap = 0.3;     // and this near side by side (row heights) are letters of a word
constexpr int kBoxSlack = 2;           // boxes this near in size and top are a row of equal boxes
constexpr double kBoxRowGap = 1.0;     // standing at most this many of their heights apart
constexpr int kMaxIconBox = 48;        // icon buttons are no higher than this, pixels
constexpr double kBoxOutline = 0.9;    // share of its box's edge that a box's outline covers
constexpr int kThinPiece = 3;          // a piece of a frame this thin is a line, not a glyph
constexpr int kFrameBand = 3;          // a frame's outline, pixels in from its edge
constexpr double kRoundEnd = 0.75;     // a pill's round end is no wider than this share of its height
constexpr int kMinRowHeight = 6;       // rows lower than this hold no readable text, pixels
constexpr int kMaxRowHeight = 160;     // nor rows higher than this (pictures, big panels)
constexpr int kMinMark = 5;            // a lone mark in a box ("-", ".") is at least this long, pixels
constexpr int kMarkClearance = 3;      // and stands this far from the box's edges at least
constexpr double kRowOverlap = 0.6;    // shapes of one row overlap this much of the lower one
constexpr double kRowGap = 1.2;        // and stand at most this many row heights apart
constexpr double kLineShare = 0.6;     // glyphs of a line lower than this share of a shape joining two
constexpr double kLineEnd = 0.2;       // and reaching this near to its top or its bottom
constexpr int kSmallRow = 44;          // rows lower than this are enlarged twice for Tesseract
constexpr int kBlockMargin = 8;        // white frame around each block handed to Tesseract
constexpr int kShadowContrast = 24;    // grey step from the ground that counts for a glyph or its shadow
constexpr int kMinShadowPixels = 6;    // pixels of a shadow, at least
constexpr double kShadowCast = 0.4;    // share of a shadow's pixels that its glyphs cast, at least
constexpr double kShadowRatio = 2.0;   // and how many times the share of theirs that it would cast
// Word spacing of a line (see blank_between).
constexpr size_t kMinPitchSamples = 5;   // glyph steps needed to call a line monospace
constexpr double kPitchTolerance = 0.12;  // steps this near the pitch are on it
constexpr double kGlyphGap = 0.08;       // glyph gap inside words, word heights, when unmeasured
constexpr double kBlankGap = 0.38;       // gap at a blank, word heights, when unmeasured
constexpr double kMinBlankStep = 0.12;   // a blank is at least this much wider than a glyph gap
constexpr double kUnmeasuredBlank = 0.75;  // share of the estimated blank that is a blank
constexpr double kUnderline = 0.9;       // share of a word's columns that an underline covers
constexpr int kFaintInk = 192;           // grey of a prepared block below which a pixel is ink
constexpr double kSplitBlank = 0.8;      // share of the line's blank at which a gap in a word is one
constexpr double kWidestBlank = 1.5;     // a blank is no wider than this many word heights
constexpr double kSplitInk = 0.6;        // share of the way from glyph gap to blank (ink) that splits
constexpr double kJoinInk = 0.25;        // and below which two words are one
constexpr double kFullBlank = 0.75;      // share of the line's blank that is a blank by an underscore
constexpr double kMarkHeight = 0.5;      // a period's or comma's ink, share of its word's height
constexpr double kDotShape = 1.3;        // a period is no taller than this many of its widths
constexpr double kCommaShape = 1.6;      // a mark this many widths tall is a comma
constexpr double kDotLean = 0.15;        // a period leans less than this share of its width
constexpr double kMarkBow = 0.2;         // a bracket's middle stands this share of its width off its ends
constexpr double kTallMark = 0.9;        // a mark this share of its word's height high is no quote
constexpr double kCrispEnds = 0.15;    // differences from the ground this near to none or to the ink's
constexpr double kCrispShare = 0.08;   // glyphs with no more than this share of other greys are unsmoothed
constexpr double kFineRuns = 0.05;     // share of one-pixel runs of ink or gaps in a bitmap font's glyphs
constexpr double kOneGlyphWide = 1.4;  // a lowercase glyph's shape is no wider than this many of its heights
constexpr double kPictureGlyph = 3.0;  // a first glyph this many usual widths wide holds a picture
constexpr double kWideGlyph = 1.5;     // and of it this many usual widths are the glyph's own
constexpr size_t kMaxWorkers = 4;      // blocks recognised at the same time, one engine each
constexpr size_t kCacheEntries = 4096;  // blocks whose reading is kept for unchanged screens

struct TagRow {
  const char* code;
  const char* tag;
};
// Tessdata file names and the language tags they are answered as.
constexpr TagRow kTagTable[] = {
    {"eng", "en-US"}, {"deu", "de-DE"}, {"fra", "fr-FR"}, {"spa", "es-ES"}, {"ita", "it-IT"},
    {"por", "pt-BR"}, {"nld", "nl-NL"}, {"pol", "pl-PL"}, {"rus", "ru-RU"}, {"ukr", "uk-UA"},
    {"ces", "cs-CZ"}, {"slk", "sk-SK"}, {"dan", "da-DK"}, {"nor", "nb-NO"}, {"swe", "sv-SE"},
    {"fin", "fi-FI"}, {"est", "et-EE"}, {"lav", "lv-LV"}, {"lit", "lt-LT"}, {"hun", "hu-HU"},
    {"ron", "ro-RO"}, {"bul", "bg-BG"}, {"hrv", "hr-HR"}, {"slv", "sl-SI"}, {"srp", "sr-Cyrl-RS"},
    {"srp_latn", "sr-Latn-RS"}, {"ell", "el-GR"}, {"tur", "tr-TR"}, {"ara", "ar-SA"},
    {"heb", "he-IL"}, {"hin", "hi-IN"}, {"tha", "th-TH"}, {"vie", "vi-VN"}, {"ind", "id-ID"},
    {"msa", "ms-MY"}, {"cat", "ca-ES"}, {"eus", "eu-ES"}, {"glg", "gl-ES"}, {"jpn", "ja-JP"},
    {"kor", "ko-KR"}, {"chi_sim", "zh-Hans-CN"}, {"chi_tra", "zh-Hant-TW"},
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string primary_subtag(std::string_view tag) {
  return lower_ascii(tag.substr(0, tag.find('-')));
}

std::filesystem::path tessdata_dir() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> installed_codes() {
  std::vector<std::string> codes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tessdata_dir(), ec)) {
    if (e.path().extension() != ".traineddata") continue;
    std::string code = e.path().stem().string();
    // Orientation/script detection and the equation model are no languages.
    if (code == "osd" || code == "equ") continue;
    codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

// A syntactically plausible BCP 47 tag: letters first, subtags of 1-8 letters or digits.
bool well_formed_tag(std::string_view tag) {
  if (tag.empty()) return false;
  size_t start = 0;
  bool first = true;
  while (start <= tag.size()) {
    size_t end = tag.find('-', start);
    if (end == std::string_view::npos) end = tag.size();
    std::string_view sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub) {
      bool alpha = std::isalpha(static_cast<unsigned char>(c));
      bool digit = std::isdigit(static_cast<unsigned char>(c));
      if (first ? !alpha : !(alpha || digit)) return false;
    }
    if (first && sub.size() < 2) return false;
    first = false;
    if (end == tag.size()) break;
    start = end + 1;
  }
  return true;
}

std::string unavailable_text(std::string_view wanted) {
  std::string pkg = "tesseract-ocr-" + (wanted.empty() ? std::string("<lang>") : std::string(wanted));
  std::replace(pkg.begin(), pkg.end(), '_', '-');
  return "ocr_language_unavailable: no OCR language pack for the request; see ocr_language_list, "
         "install the Debian package " + pkg;
}

// The processors this process may run on (a CPU affinity mask may allow fewer than the machine
// has): more recognising threads than that take turns, each with an engine of its own to set up.
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class EnginePool;
EnginePool& engine_pool();

// Initialised engines kept per tessdata code; one caller at a time uses an engine.
class EnginePool {
 public:
  using Api = std::unique_ptr<tesseract::TessBaseAPI>;

  Api acquire(const std::string& code) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // An engine being built again (see restore) is ready sooner than a new one.
      changed_.wait(lock, [&] { return !idle_[code].empty() || building_[code] == 0; });
      auto& idle = idle_[code];
      if (!idle.empty()) {
        Api api = std::move(idle.back());
        idle.pop_back();
        ++in_use_[code];
        return api;
      }
      // One set aside comes back as this one.
      if (auto it = aside_.find(code); it != aside_.end() && it->second > 0) --it->second;
    }
    Api api = make(code);
    if (api) {
      std::lock_guard<std::mutex> lock(mu_);
      ++in_use_[code];
    }
    return api;
  }

  // An engine holds its language's model (tens of megabytes): no more stay idle, over every
  // language and every caller, than one reading uses at once. One past that is freed (after the
  // lock is given back).
  void release(const std::string& code, Api api) {
    api->Clear();
    Api dropped;
    std::lock_guard<std::mutex> lock(mu_);
    if (in_use_[code] > 0) --in_use_[code];
    if (idle_count() >= kMaxWorkers) {
      dropped = std::move(api);
    } else {
      idle_[code].push_back(std::move(api));
    }
    changed_.notify_all();
  }

  // Frees the idle engines (10-15 MB each), to be built again by restore().
  void set_aside() {
    std::map<std::string, std::vector<Api>> dropped;  // freed after the lock is given back
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [code, engines] : idle_) aside_[code] += engines.size();
    dropped.swap(idle_);
  }

  // Builds again, one thread each, the engines set aside, and answers at once; they join the
  // idle ones as they are ready (a caller waiting for one takes the first).
  void restore() {
    std::map<std::string, size_t> todo;
    {
      std::lock_guard<std::mutex> lock(mu_);
      todo.swap(aside_);
      for (const auto& [code, n] : todo) building_[code] += n;
    }
    build(todo);
  }

  // Builds, one thread each, the engines that `code` lacks for `n` readers at once (idle, in use,
  // set aside or being built), and answers at once: a first reading's workers then take them as
  // they are ready, and later readings find them idle, instead of each worker setting one up
  // (150-500 ms) while the first reads the blocks alone.
  // Answers whether it started any.
  bool warm(const std::string& code, size_t n) {
    std::map<std::string, size_t> todo;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t have = idle_[code].size() + in_use_[code] + aside_[code] + building_[code];
      if (have >= n) return false;
      todo[code] = n - have;
      building_[code] += n - have;
    }
    build(todo);
    return true;
  }

 private:
  // Builds the engines counted in building_ (with mu_ free).
  void build(const std::map<std::string, size_t>& todo) {
    std::lock_guard<std::mutex> lock(builders_mu_);
    // Builds that a reading with a deadline left running are waited for at exit at the latest
    // (registered after the libraries' own teardown, so it runs before it).
    static const bool joined_at_exit = [] { return std::atexit([] { engine_pool().join_restore(std::nullopt); }) == 0; }();
    (void)joined_at_exit;
    for (const auto& [code, n] : todo)
      for (size_t i = 0; i < n; ++i)
        builders_.emplace_back([this, code] {
          Api api = make(code);
          Api dropped;
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (api && idle_count() < kMaxWorkers) idle_[code].push_back(std::move(api));
            else dropped = std::move(api);
          }
          dropped.reset();
          std::lock_guard<std::mutex> lock(mu_);
          --building_[code];
          changed_.notify_all();
        });
  }

 public:
  size_t aside() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [code, count] : aside_) n += count;
    return n;
  }

  // Waits for the engines restore() is building (a library torn down at exit under a thread in
  // Tesseract's set-up would crash the program).
  size_t idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_count();
  }

  // With `until`, only up to then: builds still running go on, to be joined by a later call.
  void join_restore(const Deadline& until) {
    if (until) {
      std::unique_lock<std::mutex> lock(mu_);
      auto none_building = [&] {
        return std::all_of(building_.begin(), building_.end(), [](const auto& b) { return b.second == 0; });
      };
      if (!changed_.wait_until(lock, *until, none_building)) return;
    }
    std::vector<std::thread> builders;
    {
      std::lock_guard<std::mutex> lock(builders_mu_);
      builders.swap(builders_);
    }
    for (auto& t : builders) t.join();
  }

 public:
  size_t built() const { return built_.load(); }

 private:
  Api make(const std::string& code) {
    built_.fetch_add(1);
    Api api = std::make_unique<tesseract::TessBaseAPI>();
    std::string dir = tessdata_dir().string();
    if (api->Init(dir.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api->SetVariable("debug_file", "/dev/null");
    return api;
  }
  size_t idle_count() const {  // with mu_ held
    size_t idle = 0;
    for (const auto& [c, engines] : idle_) idle += engines.size();
    return idle;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Api>> idle_;
  std::map<std::string, size_t> aside_;     // engines freed by set_aside, per code
  std::map<std::string, size_t> building_;  // engines restore() or warm() is building, per code
  std::map<std::string, size_t> in_use_;    // engines acquired and not released, per code
  std::atomic<size_t> built_{0};  // engines set up, ever
  std::mutex builders_mu_;
  std::vector<std::thread> builders_;  // restore()'s threads, until joined
};

EnginePool& engine_pool() {
  static EnginePool* pool = new EnginePool();  // outlives every caller thread
  return *pool;
}

// --- text blocks ---
//
// A screen mixes light and dark regions (a dark desktop, light windows, dark panels inside
// them), and one polarity rule for the whole image loses text at every region edge. So the text
// is found first, as rows of small high-contrast shapes, and each row is turned into dark text
// on white against its own background, taken from the ring of pixels around it. Long straight
// edges (window frames, panel borders, rules) are no text and are kept out of the rows.

struct TextBlock {
  cv::Rect box;  // the padded row, image pixels
  cv::Rect row;  // the row's own shapes, image pixels
};

// Rows of shapes that overlap vertically and stand close together, as one box each.
// A shape that joins the glyphs of two lines: in a terminal's small bitmap font the lines stand a
// pixel or two apart, and the grey steps round a descender ("q") meet those round the ascender
// below it ("l"). Beside it stand glyphs of both lines, lower than it: those of the upper line
// reach up to its top, those of the lower one down to its bottom, and each line's glyphs there
// are wider together than a glyph's half height. The glyphs beside a tall glyph of one line ("|",
// "J", a bracket) all share that line's middle; the dots of a colon beside a word are narrow.
// Marks smaller than a row (quotes, commas, hyphens) are not weighed. `shapes` are sorted by their
// left edge.
bool joins_two_lines(const std::vector<cv::Rect>& shapes, size_t self) {
  const cv::Rect& b = shapes[self];
  const int band = int(kLineEnd * b.height);
  int upper = 0, lower = 0;  // widths of the glyphs of either line
  for (size_t k = 0; k < shapes.size(); ++k) {
    const cv::Rect& o = shapes[k];
    if (o.x > b.x + b.width + b.height) break;
    if (k == self || o.height >= kLineShare * b.height || o.height < kMinRowHeight) continue;
    const int reach = std::max(o.height, b.height / 2);
    if (o.x > b.x + b.width + reach || o.x + o.width < b.x - reach) continue;
    const int overlap = std::min(o.y + o.height, b.y + b.height) - std::max(o.y, b.y);
    if (overlap < kRowOverlap * o.height) continue;
    const int mid = b.y + b.height / 2;
    if (o.y + o.height <= mid && o.y <= b.y + band) upper += o.width;
    else if (o.y >= mid && o.y + o.height >= b.y + b.height - band) lower += o.width;
  }
  return 2 * upper >= b.height && 2 * lower >= b.height;
}

std::vector<cv::Rect> group_rows(std::vector<cv::Rect> shapes) {
  std::sort(shapes.begin(), shapes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  // A shape joining two lines would make one row of both, and the rows of its neighbours in
  // either line would each be read again inside it ("The" of a line read twice). It forms no
  // row: it only widens the rows of the lines it joins.
  std::vector<bool> bridge(shapes.size(), false);
  for (size_t i = 0; i < shapes.size(); ++i) bridge[i] = shapes[i].height >= 2 * kMinRowHeight && joins_two_lines(shapes, i);
  auto widen = [](cv::Rect& row, const cv::Rect& b) {
    const int overlap = std::min(row.y + row.height, b.y + b.height) - std::max(row.y, b.y);
    const int gap = std::max(b.x - (row.x + row.width), row.x - (b.x + b.width));
    if (overlap < kRowOverlap * row.height || gap > kRowGap * row.height) return false;
    const int x0 = std::min(row.x, b.x), x1 = std::max(row.x + row.width, b.x + b.width);
    row.x = x0;
    row.width = x1 - x0;
    return true;
  };
  std::vector<cv::Rect> pending;  // bridges met before any row of theirs
  // Each shape joins the row it overlaps most, not merely the last one it overlaps: a flat shape
  // (an underscore below the baseline, a hyphen) that began a row of its own overlaps the
  // next letter by a pixel, and would take the rest of the line away from the letters before it
  // ("Set LOG" and "_LEVEL=debug" as two blocks).
  std::vector<cv::Rect> rows;
  for (size_t s = 0; s < shapes.size(); ++s) {
    const cv::Rect& b = shapes[s];
    if (bridge[s]) {
      bool joined = false;
      for (cv::Rect& row : rows) joined = widen(row, b) || joined;
      if (!joined) pending.push_back(b);
      continue;
    }
    cv::Rect* best = nullptr;
    int best_overlap = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      cv::Rect& row = *it;
      int overlap = std::min(row.y + row.height, b.y + b.height) - std::max(row.y, b.y);
      int gap = b.x - (row.x + row.width);
      if (overlap >= kRowOverlap * std::min(row.height, b.height) &&
          gap <= kRowGap * std::max(row.height, b.height) && overlap > best_overlap) {
        best = &row;
        best_overlap = overlap;
      }
    }
    if (best) *best |= b;
    else rows.push_back(b);
  }
  for (const cv::Rect& b : pending)
    for (cv::Rect& row : rows) widen(row, b);
  // An underscore of a serif or sans face stands below its line's baseline, overlapping none of
  // its letters: a flat shape just under a row, within its columns, belongs to that row (else
  // the row's block would cut it off at its bottom edge).
  for (const cv::Rect& flat : rows) {
    if (flat.height >= kMinRowHeight) continue;
    for (cv::Rect& row : rows) {
      if (row.height < kMinRowHeight || flat.width > 2 * row.height) continue;
      const int below = flat.y - (row.y + row.height);
      if (below >= 0 && below <= row.height / 2 && flat.x >= row.x && flat.x + flat.width <= row.x + row.width) {
        row |= flat;
        break;
      }
    }
  }
  return rows;
}

// Pixels on a long straight grey step: a run of at least kStraightEdge pixels along which the
// neighbours across differ by kEdgeContrast. Glyph edges are short and broken by the gaps between
// letters; frames, borders and rules are long.
// `runs` counts, for each pixel, the straight runs on it (before they are widened to the mask).
cv::Mat straight_edge_mask(const cv::Mat& grey, cv::Mat& runs) {
  cv::Mat across_rows, across_cols;
  runs = cv::Mat::zeros(grey.size(), CV_8U);
  cv::Mat up = grey.rowRange(0, grey.rows - 1), down = grey.rowRange(1, grey.rows);
  cv::Mat left = grey.colRange(0, grey.cols - 1), right = grey.colRange(1, grey.cols);
  cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
  if (grey.rows > 1) {
    cv::absdiff(up, down, across_rows);
    cv::threshold(across_rows, across_rows, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    cv::morphologyEx(across_rows, across_rows, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {kStraightEdge, 1}));
    mask.rowRange(0, grey.rows - 1) |= across_rows;
    mask.rowRange(1, grey.rows) |= across_rows;
    cv::Mat one = runs.rowRange(0, grey.rows - 1);
    cv::add(one, across_rows / 255, one);
  }
  if (grey.cols > 1) {
    cv::absdiff(left, right, across_cols);
    cv::threshold(across_cols, across_cols, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    cv::morphologyEx(across_cols, across_cols, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {1, kStraightEdge}));
    mask.colRange(0, grey.cols - 1) |= across_cols;
    mask.colRange(1, grey.cols) |= across_cols;
    cv::Mat one = runs.colRange(0, grey.cols - 1);
    cv::add(one, across_cols / 255, one);
  }
  cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  return mask;
}

// The row grown by a margin on each side, but not across a straight edge: beyond a window's
// frame lies another region with another background.
cv::Rect pad_row(const cv::Rect& row, int m, const cv::Mat& straight_edges) {
  const cv::Rect whole(0, 0, straight_edges.cols, straight_edges.rows);
  cv::Rect r = cv::Rect(row.x - m, row.y - m, row.width + 2 * m, row.height + 2 * m) & whole;
  auto column_blocked = [&](int x) {
    return cv::countNonZero(straight_edges(cv::Rect(x, row.y, 1, row.height))) * 2 >= row.height;
  };
  auto row_blocked = [&](int y) {
    return cv::countNonZero(straight_edges(cv::Rect(row.x, y, row.width, 1))) * 2 >= row.width;
  };
  int x0 = r.x, x1 = r.x + r.width, y0 = r.y, y1 = r.y + r.height;
  for (int x = row.x - 1; x >= r.x; --x)
    if (column_blocked(x)) { x0 = x + 1; break; }
  for (int x = row.x + row.width; x < r.x + r.width; ++x)
    if (column_blocked(x)) { x1 = x; break; }
  for (int y = row.y - 1; y >= r.y; --y)
    if (row_blocked(y)) { y0 = y + 1; break; }
  for (int y = row.y + row.height; y < r.y + r.height; ++y)
    if (row_blocked(y)) { y1 = y; break; }
  return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
}

// The box of shape `i` of a connected-components table.
cv::Rect shape_box(const cv::Mat& stats, int i) {
  return cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                  stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
}

// Whether another shape of about the same height and top stands right beside `box`, as the
// letters of one word do.
bool has_letter_beside(const cv::Mat& stats, int n, int self, const cv::Rect& box) {
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(stats, k);
    if (std::abs(o.height - box.height) > kSameHeight * box.height ||
        std::abs(o.y - box.y) > kSameHeight * box.height)
      continue;
    const int gap = std::max(o.x - (box.x + box.width), box.x - (o.x + o.width));
    if (gap <= kLetterGap * box.height) return true;
  }
  return false;
}

// Whether a box of the same size as `box` (another shape, itself about square) stands beside it
// on its line: the buttons at the end of a title bar, a toolbar's icon buttons.
bool has_equal_box_beside(const cv::Mat& stats, int n, int self, const cv::Rect& box) {
  const int slack = std::max(kBoxSlack, int(kSameHeight * box.height));
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(stats, k);
    if (std::abs(o.width - box.width) > slack || std::abs(o.height - box.height) > slack ||
        std::abs(o.y - box.y) > slack)
      continue;
    const int gap = std::max(o.x - (box.x + box.width), box.x - (o.x + o.width));
    if (gap >= 0 && gap <= kBoxRowGap * box.height) return true;
  }
  return false;
}

// Whether the fill of a shape holds a hole along most of its box's width: the gap between a
// frame's outline and the label inside it.
bool gap_round_label(const cv::Mat& fill, const cv::Rect& outer) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(fill, labels, stats, centroids, 8, CV_32S);
  for (int k = 1; k < n; ++k)
    if (stats.at<int>(k, cv::CC_STAT_WIDTH) >= kLabelGapSpan * outer.width) return true;
  return false;
}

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
                     std::vector<bool>& frame_part, cv::Mat& salvage, const std::vector<bool>* only = nullptr) {
  const cv::Mat round = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * kFrameBand + 1, 2 * kFrameBand + 1});
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  for (int i = 1; i < n; ++i) {
    if (only && !(*only)[size_t(i)]) continue;
    const cv::Rect outer = shape_box(stats, i);
    if (outer.width < kMinEnclosure || outer.height < kMinEnclosure || outer.height > kMaxRowHeight) continue;
    if (outer.width < kNarrowRing * outer.height) continue;
    // The shape with its holes filled (what the outside cannot reach past it), without a band
    // along its edge.
    cv::Mat own = labels(outer) == i;
    cv::Mat reach;
    cv::copyMakeBorder(own, reach, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(reach, cv::Point(0, 0), cv::Scalar(255));
    cv::Mat solid = own | (reach(cv::Rect(1, 1, outer.width, outer.height)) == 0);
    // Nothing past the box is the shape's: with the default border of an erosion (all set) the
    // box's own edge would count as solid, and a shape that fills its box (a pill, a key) would
    // keep its outline as "inside", which then differs from the fill and is salvaged as a label's
    // ink (a pill's round end read as "(").
    cv::Mat inner;
    cv::erode(solid, inner, round, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    const int inner_area = cv::countNonZero(inner);
    if (inner_area < kMinFrameInside) continue;
    // A fill: mostly no grey steps inside. A word whose glyphs run together into one shape is
    // steps all through.
    cv::Mat fill;
    cv::bitwise_not(own, fill);
    fill &= solid;
    if (outer.width <= kSquareRing * outer.height && outer.height <= kMaxIconBox && cv::countNonZero(fill) > 0) {
      const int ground = ground_round(grey, outer);
      const int filled = int(cv::mean(grey(outer), fill)[0] + 0.5);
      if (ground >= 0 && std::abs(ground - filled) < kEdgeContrast && edge_share(own) >= kBoxOutline &&
          (has_equal_box_beside(stats, n, i, outer) || !has_letter_beside(stats, n, i, outer))) {
        for (int k = 1; k < n; ++k)
          if ((shape_box(stats, k) & outer) == shape_box(stats, k)) frame_part[size_t(k)] = true;
        salvage(outer).setTo(0);  // also what was kept of it beside a title bar's edge
        continue;
      }
    }
    // A label that touches its button's outline (a bold bitmap font in an Athena oval) is one
    // shape with it, and the ring and the label's ink leave little fill: what is left is the gap
    // between them, a band along most of the frame's width. A glyph's counters, and those of
    // glyphs run together, are each no wider than a glyph.
    if (!only && cv::countNonZero(fill) < kFrameFill * cv::countNonZero(solid) && !gap_round_label(fill, outer)) continue;
    const cv::Mat part = grey(outer);
    std::vector<uchar> inside;
    inside.reserve(size_t(inner_area));
    for (int y = 0; y < part.rows; ++y) {
      const uchar *p = part.ptr<uchar>(y), *m = inner.ptr<uchar>(y);
      for (int x = 0; x < part.cols; ++x)
        if (m[x]) inside.push_back(p[x]);
    }
    std::nth_element(inside.begin(), inside.begin() + long(inside.size() / 2), inside.end());
    cv::Mat differs;
    cv::absdiff(part, cv::Scalar(inside[inside.size() / 2]), differs);
    cv::threshold(differs, differs, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    differs &= inner;
    if (cv::countNonZero(differs) < kMinFrameLabel) continue;  // an empty counter or panel
    if (outer.width <= kSquareRing * outer.height && has_letter_beside(stats, n, i, outer)) continue;
    frame_part[size_t(i)] = true;
    // As thick as the grey steps of the ink elsewhere.
    cv::dilate(differs, differs, square);
    salvage(outer) |= differs & solid;
  }
}

// Whether a shape too narrow or too flat for a row of text ("(", "-", ".") is the one label of a
// box: a calculator's key, a small button. Straight out from it, left, right, up and down, the
// first ink met is one outline round it, no farther than a key is wide and clear of it.
// `edge_labels` numbers the shapes of all grey steps, outlines included.
bool alone_in_a_box(const cv::Rect& shape, const cv::Mat& edge_labels) {
  const int cx = shape.x + shape.width / 2, cy = shape.y + shape.height / 2;
  const int own = edge_labels.at<int>(cy, cx);
  int outline = 0;
  for (const auto [dx, dy, from] : {std::array<int, 3>{-1, 0, cx - shape.x}, {1, 0, shape.x + shape.width - 1 - cx},
                                    {0, -1, cy - shape.y}, {0, 1, shape.y + shape.height - 1 - cy}}) {
    int met = 0, d = from + 1;
    for (; d <= from + kMaxIconBox; ++d) {
      const int x = cx + dx * d, y = cy + dy * d;
      if (x < 0 || y < 0 || x >= edge_labels.cols || y >= edge_labels.rows) return false;
      if ((met = edge_labels.at<int>(y, x)) != 0 && met != own) break;
    }
    if (!met || met == own || d - from < kMarkClearance || (outline && met != outline)) return false;
    outline = met;
  }
  return true;
}

// The text rows of the image, and the ink that belongs to glyphs: shapes of grey steps, without
// long straight edges and without the shapes that touch one. A frame's straight sides go with
// its rounded corners, a pill's round ends, the arcs of a button outline ("(OK)"): these are
// parts of the frame, which hold no glyph. `outline_ink` is what was taken for the outlines of
// frames and the round ends of pills, without the labels kept from inside them.
std::vector<cv::Rect> glyph_rows(const cv::Mat& grey, const cv::Mat& edge_ink, const cv::Mat& straight_edges,
                                 cv::Mat& glyph_ink, cv::Mat& outline_ink) {
  cv::Mat ink = edge_ink.clone();
  ink.setTo(0, straight_edges);

  cv::Mat labels, stats, centroids;
  int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<bool> frame_part(size_t(std::max(n, 1)), false), frame_end(size_t(std::max(n, 1)), false);
  {
    cv::Mat beside;
    cv::dilate(straight_edges, beside, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    beside &= ink;
    // Where each shape touches: near its box's top, its bottom, or in between.
    std::vector<uchar> touch(size_t(std::max(n, 1)), 0);
    enum : uchar { kTop = 1, kMiddle = 2, kBottom = 4 };
    for (int y = 0; y < beside.rows; ++y) {
      const uchar* b = beside.ptr<uchar>(y);
      const int* l = labels.ptr<int>(y);
      for (int x = 0; x < beside.cols; ++x) {
        if (!b[x]) continue;
        const size_t i = size_t(l[x]);
        frame_part[i] = true;
        const int top = stats.at<int>(int(i), cv::CC_STAT_TOP), h = stats.at<int>(int(i), cv::CC_STAT_HEIGHT);
        touch[i] |= y < top + kFrameBand ? kTop : y >= top + h - kFrameBand ? kBottom : kMiddle;
      }
    }
    // A narrow shape that joins a straight edge above it to one below it and stands clear of them
    // in between is the round end of a pill or of a rounded button, cut off from its straight sides:
    // its middle is no glyph (it would read as "(" beside the label). A glyph beside a window's or
    // a field's border touches it all along its side, or only at one end; a label that touches a
    // pill's top and bottom is wider than the half circle of its end.
    for (int i = 1; i < n; ++i)
      if (touch[size_t(i)] == (kTop | kBottom) && stats.at<int>(i, cv::CC_STAT_HEIGHT) >= kMinRowHeight &&
          stats.at<int>(i, cv::CC_STAT_WIDTH) <= kRoundEnd * stats.at<int>(i, cv::CC_STAT_HEIGHT))
        frame_end[size_t(i)] = true;
  }
  // A shape that touches a straight edge keeps what lies farther from it than a frame's
  // outline: a glyph that stands close to a window's border (a terminal's first column) or to a
  // field's edge is still a glyph there; a rounded corner keeps little.
  cv::Mat salvage = cv::Mat::zeros(grey.size(), CV_8U);
  {
    cv::Mat near_edge;
    cv::dilate(straight_edges, near_edge,
               cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrameBand + 1, 2 * kFrameBand + 1}));
    for (int y = 0; y < labels.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      const uchar* e = near_edge.ptr<uchar>(y);
      uchar* out = salvage.ptr<uchar>(y);
      for (int x = 0; x < labels.cols; ++x)
        if (l[x] && frame_part[size_t(l[x])] && !frame_end[size_t(l[x])] && !e[x]) out[x] = 255;
    }
    // Pieces too small to be a glyph's body are a corner's, and thin straight ones the far
    // side of a box (a key, a title-bar button).
    cv::Mat piece_labels, piece_stats, piece_centres;
    int m = cv::connectedComponentsWithStats(salvage, piece_labels, piece_stats, piece_centres, 8, CV_32S);
    std::vector<uchar> keep_piece(size_t(std::max(m, 1)), 0);
    for (int i = 1; i < m; ++i) {
      const int w = piece_stats.at<int>(i, cv::CC_STAT_WIDTH), h = piece_stats.at<int>(i, cv::CC_STAT_HEIGHT);
      keep_piece[size_t(i)] = h >= kMinRowHeight && std::min(w, h) > kThinPiece ? 255 : 0;
    }
    for (int y = 0; y < salvage.rows; ++y) {
      const int* l = piece_labels.ptr<int>(y);
      uchar* out = salvage.ptr<uchar>(y);
      for (int x = 0; x < salvage.cols; ++x) out[x] = keep_piece[size_t(l[x])];
    }
  }
  const std::vector<bool> beside_edges = frame_part;
  sort_out_frames(grey, labels, stats, n, frame_part, salvage);
  std::vector<uchar> keep(size_t(std::max(n, 1)), 0), outline(size_t(std::max(n, 1)), 0);
  for (int i = 1; i < n; ++i) {
    if (!frame_part[size_t(i)]) keep[size_t(i)] = 255;
    if ((frame_part[size_t(i)] && !beside_edges[size_t(i)]) || frame_end[size_t(i)]) outline[size_t(i)] = 255;
  }
  glyph_ink = salvage;
  outline_ink = cv::Mat::zeros(grey.size(), CV_8U);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar *g = glyph_ink.ptr<uchar>(y), *o = outline_ink.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x) {
      g[x] |= keep[size_t(l[x])];
      o[x] = g[x] ? 0 : outline[size_t(l[x])];
    }
  }
  // A button's outline with a side as long as a straight edge (an oval round a long label) lost
  // its straight sides above, and its round ends, joined to a label that touches them, were kept
  // as glyphs ("(Continue)"). Whole, with its straight sides, it is a frame round a label like
  // any other: its outline is no glyph, the label inside it is.
  {
    cv::Mat whole_labels, whole_stats, whole_centres;
    const int m = cv::connectedComponentsWithStats(edge_ink, whole_labels, whole_stats, whole_centres, 8, CV_32S);
    // Shapes no higher than a button with straight edges along their top and bottom.
    std::vector<bool> straight(size_t(std::max(m, 1)), false), framed(size_t(std::max(m, 1)), false);
    std::vector<int> straight_top(size_t(std::max(m, 1)), INT_MAX), straight_bottom(size_t(std::max(m, 1)), -1);
    for (int y = 0; y < whole_labels.rows; ++y) {
      const int* l = whole_labels.ptr<int>(y);
      const uchar* e = straight_edges.ptr<uchar>(y);
      for (int x = 0; x < whole_labels.cols; ++x)
        if (e[x] && l[x]) {
          straight_top[size_t(l[x])] = std::min(straight_top[size_t(l[x])], y);
          straight_bottom[size_t(l[x])] = std::max(straight_bottom[size_t(l[x])], y);
        }
    }
    bool any = false;
    for (int i = 1; i < m; ++i) {
      const cv::Rect b = shape_box(whole_stats, i);
      if (b.height <= kMaxIconBox && straight_top[size_t(i)] < b.y + kFrameBand &&
          straight_bottom[size_t(i)] >= b.y + b.height - kFrameBand)
        any = straight[size_t(i)] = true;
    }
    if (any) {
      cv::Mat kept = cv::Mat::zeros(grey.size(), CV_8U);
      sort_out_frames(grey, whole_labels, whole_stats, m, framed, kept, &straight);
      for (int y = 0; y < whole_labels.rows; ++y) {
        const int* l = whole_labels.ptr<int>(y);
        const uchar* k = kept.ptr<uchar>(y);
        uchar *g = glyph_ink.ptr<uchar>(y), *o = outline_ink.ptr<uchar>(y);
        for (int x = 0; x < whole_labels.cols; ++x) {
          if (!k[x] && l[x] && framed[size_t(l[x])]) g[x] = 0, o[x] = 255;
        }
      }
    }
  }
  // The shapes of the glyph ink, labels taken from frames included.
  n = cv::connectedComponentsWithStats(glyph_ink, labels, stats, centroids, 8, CV_32S);
  std::vector<cv::Rect> shapes;
  for (int i = 1; i < n; ++i) {
    cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
               stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (r.height <= kMaxRowHeight) shapes.push_back(r);
  }
  std::vector<cv::Rect> rows;
  cv::Mat edge_labels;  // numbered only when a lone mark is weighed
  for (const cv::Rect& row : group_rows(std::move(shapes))) {
    if (row.height > kMaxRowHeight) continue;
    if (row.height >= kMinRowHeight && row.width >= kMinRowHeight) rows.push_back(row);
    else if (std::max(row.width, row.height) >= kMinMark) {
      if (edge_labels.empty()) cv::connectedComponents(edge_ink, edge_labels, 8, CV_32S);
      if (alone_in_a_box(row, edge_labels)) rows.push_back(row);
    }
  }
  return rows;
}

// The pieces of the straight edges that are strokes of big glyphs: the stems of a large bold
// or pixel font (the legs of an "H", a "1", the bar of a "7") are as long as a frame's side at
// ordinary sizes. A frame, a border or a rule is long against the shape it belongs to, or that
// shape is no glyph: a window's side belongs to the whole window, a field's or a button's top
// edge is longer than the field or button is high, a divider is a thin line. A stroke belongs to
// a glyph no larger than a text row, wider than a line, and is no longer than the glyph is high.
cv::Mat glyph_strokes(const cv::Mat& grey, const cv::Mat& straight_edges, const cv::Mat& runs, const cv::Mat& edge_ink) {
  cv::Mat pieces, piece_stats, centroids;
  const int n = cv::connectedComponentsWithStats(straight_edges, pieces, piece_stats, centroids, 8, CV_32S);
  cv::Mat strokes = cv::Mat::zeros(straight_edges.size(), CV_8U);
  if (n <= 1) return strokes;
  cv::Mat shapes, shape_stats;
  const int m = cv::connectedComponentsWithStats(edge_ink, shapes, shape_stats, centroids, 8, CV_32S);
  // Each piece's extent over the shapes of grey steps it lies on, its area and the length of
  // its runs.
  // A line is darker or lighter than what lies on both its sides; the side of a stroke or the
  // edge of a region is a step from one grey to another, sharp or smoothed.
  cv::Mat lines, dark;
  const cv::Mat thin = cv::getStructuringElement(cv::MORPH_RECT, {kThinLine, kThinLine});
  cv::morphologyEx(grey, lines, cv::MORPH_TOPHAT, thin);
  cv::morphologyEx(grey, dark, cv::MORPH_BLACKHAT, thin);
  cv::max(lines, dark, lines);
  cv::threshold(lines, lines, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  cv::dilate(lines, lines, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  std::vector<cv::Rect> extent(static_cast<size_t>(n));
  std::vector<int> run_length(static_cast<size_t>(n), 0), on_line(static_cast<size_t>(n), 0);
  for (int y = 0; y < pieces.rows; ++y) {
    const int *p = pieces.ptr<int>(y), *s = shapes.ptr<int>(y);
    const uchar *r = runs.ptr<uchar>(y), *l = lines.ptr<uchar>(y);
    for (int x = 0; x < pieces.cols; ++x) {
      run_length[size_t(p[x])] += r[x];
      if (l[x]) on_line[size_t(p[x])] += r[x];
      if (!p[x] || !s[x] || s[x] >= m) continue;
      cv::Rect& e = extent[size_t(p[x])];
      e = e.empty() ? shape_box(shape_stats, s[x]) : (e | shape_box(shape_stats, s[x]));
    }
  }
  std::vector<uchar> stroke(size_t(n), 0);
  bool any = false;
  for (int i = 1; i < n; ++i) {
    const cv::Rect piece = shape_box(piece_stats, i), glyph = extent[size_t(i)];

    if (glyph.empty() || glyph.height > kMaxRowHeight || glyph.width > kMaxRowHeight) continue;
    // A line: a window's border, a field's outline, a divider.
    if (on_line[size_t(i)] * 2 > run_length[size_t(i)]) continue;
    // A box round other shapes (a small window, a panel) holds more than a glyph's counters.
    int held = 0;
    for (int k = 1; k < m && held <= kMaxCounters; ++k) {
      const cv::Rect o = shape_box(shape_stats, k);
      if (o.x > glyph.x && o.y > glyph.y && o.x + o.width < glyph.x + glyph.width &&
          o.y + o.height < glyph.y + glyph.height)
        ++held;
    }
    if (held > kMaxCounters) continue;
    if (std::max(piece.width, piece.height) > kGlyphStroke * glyph.height) continue;
    stroke[size_t(i)] = 255;
    any = true;
  }
  if (!any) return strokes;
  for (int y = 0; y < pieces.rows; ++y) {
    const int* l = pieces.ptr<int>(y);
    uchar* out = strokes.ptr<uchar>(y);
    for (int x = 0; x < pieces.cols; ++x) out[x] = stroke[size_t(l[x])];
  }
  return strokes;
}

// Pixels of a stipple: a pattern of single pixels in a checkerboard (an Athena scrollbar's
// thumb, a grip, a dithered panel), each unlike its four neighbours across and like its four
// diagonal ones, in a patch of such pixels. Its grey steps fill a block that no glyph is; one
// lying against a label would join it ("[[Changes").
cv::Mat stipple_mask(const cv::Mat& grey) {
  cv::Mat checker = cv::Mat::zeros(grey.size(), CV_8U);
  bool any = false;
  for (int y = 1; y + 1 < grey.rows; ++y) {
    const uchar *up = grey.ptr<uchar>(y - 1), *p = grey.ptr<uchar>(y), *down = grey.ptr<uchar>(y + 1);
    uchar* out = checker.ptr<uchar>(y);
    for (int x = 1; x + 1 < grey.cols; ++x) {
      const int v = p[x];
      auto unlike = [&](int o) { return std::abs(v - o) >= kEdgeContrast; };
      if (unlike(p[x - 1]) && unlike(p[x + 1]) && unlike(up[x]) && unlike(down[x]) && !unlike(up[x - 1]) &&
          !unlike(up[x + 1]) && !unlike(down[x - 1]) && !unlike(down[x + 1]))
        out[x] = 255, any = true;
    }
  }
  if (!any) return checker;
  // A patch, not a lone crossing of strokes (the middle of a pixel font's "x").
  cv::Mat count;
  cv::boxFilter(checker / 255, count, CV_8U, {3, 3}, {-1, -1}, false);
  cv::Mat patch = count >= kStipplePatch;
  // With the stipple's own outline.
  cv::dilate(patch, patch, cv::getStructuringElement(cv::MORPH_RECT, {7, 7}));
  return patch;
}

std::vector<TextBlock> find_text_blocks(const cv::Mat& grey, cv::Mat& straight_edges, cv::Mat& glyph_ink,
                                        cv::Mat& outline_ink) {
  cv::Mat grad, ink;
  cv::morphologyEx(grey, grad, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::threshold(grad, ink, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  const cv::Mat stipple = stipple_mask(grey);
  ink.setTo(0, stipple);
  cv::Mat runs;
  straight_edges = straight_edge_mask(grey, runs);
  // Big glyphs keep their stems.
  const cv::Mat strokes = glyph_strokes(grey, straight_edges, runs, ink);
  if (cv::countNonZero(strokes) > 0) straight_edges.setTo(0, strokes);
  std::vector<cv::Rect> rows = glyph_rows(grey, ink, straight_edges, glyph_ink, outline_ink);
  outline_ink |= stipple;
  std::vector<TextBlock> blocks;
  for (const cv::Rect& row : rows) blocks.push_back(TextBlock{pad_row(row, std::max(3, row.height / 4), straight_edges), row});
  std::sort(blocks.begin(), blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
  });
  return blocks;
}

// The glyph ink of a block that belongs to its own row, and what lies on the glyphs of other
// rows: the margin round a row of big text reaches into the lines above and below it, whose
// glyphs' ends, cut by the block's edge, are no part of this row.
cv::Mat row_ink(const cv::Mat& ink, const cv::Rect& row, cv::Mat& foreign) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<uchar> keep(size_t(std::max(n, 1)), 0);
  std::vector<bool> crossing(size_t(std::max(n, 1)), false);
  bool all = true;
  for (int i = 1; i < n; ++i) {
    // Cut by the block's top or bottom and clear of the row.
    const cv::Rect b = shape_box(stats, i);
    const bool cut = b.y == 0 || b.y + b.height == ink.rows;
    keep[size_t(i)] = cut && (b & row).empty() ? 0 : 255;
    crossing[size_t(i)] = keep[size_t(i)] && (b.y < row.y || b.y + b.height > row.y + row.height);
    all = all && !cut && !crossing[size_t(i)];
  }
  if (all) return ink;
  cv::Mat out(ink.size(), CV_8U);
  foreign = cv::Mat::zeros(ink.size(), CV_8U);
  for (int y = 0; y < ink.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar *o = out.ptr<uchar>(y), *f = foreign.ptr<uchar>(y);
    for (int x = 0; x < ink.cols; ++x) {
      o[x] = keep[size_t(l[x])];
      f[x] = l[x] && !o[x] ? 255 : 0;
    }
  }
  // The whole stroke, not only its grey steps, but nothing of the row itself.
  cv::dilate(foreign, foreign, cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrameBand + 1, 2 * kFrameBand + 1}));
  foreign(row & cv::Rect(0, 0, ink.cols, ink.rows)).setTo(0);
  // A shape that reaches into the row and out past its top or bottom joins the row's glyphs to
  // those of the next line (a descender meeting an ascender, an underscore touching the ascender
  // below it): the row is the union of its own glyphs, so of that shape only what lies in the
  // row's own height is this row's. The rest is no part of the block's image either: kept near
  // the row's glyphs, a piece of the other line's underscore would stand over this line as a bar
  // ("BUILD-0K-42" beside "/dev/sdb̄1").
  for (int y = 0; y < ink.rows; ++y) {
    if (y >= row.y && y < row.y + row.height) continue;
    const int* l = labels.ptr<int>(y);
    uchar *o = out.ptr<uchar>(y), *f = foreign.ptr<uchar>(y);
    for (int x = 0; x < ink.cols; ++x)
      if (l[x] && o[x] && crossing[size_t(l[x])]) o[x] = 0, f[x] = 255;
  }
  return out;
}

// A title drawn with a drop shadow (openbox's active window titles in most themes, embossed
// labels): light glyphs with a dark copy of themselves a pixel or two down and right, or dark ones
// with a light copy. Both differ from the ground, and read as ink together they make each glyph
// a thick, hollow outline ("huild lag" for "build log"). The shadow is the side whose pixels lie
// just below or right of the other side's, many of them, and far more than the other way round
// (the two sides of a cursor's box or of a framed field lie at no such offset): its difference
// from the ground is no ink.
void drop_shadow_of(const cv::Mat& part, int background, cv::Mat& diff) {
  cv::Mat lighter = part - cv::Scalar(background), darker = cv::Scalar(background) - part;
  cv::Mat light = (lighter >= kShadowContrast) & (diff > 0), dark = (darker >= kShadowContrast) & (diff > 0);
  const int n_light = cv::countNonZero(light), n_dark = cv::countNonZero(dark);
  if (std::min(n_light, n_dark) < kMinShadowPixels) return;
  // The share of `copy`'s pixels that stand at one of the shadow's offsets from a pixel of `glyph`,
  // and where the glyphs would cast their shadow at that offset.
  auto cast_by = [&](const cv::Mat& glyph, const cv::Mat& copy, int n_copy, cv::Mat& cast) {
    double best = 0;
    for (const cv::Point off : {cv::Point(1, 1), cv::Point(2, 2), cv::Point(0, 1), cv::Point(1, 0)}) {
      cv::Mat moved = cv::Mat::zeros(glyph.size(), CV_8U);
      const cv::Rect from(0, 0, glyph.cols - off.x, glyph.rows - off.y);
      if (from.width <= 0 || from.height <= 0) continue;
      glyph(from).copyTo(moved(from + off));
      const double share = double(cv::countNonZero(moved & copy)) / n_copy;
      if (share > best) best = share, cast = moved;
    }
    return best;
  };
  cv::Mat dark_cast_at, light_cast_at;
  const double dark_cast = cast_by(light, dark, n_dark, dark_cast_at);
  const double light_cast = cast_by(dark, light, n_light, light_cast_at);
  // Only the shadow itself, with its smoothed edge: what of the other side lies away from the
  // glyphs (a picture beside the title, the window's icon) stays as it is.
  const cv::Mat edge = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  if (dark_cast >= kShadowCast && dark_cast >= kShadowRatio * light_cast) {
    cv::dilate(dark_cast_at, dark_cast_at, edge);
    diff.setTo(0, (darker > lighter) & dark_cast_at);
  } else if (light_cast >= kShadowCast && light_cast >= kShadowRatio * dark_cast) {
    cv::dilate(light_cast_at, light_cast_at, edge);
    diff.setTo(0, (lighter > darker) & light_cast_at);
  }
}

double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Whether a block's glyphs are drawn without smoothing (an X server's bitmap fonts): their pixels
// are ink or ground, with hardly any grey between. Such glyphs are enlarged pixel by pixel: a
// smoothing enlargement fills the one-pixel gaps between their stems, and Tesseract reads the
// three stems of a 6x13 "m" as an "n" ("e-nail", "roon"). Smoothed glyphs keep a smooth
// enlargement: pixel steps on their edges read worse. `diff` is each pixel's difference from the
// ground, `top` its largest.
bool drawn_without_smoothing(const cv::Mat& diff, double top) {
  if (top < kEdgeContrast) return false;
  const int ink = cv::countNonZero(diff > kCrispEnds * top);
  const int between = ink - cv::countNonZero(diff >= (1 - kCrispEnds) * top);
  return ink > 0 && between <= kCrispShare * ink;
}

// The runs of ink along the rows of unsmoothed glyphs: whether their strokes are two pixels wide
// or more (a bold bitmap font such as 7x13B), by the median run, and whether they are drawn at the
// screen's own pixels, with strokes or gaps one pixel wide. Bold glyphs keep the one-pixel notches
// between their stems only when enlarged pixel by pixel; the one-pixel strokes of a thin bitmap
// font (xcalc's keys) read better enlarged linearly ("9" and "e", not "g" and "i=}"). A pixel font
// drawn in cells of several pixels (a game's score) has no such detail, and is enlarged as smooth
// glyphs are.
struct InkRuns {
  bool bold = false, fine = false;
};
InkRuns ink_runs(const cv::Mat& diff, double top) {
  const cv::Mat ink = diff >= top / 2;
  std::vector<double> runs;
  size_t single = 0, all = 0;
  for (int y = 0; y < ink.rows; ++y) {
    const uchar* p = ink.ptr<uchar>(y);
    int first = -1, last = -1;  // the row's first and last ink
    for (int x = 0; x < ink.cols; ++x)
      if (p[x]) last = x, first = first < 0 ? x : first;
    for (int x = first, run = 0, gap = 0; first >= 0 && x <= last + 1; ++x) {
      if (x <= last && p[x]) {
        if (gap) single += gap == 1, ++all, gap = 0;
        ++run;
      } else {
        if (run) runs.push_back(run), single += run == 1, ++all, run = 0;
        ++gap;
      }
    }
  }
  return InkRuns{median_of(runs) >= 2, all > 0 && double(single) >= kFineRuns * double(all)};
}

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
cv::Mat block_for_tesseract(const cv::Mat& grey, const cv::Mat& glyph_ink, const cv::Mat& outline_ink,
                            const TextBlock& block, double scale, int margin, BlockLook& look) {
  const cv::Rect& box = block.box;
  cv::Mat foreign;
  cv::Mat part = grey(box), ink = row_ink(glyph_ink(box), block.row - box.tl(), foreign);
  const int band = std::max(2, box.height / 6);
  cv::Mat near;
  cv::dilate(ink, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * band + 1, 2 * band + 1}));
  std::vector<uchar> around;
  for (int y = 0; y < part.rows; ++y) {
    const uchar *p = part.ptr<uchar>(y), *i = ink.ptr<uchar>(y), *m = near.ptr<uchar>(y);
    for (int x = 0; x < part.cols; ++x)
      if (m[x] && !i[x]) around.push_back(p[x]);
  }
  if (around.empty()) around.assign(part.begin<uchar>(), part.end<uchar>());
  std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
  const int background = around[around.size() / 2];
  cv::Mat diff;
  cv::absdiff(part, cv::Scalar(background), diff);
  cv::Mat far;
  cv::bitwise_not(near, far);
  if (!foreign.empty()) far |= foreign;
  far |= outline_ink(box);
  diff.setTo(0, far);
  drop_shadow_of(part, background, diff);
  double top = 0;
  cv::minMaxLoc(diff, nullptr, &top);
  cv::Mat norm;
  diff.convertTo(norm, CV_8U, -255.0 / std::max(top, 1.0), 255.0);
  cv::Mat big;
  const InkRuns runs = ink_runs(diff, top);
  look.unsmoothed = drawn_without_smoothing(diff, top) && runs.fine;
  look.bold = look.unsmoothed && runs.bold;
  if (scale == 1.0) big = norm;
  else if (!look.unsmoothed) cv::resize(norm, big, cv::Size(), scale, scale, cv::INTER_CUBIC);
  else cv::resize(norm, big, cv::Size(), scale, scale, look.bold ? cv::INTER_NEAREST : cv::INTER_LINEAR);
  cv::Mat framed;
  cv::copyMakeBorder(big, framed, margin, margin, margin, margin, cv::BORDER_CONSTANT, cv::Scalar(255));
  return framed;
}

std::string take_text(char* s) {
  std::string out = s ? s : "";
  delete[] s;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Tesseract reads a zero as the letter O where its glyph is a plain oval (a pixel font's, a
// big heading's), most of all at the start of a number ("O0048"). A word of digits with O in it
// and no other letter is a number: its O is a zero.
void read_number_as_digits(std::string& word) {
  size_t digits = 0, ohs = 0;
  for (char c : word) {
    if (std::isdigit(static_cast<unsigned char>(c))) ++digits;
    else if (c == 'O' || c == 'o') ++ohs;
    else if (c != ',' && c != '.') return;
  }
  if (digits < 2 || ohs == 0) return;
  for (char& c : word)
    if (c == 'O' || c == 'o') c = '0';
}

bool ascii_alnum_or_other(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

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
    const int x0 = std::clamp(px(from), 0, prepared.cols), x1 = std::clamp(px(to), 0, prepared.cols);
    const int y0 = std::clamp(px(top), 0, prepared.rows), y1 = std::clamp(px(bottom), 0, prepared.rows);
    if (x1 <= x0 || y1 <= y0) return 0;
    cv::Mat columns;
    cv::reduce(prepared(cv::Rect(x0, y0, x1 - x0, y1 - y0)) < kFaintInk, columns, 0, cv::REDUCE_MAX);
    int widest = 0;
    for (int x = 0, run = 0; x < columns.cols; ++x) {
      run = columns.at<uchar>(0, x) ? 0 : run + 1;
      widest = std::max(widest, run);
    }
    return widest / scale;
  }
};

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

LineSpacing line_spacing(const std::vector<BlockWord>& words, size_t begin, size_t end, const BlockInk* ink) {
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
    size_t off = size_t(std::count_if(pitches.begin(), pitches.end(),
                                      [&](double v) { return std::abs(v - p) > kPitchTolerance * p; }));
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
  const double from = prev.glyphs.empty() ? prev.box.x + prev.box.width / 2 : prev.glyphs.back().centre();
  const double to = next.glyphs.empty() ? next.box.x + next.box.width / 2 : next.glyphs.front().centre();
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
bool blank_between(const BlockWord& prev, const BlockWord& next, const LineSpacing& s, double height,
                   const BlockInk* ink) {
  const double a_right = prev.glyphs.empty() ? prev.box.x + prev.box.width : prev.glyphs.back().right;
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

bool full_blank_between(const BlockWord& prev, const BlockWord& next, const LineSpacing& s, double height) {
  const double a_right = prev.glyphs.empty() ? prev.box.x + prev.box.width : prev.glyphs.back().right;
  const double b_left = next.glyphs.empty() ? next.box.x : next.glyphs.front().left;
  const double wide = std::isfinite(s.blank_gap) ? s.blank_gap : kBlankGap * height;
  return b_left - a_right > kFullBlank * wide;
}

// Tesseract leaves out an underscore between two words ("backup" "0517.tar.gz" for
// backup_0517.tar.gz): its model sees the flat stroke at the baseline as part of a blank. The
// block shows it: ink in the gap between the words that is flat, lies in the line's lower part and
// spans most of the gap. An underline under a link is as flat, but runs on under the words' own
// letters, which an underscore does not.
void restore_underscores(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale, int margin) {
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
    const int to = std::min(prepared.cols, px(next.glyphs.empty() ? next.box.x : next.glyphs.front().centre()));
    const int upper0 = std::max(0, px(top)), upper1 = std::min(prepared.rows, px(top + 0.75 * h));
    if (to - from < 2 || upper1 <= upper0) continue;
    cv::Mat columns;
    cv::reduce(prepared(cv::Rect(from, upper0, to - from, upper1 - upper0)) < kFaintInk, columns, 0, cv::REDUCE_MAX);
    int x0 = 0, x1 = 0;
    for (int x = 0, run = 0; x < columns.cols; ++x) {
      run = columns.at<uchar>(0, x) ? 0 : run + 1;
      if (run > x1 - x0) x0 = from + x - run + 1, x1 = from + x + 1;
    }
    if (x1 - x0 < 0.2 * h * scale) continue;
    const int y0 = std::max(0, px(top + 0.5 * h)), y1 = std::min(prepared.rows, px(bottom + 0.4 * h));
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
      cv::Mat band = prepared(cv::Rect(under0, y0 + ink.y, under1 - under0, ink.height)) < kFaintInk;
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

// The spacing and the median word height of the line that starts at words[first].
std::pair<LineSpacing, double> measure_line(const std::vector<BlockWord>& words, size_t first, const BlockInk* ink) {
  size_t end = first + 1;
  while (end < words.size() && !words[end].line_start) ++end;
  std::vector<double> heights;
  for (size_t k = first; k < end; ++k) heights.push_back(words[k].box.height);
  return {line_spacing(words, first, end, ink), median_of(heights)};
}

// Tesseract also reads two words as one where the blank between them is narrow for its model
// ("+1555" for "+1 555" in a field): a gap between two letters or digits of a word as wide as
// the line's own blanks between words (or, in a monospace line, a whole empty cell) is a blank.
// Only a line with a blank of its own to measure is split, and only where the gap stands clearly
// apart from its glyph gaps.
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
        return b.centre() - a.centre() > 1.5 * spacing.pitch && b.left - a.right >= kSplitBlank * spacing.pitch;
      const double tight = std::isfinite(spacing.glyph_gap) ? std::max(0.0, spacing.glyph_gap) : kGlyphGap * height;
      const double wide = spacing.blank_gap;
      if (wide < tight + kMinBlankStep * height) return false;
      if (b.left - a.right < std::max(kSplitBlank * wide, tight + kSplitBlank * (wide - tight))) return false;
      // The boxes of small glyphs stand apart where their ink does not ("foll" "ows"): the ink,
      // where it can tell, must show the blank too.
      const double share = ink_share(ink_gap(ink, a, b, w.box.y, w.box.y + w.box.height), spacing, height);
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
    if (from == 0) out.push_back(std::move(w));
    else emit(w.glyphs.size());
  }
  words = std::move(out);
}

// Tesseract splits a word at inner punctuation that the screen shows without a gap ("READY",
// "-", "42" for READY-42; "anna." "berg@example.org"): neighbours of one line with punctuation
// at the seam and no blank between them (by the line's own spacing) are one word. It splits small
// text between letters too ("betwee" "n", "approva" "l"): neighbours that meet with letters or
// digits are one word where the ink between them is plainly the gap inside a word.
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

// Tesseract reads a small bitmap font's period as a comma ("notes,txt", "lost,") and a bold one's
// as both (",."): in fonts such as 6x13 the two fill the same 3x3 cell at the baseline. What tells
// them apart is the comma's tail: it runs down to the left, and in larger fonts it makes a comma
// taller than wide. A period is a dot, as wide as tall, its lower part right under its upper part. `mark` is the symbol's box in the prepared block
// (dark ink on white); the answer is '.' or ',' when the shape says so, else 0.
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

// A block that holds one mark alone (a calculator's "(", ")", "-", ".", "=" key): Tesseract's
// model reads a sign by its place among letters, and alone it reads none ("", "¢" for "(", ">"
// for ")"). The mark's shape tells these: one flat bar is "-", two of one width above each
// other "=", a dot "." (its tail makes it ","), a tall narrow stroke whose middle stands left of
// both its ends "(", right of them ")". The answer is empty for any other shape. `prepared` is the
// block handed to Tesseract (dark ink on white); `ink` answers the mark's box in it.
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

// In a bold bitmap font (7x13B, xmessage's default) an "m" is an "n" whose arch is cut at the top
// by a one-pixel notch where its middle stem begins, with the stems run together right below it.
// Tesseract reads it as "n" ("e-nail", "hone"). An "n" of such a font has one run of ink along
// its top, or (8x13B, 9x15B) its stem and its arch there and a gap between them right below. A
// glyph read as "n" whose shape (the ink under it, dark on white in the prepared block, no wider
// than one glyph) shows three stems across, or a notch at its top over a solid row, is an "m".
// So it is with a "w" of an unsmoothed font (xmessage's default, 5x8): Tesseract reads its two
// joined vees as one "v" or as "u" ("Ansver", "ueekday"). Its middle stem makes three stems
// across, which neither shows. `bold` names a bold font's block, where the "m" is weighed.
void read_notched_arches_as_m(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale, int margin,
                              bool bold) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  for_each_placed_glyph(words, [&](BlockWord& w, Glyph& g, size_t here) {
    const bool arch = bold && g.text == "n", vee = g.text == "v" || g.text == "u";
    if (!(arch || vee)) return;
    const cv::Rect word_box = cv::Rect(px(w.box.x), px(w.box.y), px(w.box.x + w.box.width) - px(w.box.x),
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
    const bool notched = runs_at(shape.y) == 2 && below < shape.y + shape.height && runs_at(below) == 1 &&
                         cv::countNonZero(labels.row(below).colRange(shape.x, shape.x + shape.width) == own) ==
                             shape.width;
    // A bold "w": its two feet apart at the bottom under a row solid across (where its middle
    // stem meets the outer ones).
    bool feet = false;
    if (vee && runs_at(shape.y + shape.height - 1) == 2)
      for (int y = shape.y + shape.height / 2; y < shape.y + shape.height - 1 && !feet; ++y)
        feet = cv::countNonZero(labels.row(y).colRange(shape.x, shape.x + shape.width) == own) == shape.width;
    if (most < 3 && !(arch && notched) && !feet) return;
    g.text = arch ? "m" : "w";
    w.text[here] = g.text[0];
  });
}

// Tesseract reads a bracket of a bitmap font at a word's start or end as a quote ("‘room" for
// "(room"): its model takes the thin curve, alone at the edge, for the mark at the top. A quote
// stands in the line's upper part; a bracket runs from the top of the capitals down below the
// baseline, as far as the word's box. Such a mark, its ink bowed (its middle left or right of
// its ends), is a bracket.
void read_tall_quotes_as_brackets(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale, int margin) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  static const std::vector<std::string> quotes = {"'", "`", "\u2018", "\u2019", "\u201c", "\u201d", "\""};
  for (BlockWord& w : words) {
    if (w.glyphs.size() < 2) continue;
    for (const bool first : {true, false}) {
      Glyph& g = first ? w.glyphs.front() : w.glyphs.back();
      if (std::find(quotes.begin(), quotes.end(), g.text) == quotes.end()) continue;
      const size_t at = first ? 0 : w.text.size() - g.text.size();
      if (w.text.compare(at, g.text.size(), g.text) != 0) continue;
      const cv::Rect column = cv::Rect(px(g.left), px(w.box.y), std::max(1, px(g.right) - px(g.left)),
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
      const char* bracket = mid < top - bow && mid < bottom - bow ? "(" : mid > top + bow && mid > bottom + bow ? ")" : nullptr;
      if (!bracket || (first && *bracket != '(') || (!first && *bracket != ')')) continue;
      w.text.replace(at, g.text.size(), bracket);
      g.text = bracket;
    }
  }
}

// Tesseract takes a semicolon of a small bitmap font for a colon and a colon for a semicolon
// ("finished:" for "finished;", "home:"): they differ only in their lower mark, a period's dot or
// a comma's tail, a pixel or two. That mark tells them apart as it tells a period from a comma.
void read_colons_by_their_lower_mark(std::vector<BlockWord>& words, const cv::Mat& prepared, double scale, int margin) {
  auto px = [&](double v) { return int(std::lround(v * scale)) + margin; };
  for_each_placed_glyph(words, [&](BlockWord& w, Glyph& g, size_t here) {
    if (g.text != ":" && g.text != ";") return;
    // The word's shapes, and the two of them whose middles lie in the glyph's columns.
    const cv::Rect area = cv::Rect(px(w.box.x) - 1, px(w.box.y) - 1, px(w.box.x + w.box.width) - px(w.box.x) + 2,
                                   px(w.box.y + w.box.height) - px(w.box.y) + int(std::lround(3 * scale))) &
                          cv::Rect(0, 0, prepared.cols, prepared.rows);
    if (area.width < 2 || area.height < 4) return;
    cv::Mat labels, stats, centres;
    const int n = cv::connectedComponentsWithStats(prepared(area) < kFaintInk, labels, stats, centres, 8, CV_32S);
    std::vector<cv::Rect> marks;
    for (int i = 1; i < n; ++i) {
      const double mid = area.x + centres.at<double>(i, 0);
      if (mid >= px(g.left) - scale && mid <= px(g.right) + scale) marks.push_back(shape_box(stats, i) + area.tl());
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

BlockReading read_block(tesseract::TessBaseAPI& api, const cv::Mat& grey, const cv::Mat& glyph_ink,
                        const cv::Mat& outline_ink, const TextBlock& block, const Deadline& deadline) {
  const cv::Rect& box = block.box;
  const double scale = box.height < kSmallRow ? 2.0 : 1.0;
  const int margin = kBlockMargin;
  BlockLook look;
  cv::Mat prepared = block_for_tesseract(grey, glyph_ink, outline_ink, block, scale, margin, look);
  const bool unsmoothed = look.unsmoothed;
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetImage(prepared.data, prepared.cols, prepared.rows, 1, int(prepared.step));
  api.SetSourceResolution(int(96 * scale));
  BlockReading out;
  // Tesseract asks its monitor between words whether to go on: a block under way when the
  // deadline comes stops there, instead of carrying the reading past it by a whole block's time
  // (a large block on a loaded machine takes seconds). What it read of the block is dropped.
  tesseract::ETEXT_DESC monitor;
  if (deadline) monitor.end_time = *deadline;
  const int recognised = api.Recognize(deadline ? &monitor : nullptr);
  if (recognised != 0 && deadline && monitor.deadline_exceeded()) {
    out.cut = true;
    return out;
  }
  if (recognised != 0) return out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  // Back from the framed, enlarged block to block pixels, inside the block.
  auto to_x = [&](int v) { return std::clamp((v - margin) / scale, 0.0, double(box.width)); };
  auto to_y = [&](int v) { return std::clamp((v - margin) / scale, 0.0, double(box.height)); };
  bool new_line = true;
  bool keep = false;  // the current word is kept: its glyphs are gathered
  int word_top = 0, word_bottom = 0;  // its box's top and bottom in the prepared block
  cv::Rect last_mark;                 // the last period or comma read, in the prepared block
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) new_line = true;
      if (it->IsAtBeginningOf(tesseract::RIL_WORD)) {
        std::string text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
        read_number_as_digits(text);
        float conf = it->Confidence(tesseract::RIL_WORD);
        int l = 0, t = 0, r = 0, b = 0;
        keep = !text.empty() && conf >= kMinWordConfidence && it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b);
        word_top = t, word_bottom = b;
        if (keep) {
          out.words.push_back(BlockWord{std::move(text), OcrBox{to_x(l), to_y(t), to_x(r) - to_x(l), to_y(b) - to_y(t)},
                                        new_line, {}});
          new_line = false;
        }
      }
      int l = 0, t = 0, r = 0, b = 0;
      if (keep && it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) {
        std::string sym = take_text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        BlockWord& word = out.words.back();
        size_t at = 0;
        for (const Glyph& g : word.glyphs) at += g.text.size();
        if (unsmoothed && (sym == "," || sym == ".") && at < word.text.size() && word.text[at] == sym[0]) {
          cv::Rect mark(l, t, r - l, b - t);
          // One mark read as two (",."): its two readings overlap. It stays one, read by its shape
          // or else as Tesseract read it last.
          const bool twice = !word.glyphs.empty() && (word.glyphs.back().text == "," || word.glyphs.back().text == ".") &&
                             2 * (std::min(r, last_mark.x + last_mark.width) - std::max(l, last_mark.x)) >=
                                 std::min(r - l, last_mark.width);
          if (twice) {
            mark |= last_mark;
            l = mark.x, r = mark.x + mark.width;
            word.glyphs.pop_back();
            word.text.erase(--at, 1);
          }
          if (const char c = mark_reading(prepared, mark, word_bottom - word_top)) sym = std::string(1, c);
          word.text[at] = sym[0];
          last_mark = mark;
        }
        bool alnum = !sym.empty() && std::all_of(sym.begin(), sym.end(), [](char c) {
          return ascii_alnum_or_other(static_cast<unsigned char>(c));
        });
        out.words.back().glyphs.push_back(Glyph{to_x(l), to_x(r), alnum, std::move(sym)});
      }
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  api.Clear();
  if (look.unsmoothed) {
    read_notched_arches_as_m(out.words, prepared, scale, margin, look.bold);
    read_tall_quotes_as_brackets(out.words, prepared, scale, margin);
    read_colons_by_their_lower_mark(out.words, prepared, scale, margin);
  }
  restore_underscores(out.words, prepared, scale, margin);
  if (out.words.size() <= 1 && std::none_of(out.words.begin(), out.words.end(), [](const BlockWord& w) {
        return std::any_of(w.text.begin(), w.text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
      })) {
    cv::Rect at;
    if (std::string mark = lone_mark(prepared, scale, at); !mark.empty()) {
      out.words = {BlockWord{mark, OcrBox{to_x(at.x), to_y(at.y), to_x(at.x + at.width) - to_x(at.x),
                                          to_y(at.y + at.height) - to_y(at.y)},
                             true, {Glyph{to_x(at.x), to_x(at.x + at.width), false, mark}}}};
    }
  }
  const BlockInk ink{prepared, scale, margin};
  split_at_blanks(out.words, ink);
  join_split_words(out.words, ink);
  return out;
}

// Tesseract may take a picture just before a word (the window's icon before its title) for a
// part of the word's first glyph, as wide as several glyphs: the word is what lies right of it,
// from where a glyph of the word's width would begin. Answers whether the box was narrowed so.
bool beside_picture(const BlockWord& w, double block_x, OcrBox& box) {
  if (w.glyphs.size() < 3) return false;
  std::vector<double> widths;
  for (const Glyph& g : w.glyphs) widths.push_back(g.right - g.left);
  const double usual = median_of(widths);
  const Glyph& first = w.glyphs.front();
  if (!(usual > 0) || first.right - first.left < kPictureGlyph * usual) return false;
  const double left = block_x + first.right - kWideGlyph * usual;
  if (left <= box.x || left >= box.x + box.width) return false;
  box.width -= left - box.x;
  box.x = left;
  return true;
}

// Whether a word's box holds a picture rather than text (the red and blue of a window's icon at the
// left of its title bar, read as "x").
bool holds_picture(const cv::Mat& rgb, const OcrBox& box) {
  const cv::Rect r = cv::Rect(int(std::floor(box.x)), int(std::floor(box.y)), int(std::ceil(box.width)) + 1,
                              int(std::ceil(box.height)) + 1) &
                     cv::Rect(0, 0, rgb.cols, rgb.rows);
  if (r.width < 3 || r.height < 3) return false;
  return two_strong_colours(rgb(r));
}

// The readings of recently seen blocks, by their pixels and language: a screen read again with
// most of it unchanged is recognised only where it changed.
class BlockCache {
 public:
  std::shared_ptr<const BlockReading> find(uint64_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    order_.clear();
  }
  void put(uint64_t key, std::shared_ptr<const BlockReading> reading) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, std::move(reading));
    index_[key] = order_.begin();
    while (order_.size() > kCacheEntries) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<uint64_t, std::shared_ptr<const BlockReading>>;
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};

BlockCache& block_cache() {
  static BlockCache* cache = new BlockCache();  // outlives every caller thread
  return *cache;
}

// FNV-1a over the block's size, the place of its row in it, its pixels and language code.
uint64_t block_key(const cv::Mat& grey, const TextBlock& block, const std::string& code) {
  const cv::Mat part = grey(block.box);
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  int size[6] = {part.cols, part.rows, block.row.x - block.box.x, block.row.y - block.box.y, block.row.width,
                 block.row.height};
  mix(size, sizeof size);
  for (int y = 0; y < part.rows; ++y) mix(part.ptr<uchar>(y), size_t(part.cols));
  mix(code.data(), code.size());
  return h;
}

}  // namespace

void forget_system_ocr_readings() { block_cache().clear(); }

void set_aside_system_engines() { engine_pool().set_aside(); }
void restore_system_engines() { engine_pool().restore(); }
size_t system_engines_aside() { return engine_pool().aside(); }
void await_system_engines(const Deadline& until) { engine_pool().join_restore(until); }
size_t system_engines_idle() { return engine_pool().idle(); }
size_t system_engines_built() { return engine_pool().built(); }

std::string tag_for_tessdata(std::string_view code) {
  for (const auto& row : kTagTable)
    if (code == row.code) return row.tag;
  return std::string(code);
}

std::optional<std::string> tessdata_for_tag(std::string_view tag,
                                            const std::vector<std::string>& installed) {
  std::string want = lower_ascii(tag);
  for (const auto& code : installed)
    if (lower_ascii(tag_for_tessdata(code)) == want) return code;
  std::string primary = primary_subtag(tag);
  for (const auto& code : installed)
    if (primary_subtag(tag_for_tessdata(code)) == primary) return code;
  return std::nullopt;
}

std::vector<std::string> profile_language_tags() {
  std::vector<std::string> tags;
  auto add_locale = [&](std::string loc) {
    loc = loc.substr(0, loc.find_first_of(".@"));
    if (loc.empty() || loc == "C" || loc == "POSIX") return;
    std::replace(loc.begin(), loc.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), loc) == tags.end()) tags.push_back(loc);
  };
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string list = v;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add_locale(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      add_locale(v);
      break;
    }
  }
  if (std::find(tags.begin(), tags.end(), "en-US") == tags.end()) tags.push_back("en-US");
  return tags;
}

Result<std::vector<std::string>> system_ocr_languages() {
  std::vector<std::string> tags;
  for (const auto& code : installed_codes()) tags.push_back(tag_for_tessdata(code));
  return tags;
}

OcrBox rotate_word_rect(const OcrBox& box, double image_w, double image_h, double angle_deg) {
  if (angle_deg == 0.0 || !std::isfinite(angle_deg)) return box;
  double t = angle_deg * M_PI / 180.0, s = std::sin(t), c = std::cos(t);
  double cx = image_w / 2.0, cy = image_h / 2.0;
  const double corners[4][2] = {{box.x, box.y},
                                {box.x + box.width, box.y},
                                {box.x, box.y + box.height},
                                {box.x + box.width, box.y + box.height}};
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const auto& p : corners) {
    double x = cx + (p[0] - cx) * c - (p[1] - cy) * s;
    double y = cy + (p[0] - cx) * s + (p[1] - cy) * c;
    if (!std::isnan(x)) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    if (!std::isnan(y)) min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  return OcrBox{min_x, min_y, max_x - min_x, max_y - min_y};
}

namespace {

// --- labels on coloured fills ---
//
// A label on a fill of one strong colour (a tag, a pill, a badge, selected text: white on red,
// green, blue) lies a pixel or two inside the fill's straight edges, and its grey steps join the
// fill's outline: the rows above keep nothing of it. Each such fill, where the rows read no word
// of a letter or digit past two, is read on its own: its inside against the fill's grey, what
// differs from the fill inside its outline as ink.
constexpr int kFillSaturation = 80;    // chroma (max - min channel) of a strong fill colour
constexpr int kFillColourNear = 48;    // channel distance within which pixels are of the fill
constexpr int kMinFillHeight = 9;      // fills lower than this hold no readable label, pixels
constexpr int kMaxFillHeight = 64;     // nor are fills higher than this labels' own (panels)
constexpr double kFillSolid = 0.55;    // share of its box that a fill covers
constexpr double kLabelMinHeight = 0.35;  // a label's ink is at least this share of the fill's height
constexpr int kLabelContrast = 60;     // grey step from the fill that is a label's ink

struct FillLabel {
  cv::Rect box;  // the fill's box, image pixels
  cv::Mat grey;  // its grey, the pixels outside the fill's outline set to the fill's grey
  cv::Mat ink;   // the label's pixels
  bool bar = false;  // a bar between straight edges (see labels_in_bars), not a coloured fill
};

std::vector<FillLabel> labels_on_fills(const cv::Mat& rgb, const cv::Mat& grey) {
  std::vector<FillLabel> out;
  cv::Mat strong(rgb.size(), CV_8U);
  for (int y = 0; y < rgb.rows; ++y) {
    const uchar* p = rgb.ptr<uchar>(y);
    uchar* m = strong.ptr<uchar>(y);
    for (int x = 0; x < rgb.cols; ++x, p += 3)
      m[x] = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) >= kFillSaturation ? 255 : 0;
  }
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(strong, labels, stats, centroids, 8, CV_32S);
  for (int i = 1; i < n; ++i) {
    const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                       stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (box.height < kMinFillHeight || box.height > kMaxFillHeight || box.width < box.height) continue;
    if (stats.at<int>(i, cv::CC_STAT_AREA) < kFillSolid * double(box.area())) continue;
    // One colour: the fill's median, and most of its pixels near it (no gradient, no picture).
    const cv::Mat own = labels(box) == i;
    std::array<std::vector<uchar>, 3> channels;
    for (int y = 0; y < box.height; ++y) {
      const uchar* p = rgb.ptr<uchar>(box.y + y) + size_t(box.x) * 3;
      const uchar* m = own.ptr<uchar>(y);
      for (int x = 0; x < box.width; ++x)
        if (m[x])
          for (int c = 0; c < 3; ++c) channels[size_t(c)].push_back(p[3 * x + c]);
    }
    std::array<int, 3> fill{};
    for (size_t c = 0; c < 3; ++c) {
      auto& v = channels[c];
      std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
      fill[c] = v[v.size() / 2];
    }
    cv::Mat near_fill(box.size(), CV_8U, cv::Scalar(0));
    int near = 0;
    for (int y = 0; y < box.height; ++y) {
      const uchar* p = rgb.ptr<uchar>(box.y + y) + size_t(box.x) * 3;
      uchar* q = near_fill.ptr<uchar>(y);
      for (int x = 0; x < box.width; ++x) {
        bool close = true;
        for (int c = 0; c < 3; ++c) close = close && std::abs(p[3 * x + c] - fill[size_t(c)]) <= kFillColourNear;
        if (close) q[x] = 255, ++near;
      }
    }
    if (near < 0.8 * double(stats.at<int>(i, cv::CC_STAT_AREA))) continue;
    // Inside the outline: the fill with its holes filled (what a flood from the box's edge does
    // not reach through the fill's own pixels).
    cv::Mat outside;
    cv::copyMakeBorder(own, outside, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128));
    const cv::Mat inside = outside(cv::Rect(1, 1, box.width, box.height)) != 128;
    const cv::Mat part = grey(box);
    int fill_grey = 0;
    {
      std::vector<uchar> g;
      for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
          if (own.at<uchar>(y, x)) g.push_back(part.at<uchar>(y, x));
      std::nth_element(g.begin(), g.begin() + long(g.size() / 2), g.end());
      fill_grey = g[g.size() / 2];
    }
    cv::Mat diff;
    cv::absdiff(part, cv::Scalar(fill_grey), diff);
    cv::Mat ink = (diff >= kLabelContrast) & inside;
    const cv::Rect ink_box = cv::boundingRect(ink);
    if (ink_box.empty() || ink_box.height < kLabelMinHeight * box.height) continue;
    // The label stands clear of the fill's top and bottom (selected text may touch its ends);
    // what crosses the whole fill is a picture's or another row's.
    if (ink_box.y == 0 || ink_box.y + ink_box.height == box.height) continue;
    FillLabel label{box, part.clone(), ink};
    label.grey.setTo(cv::Scalar(fill_grey), ~inside);
    out.push_back(std::move(label));
  }
  return out;
}

// --- labels in bordered bars ---
//
// A title in a bar drawn with a border (openbox's "flat border" title bars, a label box of its
// own) lies a pixel or two inside the bar's straight top and bottom edges, and its grey steps
// join theirs: the rows keep nothing of it, whatever its colours. Each stretch between a long
// straight edge and the next one below it, as high as a bar round a label, is read on its own
// where the rows read nothing in it: what differs from the ground of its own rows (a bar's
// gradient runs down it) is the ink.
constexpr int kMinBarHeight = 10;     // bars lower than this hold no readable label, pixels
constexpr int kMaxBarHeight = 32;     // nor are bars higher than a title bar's
constexpr double kBarOverlap = 0.8;   // share of the shorter edge that the other one spans
constexpr int kBarInset = 2;          // pixels left off at each end of a bar (its rounded corners)

std::vector<FillLabel> labels_in_bars(const cv::Mat& grey) {
  std::vector<FillLabel> out;
  if (grey.rows < kMinBarHeight + 2) return out;
  // Straight edges between row y and the row below it.
  cv::Mat across;
  cv::absdiff(grey.rowRange(0, grey.rows - 1), grey.rowRange(1, grey.rows), across);
  cv::threshold(across, across, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  cv::morphologyEx(across, across, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {kStraightEdge, 1}));
  struct Run {
    int x0, x1;
  };
  std::vector<std::vector<Run>> edges(size_t(across.rows));
  for (int y = 0; y < across.rows; ++y) {
    const uchar* p = across.ptr<uchar>(y);
    for (int x = 0; x < across.cols;) {
      if (!p[x]) { ++x; continue; }
      const int x0 = x;
      while (x < across.cols && p[x]) ++x;
      edges[size_t(y)].push_back(Run{x0, x});
    }
  }
  auto spans = [](const Run& a, const Run& b) {
    return std::min(a.x1, b.x1) - std::max(a.x0, b.x0) >= kBarOverlap * std::min(a.x1 - a.x0, b.x1 - b.x0);
  };
  // Whether row y has an edge under it across the run.
  auto edge_under = [&](int y, const Run& r) {
    if (y < 0 || y >= across.rows) return false;
    for (const Run& e : edges[size_t(y)])
      if (spans(e, r)) return true;
    return false;
  };
  std::vector<cv::Rect> bars;
  for (int y = 0; y < across.rows; ++y)
    for (const Run& a : edges[size_t(y)]) {
      // The nearest edge below, the bar's other side.
      std::optional<Run> other;
      int y2 = y + kMinBarHeight;
      for (; y2 <= std::min(across.rows - 1, y + kMaxBarHeight) && !other; ++y2)
        for (const Run& b : edges[size_t(y2)])
          if (spans(a, b)) {
            other = Run{std::max(a.x0, b.x0), std::min(a.x1, b.x1)};
            break;
          }
      if (!other) continue;
      --y2;
      // Its inside, without the rows of the border itself.
      int top = y + 1, bottom = y2;  // rows of the inside, inclusive
      while (top < bottom && edge_under(top, *other)) ++top;
      while (bottom > top && edge_under(bottom - 1, *other)) --bottom;
      const cv::Rect bar(other->x0 + kBarInset, top, other->x1 - other->x0 - 2 * kBarInset, bottom - top + 1);
      if (bar.height < kMinBarHeight - 2 || bar.width < 3 * bar.height) continue;
      bool seen = false;
      for (const cv::Rect& b : bars) seen = seen || (b & bar).area() >= 0.8 * std::min(b.area(), bar.area());
      if (!seen) bars.push_back(bar);
    }
  for (const cv::Rect& bar : bars) {
    const cv::Mat part = grey(bar);
    cv::Mat diff(part.size(), CV_8U);
    for (int y = 0; y < part.rows; ++y) {
      std::vector<uchar> row(part.ptr<uchar>(y), part.ptr<uchar>(y) + part.cols);
      std::nth_element(row.begin(), row.begin() + long(row.size() / 2), row.end());
      const int ground = row[row.size() / 2];
      const uchar* p = part.ptr<uchar>(y);
      uchar* d = diff.ptr<uchar>(y);
      for (int x = 0; x < part.cols; ++x) d[x] = uchar(std::abs(int(p[x]) - ground));
    }
    cv::Mat ink = diff >= kLabelContrast;
    const cv::Rect ink_box = cv::boundingRect(ink);
    if (ink_box.empty() || ink_box.height < kLabelMinHeight * bar.height) continue;
    double top = 0;
    cv::minMaxLoc(diff, nullptr, &top);
    // Dark ink on a white ground, for the reading of a block.
    cv::Mat flat;
    diff.convertTo(flat, CV_8U, -255.0 / std::max(top, 1.0), 255.0);
    out.push_back(FillLabel{bar, flat, ink, true});
  }
  return out;
}

// --- lone letters ---

// A letter alone in its block (a calculator's hex key "C", a one-letter button) whose capital and
// small forms have one shape ("C" and "c", "S" and "s", "X" and "x"): Tesseract tells them by
// their height against the line's other letters, and alone it has none ("c" for the key "C").
// The words around it show the font's two heights: words of small letters without ascenders
// ("or", "sin") its x-height, capitals and digits ("DEG", "7") its capital height. The letter
// takes the form whose height its own is nearer to.
constexpr double kNearbyLetters = 12;    // words this many of its heights away show its font's heights
constexpr double kSameFontHeight = 2.0;  // and are no more than this many times taller or lower
constexpr std::string_view kSizedOnly = "cosuvwxz";  // small letters that are their capitals made small

void size_lone_letters(std::vector<OcrLine>& lines) {
  auto all_of = [](const std::string& t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  auto short_small = [](unsigned char c) { return std::string_view("acemnorsuvwxz").find(char(c)) != std::string_view::npos; };
  auto tall = [](unsigned char c) { return std::isdigit(c) || (std::isupper(c) && c != 'Q' && c != 'J'); };
  auto sized_only = [](const std::string& t) {
    return t.size() == 1 && kSizedOnly.find(char(std::tolower(static_cast<unsigned char>(t[0])))) != std::string_view::npos;
  };
  for (auto& line : lines)
    for (auto& lone : line.words) {
      if (!sized_only(lone.text) || lone.rect.height <= 0) continue;
      const double h = lone.rect.height, cx = lone.rect.x + lone.rect.width / 2, cy = lone.rect.y + h / 2;
      std::vector<double> small, capital;
      for (const auto& other : lines)
        for (const auto& w : other.words) {
          if (&w == &lone || sized_only(w.text)) continue;
          const double wx = w.rect.x + w.rect.width / 2, wy = w.rect.y + w.rect.height / 2;
          if (std::hypot(wx - cx, wy - cy) > kNearbyLetters * h || w.rect.height > kSameFontHeight * h ||
              w.rect.height * kSameFontHeight < h)
            continue;
          if (all_of(w.text, short_small)) small.push_back(w.rect.height);
          else if (all_of(w.text, tall)) capital.push_back(w.rect.height);
        }
      if (small.empty() || capital.empty()) continue;
      const double x_height = median_of(small), cap_height = median_of(capital);
      if (cap_height <= x_height) continue;
      const unsigned char c = static_cast<unsigned char>(lone.text[0]);
      lone.text[0] = char(std::abs(h - cap_height) < std::abs(h - x_height) ? std::toupper(c) : std::tolower(c));
    }
}

// The engine's steps after its choice: `image_of` decodes the bytes into `decoded`, or points at
// the image in hand (a whole display is not copied), only once the language is known to be
// available (a language error comes first).
HostResult system_ocr_with(const Json& params,
                           const std::function<Result<const RgbImage*>(RgbImage& decoded)>& image_of,
                           const Deadline& deadline) {
  // 1. Engine for the tag, or for the profile languages.
  std::vector<std::string> installed = installed_codes();
  std::optional<std::string> code;
  std::string wanted;
  if (const Json* l = param(params, "language"); l && l->is_string()) {
    const std::string& tag = l->get_ref<const std::string&>();
    if (!well_formed_tag(tag))
      return error("ocr_failed: language: not a well-formed language tag: '" + tag + "'");
    code = tessdata_for_tag(tag, installed);
    wanted = primary_subtag(tag);
    for (const auto& row : kTagTable)
      if (primary_subtag(row.tag) == wanted) {
        wanted = row.code;
        break;
      }
  } else {
    for (const auto& tag : profile_language_tags()) {
      if ((code = tessdata_for_tag(tag, installed))) break;
    }
    wanted = "eng";
  }
  if (!code) return error(unavailable_text(wanted));
  EnginePool::Api api = engine_pool().acquire(*code);
  if (!api) return error(unavailable_text(*code));
  const size_t max_workers = std::min<size_t>(kMaxWorkers, std::max<size_t>(1, usable_cores() / 2));
  struct Return {
    const std::string& code;
    EnginePool::Api& api;
    ~Return() {
      if (api) engine_pool().release(code, std::move(api));
    }
  } give_back{*code, api};
  // The engines this reading starts are built by the time it answers (by its deadline at the
  // latest; the rest are waited for at exit). They are built while the reading goes on, and its
  // workers take them as they are ready.
  struct Built {
    bool awaited;
    const Deadline& until;
    ~Built() {
      if (awaited) engine_pool().join_restore(until);
    }
  } built{engine_pool().warm(*code, max_workers), deadline};

  // 2. Bitmap.
  RgbImage decoded;
  auto image = image_of(decoded);
  if (!image) return error(image.error());
  const RgbImage* img = *image;

  // 3. Size limit.
  if (img->width > kEngineLimit || img->height > kEngineLimit) {
    return error("image_too_large: " + std::to_string(img->width) + "x" +
                 std::to_string(img->height) + " exceeds the OCR engine limit of " +
                 std::to_string(kEngineLimit) + " px per side; tile the image");
  }
  if (img->empty()) return ocr_result_json({});

  // 4. Recognition, block by block.
  const cv::Mat rgb(int(img->height), int(img->width), CV_8UC3, const_cast<uint8_t*>(img->pixels.data()));
  cv::Mat grey, straight_edges, glyph_ink, outline_ink;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  std::vector<TextBlock> blocks = find_text_blocks(grey, straight_edges, glyph_ink, outline_ink);
  std::vector<std::shared_ptr<const BlockReading>> readings(blocks.size());
  std::vector<size_t> todo;
  std::vector<uint64_t> keys(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    keys[i] = block_key(grey, blocks[i], *code);
    if (!(readings[i] = block_cache().find(keys[i]))) todo.push_back(i);
  }
  // The largest blocks first, so that the workers end together: one long row read last by one
  // worker while the others stand idle was most of the wall time of a page of a few rows.
  std::stable_sort(todo.begin(), todo.end(),
                   [&](size_t a, size_t b) { return blocks[a].box.area() > blocks[b].box.area(); });
  std::atomic<size_t> next{0};
  std::atomic<bool> init_failed{false};
  auto work = [&](EnginePool::Api own) {
    // Tesseract's OpenMP teams cost more than they bring on blocks of this size, and many times
    // more on a busy machine: each worker recognises alone.
    omp_set_dynamic(1);
    omp_set_num_threads(1);
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      if (!own && !(own = engine_pool().acquire(*code))) {
        init_failed = true;
        break;
      }
      // Setting up an engine takes long enough on a loaded machine for the deadline to pass.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      size_t i = todo[k];
      auto reading = std::make_shared<BlockReading>(read_block(*own, grey, glyph_ink, outline_ink, blocks[i], deadline));
      if (reading->cut) break;  // not read: the block stays for a later reading
      readings[i] = std::move(reading);
      block_cache().put(keys[i], readings[i]);
    }
    if (own) engine_pool().release(*code, std::move(own));
  };
  size_t workers = std::min(max_workers, todo.size());
  {
    std::vector<std::thread> helpers;
    for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work, EnginePool::Api());
    work(std::move(api));
    for (auto& t : helpers) t.join();
  }
  if (init_failed) return error(unavailable_text(*code));

  // 5. Assembly: the blocks' lines in reading order, words in image pixels.
  std::vector<OcrLine> lines;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!readings[i]) continue;  // not read before the deadline
    for (const BlockWord& w : readings[i]->words) {
      if (w.line_start || lines.empty()) lines.emplace_back();
      OcrBox box{blocks[i].box.x + w.box.x, blocks[i].box.y + w.box.y, w.box.width, w.box.height};
      if (holds_picture(rgb, box) && (!beside_picture(w, blocks[i].box.x, box) || holds_picture(rgb, box))) continue;
      lines.back().words.push_back(OcrWord{w.text, box});
    }
  }
  // Labels on coloured fills that the rows read nothing of, or no more than junk of two signs.
  if (!(deadline && std::chrono::steady_clock::now() >= *deadline)) {
    std::vector<FillLabel> fills = labels_on_fills(rgb, grey);
    for (FillLabel& f : labels_in_bars(grey)) fills.push_back(std::move(f));
    EnginePool::Api own;
    for (const FillLabel& f : fills) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      auto inside = [&](const OcrWord& w) {
        const double cx = w.rect.x + w.rect.width / 2, cy = w.rect.y + w.rect.height / 2;
        return cx >= f.box.x && cx < f.box.x + f.box.width && cy >= f.box.y && cy < f.box.y + f.box.height;
      };
      bool read = false;
      for (const auto& l : lines)
        for (const auto& w : l.words)
          if (inside(w) && utf8_to_u32(w.text).size() > 2) read = true;
      if (read) continue;
      if (!own && !(own = engine_pool().acquire(*code))) break;
      omp_set_num_threads(1);
      const cv::Mat none = cv::Mat::zeros(f.ink.size(), CV_8U);
      const TextBlock block{cv::Rect(0, 0, f.box.width, f.box.height), cv::boundingRect(f.ink)};
      const BlockReading r = read_block(*own, f.grey, f.ink, none, block, deadline);
      if (r.cut) break;
      OcrLine line;
      auto has_alnum = [](const std::string& t) {
        return std::any_of(t.begin(), t.end(), [](char c) { return ascii_alnum_or_other(static_cast<unsigned char>(c)); });
      };
      // A sign between the words of a title ("Orders - Console") is the title's; alone, or beside
      // one word, signs are junk of the fill's edge or of icons.
      const bool title = f.bar && std::count_if(r.words.begin(), r.words.end(),
                                                [&](const BlockWord& w) { return has_alnum(w.text); }) >= 2;
      // What a bar holds besides a label (a window's icon and buttons) reads as junk of one or two
      // signs ("ii", "EE"): a bar's reading counts with a word of three letters or digits.
      if (f.bar && std::none_of(r.words.begin(), r.words.end(), [](const BlockWord& w) {
            return std::count_if(w.text.begin(), w.text.end(),
                                 [](char c) { return ascii_alnum_or_other(static_cast<unsigned char>(c)); }) >= 3;
          }))
        continue;
      for (size_t k = 0; k < r.words.size(); ++k) {
        const BlockWord& w = r.words[k];
        const bool inner = k > 0 && k + 1 < r.words.size();
        if (!has_alnum(w.text) && !(title && inner)) continue;
        line.words.push_back(OcrWord{w.text, OcrBox{f.box.x + w.box.x, f.box.y + w.box.y, w.box.width, w.box.height}});
      }
      if (line.words.empty()) continue;
      for (auto& l : lines) std::erase_if(l.words, inside);
      lines.push_back(std::move(line));
    }
    if (own) engine_pool().release(*code, std::move(own));
  }
  std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
  size_lone_letters(lines);
  // Reading order by the lines' first words: rows first, then left to right in a row.
  std::vector<OcrBox> starts;
  for (const auto& l : lines) starts.push_back(l.words.front().rect);
  std::vector<OcrLine> ordered;
  ordered.reserve(lines.size());
  for (size_t i : reading_order(starts)) ordered.push_back(std::move(lines[i]));
  lines = std::move(ordered);
  for (auto& line : lines) {
    for (size_t i = 0; i < line.words.size(); ++i) {
      if (i) line.text += ' ';
      line.text += line.words[i].text;
    }
  }
  return ocr_result_json(lines);
}

}  // namespace

HostResult system_ocr(const Json& params, const std::vector<uint8_t>& bytes, const Deadline& deadline) {
  return system_ocr_with(
      params,
      [&](RgbImage& decoded) -> Result<const RgbImage*> {
        auto img = decode_picture(bytes.data(), bytes.size());
        if (!img) return error("bad_image: cannot decode: " + img.error());
        decoded = std::move(img).value();
        return &decoded;
      },
      deadline);
}

HostResult system_ocr(const Json& params, const RgbImage& image, const Deadline& deadline) {
  return system_ocr_with(
      params, [&](RgbImage&) -> Result<const RgbImage*> { return &image; },
      deadline);
}

}  // namespace qel::ocr
