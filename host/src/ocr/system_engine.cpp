// The system OCR engine: Tesseract with the installed tessdata languages.
//
// UI text defeats Tesseract's own binarisation where light text sits on dark ground, so each
// image is first turned into dark-on-light by polarity normalisation against a local background
// estimate and enlarged twice; word boxes are scaled back to the given image's pixels.
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "host/params.h"
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

constexpr uint32_t kEngineLimit = 10000;  // longest side accepted, pixels
constexpr float kMinWordConfidence = 15.0f;  // icons and stray marks read as junk words below this
constexpr int kEdgeContrast = 40;      // grey step (3x3 gradient) that counts as an ink edge
constexpr int kStraightEdge = 41;      // an edge run this long is a frame or rule, not a glyph
constexpr int kMinRowHeight = 6;       // rows lower than this hold no readable text, pixels
constexpr int kMaxRowHeight = 160;     // nor rows higher than this (pictures, big panels)
constexpr double kRowOverlap = 0.6;    // shapes of one row overlap this much of the lower one
constexpr double kRowGap = 1.2;        // and stand at most this many row heights apart
constexpr int kSmallRow = 44;          // rows lower than this are enlarged twice for Tesseract
constexpr int kBlockMargin = 8;        // white frame around each block handed to Tesseract
constexpr double kJoinGap = 0.4;       // a gap below this many word heights is no blank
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

// Initialised engines kept per tessdata code; one caller at a time uses an engine.
class EnginePool {
 public:
  using Api = std::unique_ptr<tesseract::TessBaseAPI>;

  Api acquire(const std::string& code) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& idle = idle_[code];
      if (!idle.empty()) {
        Api api = std::move(idle.back());
        idle.pop_back();
        return api;
      }
    }
    Api api = std::make_unique<tesseract::TessBaseAPI>();
    std::string dir = tessdata_dir().string();
    if (api->Init(dir.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api->SetVariable("debug_file", "/dev/null");
    return api;
  }

  void release(const std::string& code, Api api) {
    api->Clear();
    std::lock_guard<std::mutex> lock(mu_);
    idle_[code].push_back(std::move(api));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Api>> idle_;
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
};

// Rows of shapes that overlap vertically and stand close together, as one box each.
std::vector<cv::Rect> group_rows(std::vector<cv::Rect> shapes) {
  std::sort(shapes.begin(), shapes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  std::vector<cv::Rect> rows;
  for (const auto& b : shapes) {
    bool placed = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      cv::Rect& row = *it;
      int overlap = std::min(row.y + row.height, b.y + b.height) - std::max(row.y, b.y);
      int gap = b.x - (row.x + row.width);
      if (overlap >= kRowOverlap * std::min(row.height, b.height) &&
          gap <= kRowGap * std::max(row.height, b.height)) {
        row |= b;
        placed = true;
        break;
      }
    }
    if (!placed) rows.push_back(b);
  }
  return rows;
}

// Pixels on a long straight grey step: a run of at least kStraightEdge pixels along which the
// neighbours across differ by kEdgeContrast. Glyph edges are short and broken by the gaps between
// letters; frames, borders and rules are long.
cv::Mat straight_edge_mask(const cv::Mat& grey) {
  cv::Mat across_rows, across_cols;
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
  }
  if (grey.cols > 1) {
    cv::absdiff(left, right, across_cols);
    cv::threshold(across_cols, across_cols, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    cv::morphologyEx(across_cols, across_cols, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {1, kStraightEdge}));
    mask.colRange(0, grey.cols - 1) |= across_cols;
    mask.colRange(1, grey.cols) |= across_cols;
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

std::vector<TextBlock> find_text_blocks(const cv::Mat& grey, cv::Mat& straight_edges) {
  cv::Mat grad, ink;
  cv::morphologyEx(grey, grad, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::threshold(grad, ink, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  straight_edges = straight_edge_mask(grey);
  ink.setTo(0, straight_edges);

  cv::Mat labels, stats, centroids;
  int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<cv::Rect> shapes;
  for (int i = 1; i < n; ++i) {
    cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
               stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (r.height > kMaxRowHeight) continue;
    shapes.push_back(r);
  }
  std::vector<TextBlock> blocks;
  for (const cv::Rect& row : group_rows(std::move(shapes))) {
    if (row.height < kMinRowHeight || row.height > kMaxRowHeight || row.width < kMinRowHeight) continue;
    blocks.push_back(TextBlock{pad_row(row, std::max(3, row.height / 4), straight_edges)});
  }
  std::sort(blocks.begin(), blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
  });
  return blocks;
}

// The block as dark text on white (255 - |grey - background|, stretched), enlarged by `scale`,
// with a white margin that Tesseract wants around a text line.
cv::Mat block_for_tesseract(const cv::Mat& grey, const cv::Mat& straight_edges, const cv::Rect& box,
                            double scale, int margin) {
  cv::Mat part = grey(box);
  std::vector<uchar> ring;
  for (int x = 0; x < part.cols; ++x) {
    ring.push_back(part.at<uchar>(0, x));
    ring.push_back(part.at<uchar>(part.rows - 1, x));
  }
  for (int y = 1; y + 1 < part.rows; ++y) {
    ring.push_back(part.at<uchar>(y, 0));
    ring.push_back(part.at<uchar>(y, part.cols - 1));
  }
  std::nth_element(ring.begin(), ring.begin() + long(ring.size() / 2), ring.end());
  const int background = ring[ring.size() / 2];
  cv::Mat diff;
  cv::absdiff(part, cv::Scalar(background), diff);
  diff.setTo(0, straight_edges(box));
  double top = 0;
  cv::minMaxLoc(diff, nullptr, &top);
  cv::Mat norm;
  diff.convertTo(norm, CV_8U, -255.0 / std::max(top, 1.0), 255.0);
  cv::Mat big;
  if (scale != 1.0) cv::resize(norm, big, cv::Size(), scale, scale, cv::INTER_CUBIC);
  else big = norm;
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

bool ascii_alnum_or_other(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// Tesseract splits a word at inner punctuation that the screen shows without a gap ("READY",
// "-", "42" for READY-42; "anna." "berg@example.org"): neighbours of one line with punctuation
// at the seam and less than a word gap between their boxes are one word.
template <typename Word>
void join_split_punctuation(std::vector<Word>& words) {
  std::vector<Word> out;
  for (auto& w : words) {
    if (!out.empty() && !w.line_start) {
      Word& prev = out.back();
      double gap = w.box.x - (prev.box.x + prev.box.width);
      double height = std::max(prev.box.height, w.box.height);
      bool seam = !prev.text.empty() && !w.text.empty() &&
                  (!ascii_alnum_or_other(static_cast<unsigned char>(prev.text.back())) ||
                   !ascii_alnum_or_other(static_cast<unsigned char>(w.text.front())));
      if (seam && gap < kJoinGap * height) {
        double x0 = std::min(prev.box.x, w.box.x), y0 = std::min(prev.box.y, w.box.y);
        double x1 = std::max(prev.box.x + prev.box.width, w.box.x + w.box.width);
        double y1 = std::max(prev.box.y + prev.box.height, w.box.y + w.box.height);
        prev.text += w.text;
        prev.box = OcrBox{x0, y0, x1 - x0, y1 - y0};
        continue;
      }
    }
    out.push_back(std::move(w));
  }
  words = std::move(out);
}

// One block's words, boxes in pixels of the block (its top-left at 0, 0).
struct BlockWord {
  std::string text;
  OcrBox box;
  bool line_start = false;
};
struct BlockReading {
  std::vector<BlockWord> words;
};

BlockReading read_block(tesseract::TessBaseAPI& api, const cv::Mat& grey, const cv::Mat& straight_edges,
                        const cv::Rect& box) {
  const double scale = box.height < kSmallRow ? 2.0 : 1.0;
  const int margin = kBlockMargin;
  cv::Mat prepared = block_for_tesseract(grey, straight_edges, box, scale, margin);
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetImage(prepared.data, prepared.cols, prepared.rows, 1, int(prepared.step));
  api.SetSourceResolution(int(96 * scale));
  BlockReading out;
  if (api.Recognize(nullptr) != 0) return out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  bool new_line = true;
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) new_line = true;
      std::string text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
      float conf = it->Confidence(tesseract::RIL_WORD);
      int l = 0, t = 0, r = 0, b = 0;
      if (text.empty() || conf < kMinWordConfidence ||
          !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
        continue;
      // Back from the framed, enlarged block to block pixels, inside the block.
      double x0 = std::clamp((l - margin) / scale, 0.0, double(box.width));
      double y0 = std::clamp((t - margin) / scale, 0.0, double(box.height));
      double x1 = std::clamp((r - margin) / scale, 0.0, double(box.width));
      double y1 = std::clamp((b - margin) / scale, 0.0, double(box.height));
      out.words.push_back(BlockWord{std::move(text), OcrBox{x0, y0, x1 - x0, y1 - y0}, new_line});
      new_line = false;
    } while (it->Next(tesseract::RIL_WORD));
  }
  api.Clear();
  join_split_punctuation(out.words);
  return out;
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

// FNV-1a over the block's size, pixels and language code.
uint64_t block_key(const cv::Mat& part, const std::string& code) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  int size[2] = {part.cols, part.rows};
  mix(size, sizeof size);
  for (int y = 0; y < part.rows; ++y) mix(part.ptr<uchar>(y), size_t(part.cols));
  mix(code.data(), code.size());
  return h;
}

}  // namespace

void forget_system_ocr_readings() { block_cache().clear(); }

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

// The engine's steps after its choice: `image_of` decodes the bytes, or hands over the image in
// hand, only once the language is known to be available (a language error comes first).
HostResult system_ocr_with(const Json& params, const std::function<Result<RgbImage>()>& image_of,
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
  struct Return {
    const std::string& code;
    EnginePool::Api& api;
    ~Return() {
      if (api) engine_pool().release(code, std::move(api));
    }
  } give_back{*code, api};

  // 2. Bitmap.
  auto img = image_of();
  if (!img) return error(img.error());

  // 3. Size limit.
  if (img->width > kEngineLimit || img->height > kEngineLimit) {
    return error("image_too_large: " + std::to_string(img->width) + "x" +
                 std::to_string(img->height) + " exceeds the OCR engine limit of " +
                 std::to_string(kEngineLimit) + " px per side; tile the image");
  }
  if (img->empty()) return ocr_result_json({});

  // 4. Recognition, block by block.
  cv::Mat rgb(int(img->height), int(img->width), CV_8UC3, img->pixels.data());
  cv::Mat grey, straight_edges;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  std::vector<TextBlock> blocks = find_text_blocks(grey, straight_edges);
  std::vector<std::shared_ptr<const BlockReading>> readings(blocks.size());
  std::vector<size_t> todo;
  std::vector<uint64_t> keys(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    keys[i] = block_key(grey(blocks[i].box), *code);
    if (!(readings[i] = block_cache().find(keys[i]))) todo.push_back(i);
  }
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
      size_t i = todo[k];
      readings[i] = std::make_shared<BlockReading>(read_block(*own, grey, straight_edges, blocks[i].box));
      block_cache().put(keys[i], readings[i]);
    }
    if (own) engine_pool().release(*code, std::move(own));
  };
  size_t workers = std::min<size_t>({kMaxWorkers, todo.size(),
                                     std::max(1u, std::thread::hardware_concurrency() / 2)});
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
      lines.back().words.push_back(OcrWord{w.text, box});
    }
  }
  std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
  std::stable_sort(lines.begin(), lines.end(), [](const OcrLine& a, const OcrLine& b) {
    const OcrBox &p = a.words.front().rect, &q = b.words.front().rect;
    // One visual row first (centres within half a line height), then left to right.
    double pc = p.y + p.height / 2, qc = q.y + q.height / 2;
    if (std::abs(pc - qc) > 0.5 * std::min(p.height, q.height)) return pc < qc;
    return p.x < q.x;
  });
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
      [&]() -> Result<RgbImage> {
        auto img = decode_image_bytes(bytes);
        if (!img) return error("bad_image: cannot decode: " + img.error());
        return std::move(img).value();
      },
      deadline);
}

HostResult system_ocr(const Json& params, const RgbImage& image, const Deadline& deadline) {
  return system_ocr_with(
      params, [&]() -> Result<RgbImage> { return RgbImage(image.width, image.height, image.pixels); },
      deadline);
}

}  // namespace qel::ocr
