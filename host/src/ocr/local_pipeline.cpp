// DB detection and CTC recognition with PP-OCR style models.
//
// Detection: the BGR image, normalised with the ImageNet mean and deviation and padded to a
// multiple of 32, gives a text probability map of the same size. Regions above 0.3 whose mean
// probability reaches 0.5 are text; each region is grown back by the shrink the model was trained
// with (unclip ratio 1.6).
//
// Recognition: the net takes a fixed 48 x rec_width strip and gives one class distribution per 8
// input columns. Line crops are scaled to height 48 and packed side by side into strips with grey
// gaps, so a strip holds several short lines; a line longer than a strip is cut at an empty
// column. The class of a step (greedy CTC) tells the character, and the step's columns its box.
#include "ocr/local_pipeline.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/depthwise_conv.h"

namespace qel::ocr {

namespace {

constexpr float kBinaryThreshold = 0.3f;
constexpr float kBoxThreshold = 0.5f;
constexpr double kUnclipRatio = 1.6;
constexpr int kRecHeight = 48;
constexpr int kStepPx = 8;           // input columns per output step of the recognition net
constexpr int kStripGap = 12;        // grey columns between two crops packed into one strip
constexpr float kSpaceProb = 0.03f;  // a blank step this sure of a space is a space
constexpr int kEmptyColumnRange = 24;  // grey range below which a column holds no ink
constexpr int kSpaceGap = 10;        // an empty run this wide (at height 48) separates words
constexpr int kWordGap = 12;         // and one this wide does where the model saw no blank
constexpr int kPunctuationBlank = 3;  // a space the model saw beside a sign leaves at least this
constexpr double kSymmetricBlank = 6;    // a sign's blanks on both sides: the wider leaves this many
constexpr double kSymmetricShare = 0.7;  // and the narrower at least this share of it
constexpr int kFrameInk = 40;            // grey step from the ground of a box's edge round a label
constexpr double kFrameRuleShare = 0.75;  // share of the columns between two sides its edge covers (round corners)
// Detection input shapes whose nets stay loaded: the tiles of one or two display sizes and a
// few crops. A net for a new shape costs about 15 ms to build.
constexpr size_t kDetectionShapesKept = 6;
// The idle detection nets' budget is kDetectionKeptElements (local_pipeline.h): a text wait's
// region sheets come in several heights, and a net kept for each of them would hold 60-100 MB
// apiece between polls.
// Strips recognised at the same time, each by a net of its own (about 25 MB each, kept between
// readings, but for the second one after a reading that set the system engines aside), each on
// one thread: a third worker read a 1920 x 1080 screen's strips a third faster
// and raised the host's peak by 30-50 MB.
constexpr size_t kRecognitionWorkers = 2;
// Inputs above this many values make nets whose layer outputs weigh more than the other stage's
// nets (a 512 x 512 detection holds about 50 MB): before a detection that large the idle
// recognition nets go. Before a recognition the idle detection nets above the kept budget go. A
// new display pays for building them again (tens of milliseconds against seconds of reading);
// word crops and small areas keep theirs.
constexpr size_t kLargeInputElements = 3 * 512 * 512;

cv::Mat to_bgr(const uint8_t* pixels, uint32_t width, uint32_t height, int channels) {
  cv::Mat src(int(height), int(width), CV_8UC(channels), const_cast<uint8_t*>(pixels));
  cv::Mat bgr;
  if (channels == 1) cv::cvtColor(src, bgr, cv::COLOR_GRAY2BGR);
  else if (channels == 3) cv::cvtColor(src, bgr, cv::COLOR_RGB2BGR);
  else cv::cvtColor(src, bgr, cv::COLOR_RGBA2BGR);
  return bgr;
}

int round_up32(int v) { return std::max(32, (v + 31) / 32 * 32); }

std::vector<cv::Rect> detect_boxes(const LocalEngine& engine, const cv::Mat& bgr) {
  int w = bgr.cols, h = bgr.rows;
  cv::Mat padded;
  cv::copyMakeBorder(bgr, padded, 0, round_up32(h) - h, 0, round_up32(w) - w, cv::BORDER_REPLICATE);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdv[3] = {0.229f, 0.224f, 0.225f};
  int dims[4] = {1, 3, padded.rows, padded.cols};
  cv::Mat blob(4, dims, CV_32F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(padded.rows, padded.cols, CV_32F, blob.ptr<float>(0, c));
    cv::Mat ch;
    cv::extractChannel(padded, ch, c);
    ch.convertTo(plane, CV_32F, 1.0 / (255.0 * stdv[c]), -mean[c] / stdv[c]);
  }
  cv::Mat out;
  {
    const double input_mpx = double(padded.total()) / 1e6;
    const auto t0 = std::chrono::steady_clock::now();
    // The recognition nets go, the one never run too (its weights), and are built again after,
    // as do the system engine's idle engines (built again once the detection's layer outputs are
    // freed, while the recognition runs); what they and the reading so far freed goes back to the
    // system before the detection's layer outputs are set up.
    if (size_t(blob.total()) > kLargeInputElements) {
      engine.recognition->drop_all_idle();
      set_aside_system_engines();
      ::malloc_trim(0);
    }
    auto lease = engine.detection->borrow(cv::dnn::shape(blob));
    lease->net().setInput(blob);
    // The net copied the input (12 bytes a pixel), and the padded image is no longer needed.
    blob.release();
    padded.release();
    out = lease->net().forward().clone();
    engine.detection_per_mpx.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                                 input_mpx);
  }
  cv::Mat prob(out.size[2], out.size[3], CV_32F, out.ptr<float>());
  prob = prob(cv::Rect(0, 0, w, h));
  cv::Mat bitmap = prob > kBinaryThreshold;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> boxes;
  for (auto& contour : contours) {
    cv::Rect r = cv::boundingRect(contour);
    if (std::min(r.width, r.height) < 2) continue;
    cv::Mat mask = cv::Mat::zeros(r.size(), CV_8U);
    for (auto& p : contour) p -= r.tl();
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(1));
    if (cv::mean(prob(r), mask)[0] < kBoxThreshold) continue;
    double d = double(r.area()) * kUnclipRatio / (2.0 * (r.width + r.height));
    int grow = int(std::lround(d));
    cv::Rect box(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow);
    box &= cv::Rect(0, 0, w, h);
    if (box.height < 4 || box.width < 4) continue;
    boxes.push_back(box);
  }
  return boxes;
}

// Boxes on one text row that touch or nearly touch become one line; lines in reading order.
std::vector<cv::Rect> group_lines(std::vector<cv::Rect> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  std::vector<cv::Rect> lines;
  for (const auto& b : boxes) {
    bool placed = false;
    for (auto& line : lines) {
      int overlap = std::min(line.y + line.height, b.y + b.height) - std::max(line.y, b.y);
      int gap = b.x - (line.x + line.width);
      if (overlap >= 0.6 * std::min(line.height, b.height) &&
          gap <= 0.5 * std::max(line.height, b.height)) {
        line |= b;
        placed = true;
        break;
      }
    }
    if (!placed) lines.push_back(b);
  }
  // Reading order: rows first (a table's header cells of several heights are one row), then left
  // to right.
  std::vector<OcrBox> hulls;
  for (const auto& l : lines) hulls.push_back(OcrBox{double(l.x), double(l.y), double(l.width), double(l.height)});
  std::vector<cv::Rect> ordered;
  for (size_t i : reading_order(hulls)) ordered.push_back(lines[i]);
  return ordered;
}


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

// Cuts a scaled crop into pieces no wider than `max_w`, at empty columns where there are any:
// the widest empty run in the second half of the allowed width, which is a blank between words
// where the piece holds one (the last empty run may lie between two letters of a word, and a
// word cut there is read as two). Whether the cut stands for a blank is told after the reading,
// by the line's own spacing.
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

}  // namespace

namespace {

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Reads `size` bytes at the start of `fd` into `out`; an errno, or 0.
int read_whole(int fd, uint64_t size, std::vector<uchar>& out) {
  out.resize(size_t(size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than it was
    done += size_t(n);
  }
  return 0;
}

}  // namespace

std::shared_ptr<const ModelSource> ModelSource::open_file(const std::filesystem::path& path,
                                                          const std::vector<uchar>& bytes, std::string* error) {
  std::shared_ptr<ModelSource> source(new ModelSource());
  source->path_ = path.string();
  source->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (source->fd_ < 0 || ::fstat(source->fd_, &st) != 0) {
    *error = std::string(std::strerror(errno)) + " (" + std::to_string(errno) + ")";
    return nullptr;
  }
  source->size_ = uint64_t(st.st_size);
  source->mtime_ns_ = mtime_ns(st);
  std::vector<uchar> now;
  if (!S_ISREG(st.st_mode) || source->size_ != bytes.size() || read_whole(source->fd_, source->size_, now) != 0 ||
      now != bytes) {
    *error = "the file changed while it was read";
    return nullptr;
  }
  return source;
}

ModelSource::~ModelSource() {
  if (fd_ >= 0) ::close(fd_);
}

// 0 when the held file is still as it was opened, else an errno (throws when it was changed in
// place).
int ModelSource::check_unchanged() const {
  struct stat st {};
  int err = ::fstat(fd_, &st) != 0 ? errno : 0;
  if (!err && (uint64_t(st.st_size) != size_ || mtime_ns(st) != mtime_ns_)) {
    CV_Error(cv::Error::StsError, "the model file " + path_ +
                                      " was changed in place since it was loaded; start the program again to use it");
  }
  return err;
}

cv::dnn::Net ModelSource::read_net() const {
  if (fd_ >= 0) {
    // The descriptor's own file, even when the path names another one now.
    const std::string held = "/proc/self/fd/" + std::to_string(fd_);
    if (::access(held.c_str(), R_OK) == 0) {
      const int err = check_unchanged();
      if (err) CV_Error(cv::Error::StsError, "read the model file " + path_ + " again: " + std::strerror(err));
      return cv::dnn::readNetFromONNX(held);
    }
  }
  cv::dnn::Net net;
  with_bytes([&](const std::vector<uchar>& bytes) { net = cv::dnn::readNetFromONNX(bytes); });
  return net;
}

void ModelSource::with_bytes(const std::function<void(const std::vector<uchar>&)>& use) const {
  if (fd_ < 0) return use(bytes_);
  std::vector<uchar> bytes;
  int err = check_unchanged();
  if (!err) err = read_whole(fd_, size_, bytes);
  if (err) CV_Error(cv::Error::StsError, "read the model file " + path_ + " again: " + std::strerror(err));
  use(bytes);
}

cv::dnn::Net NetPool::build() const {
  use_own_depthwise_convolution();
  return model_->read_net();
}

void NetPool::prime() {
  cv::dnn::Net net = build();
  std::lock_guard<std::mutex> lock(mu_);
  fresh_.push_back(std::move(net));
}

std::unique_ptr<NetPool::Lease> NetPool::borrow(const cv::dnn::MatShape& shape) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == shape; });
    if (it != idle_.end() && !it->second.empty()) {
      cv::dnn::Net net = std::move(it->second.back());
      it->second.pop_back();
      return std::make_unique<Lease>(*this, std::move(net), shape);
    }
    if (!fresh_.empty()) {
      cv::dnn::Net net = std::move(fresh_.back());
      fresh_.pop_back();
      return std::make_unique<Lease>(*this, std::move(net), shape);
    }
    // A net for a new shape: idle nets of other shapes go first when both would not fit the
    // budget, so that the process never holds both.
    auto kept_elements = [&] {
      size_t n = 0;
      for (const auto& [kept_shape, nets] : idle_) n += size_t(cv::dnn::total(kept_shape)) * nets.size();
      return n;
    };
    while (!idle_.empty() && kept_elements() + size_t(cv::dnn::total(shape)) > max_kept_elements_) idle_.pop_back();
  }
  return std::make_unique<Lease>(*this, build(), shape);
}

void NetPool::give_back(cv::dnn::MatShape shape, cv::dnn::Net net) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == shape; });
  if (it == idle_.end()) {
    idle_.emplace_front(std::move(shape), std::vector<cv::dnn::Net>{});
  } else {
    idle_.splice(idle_.begin(), idle_, it);
  }
  if (idle_.front().second.size() < max_per_shape_) idle_.front().second.push_back(std::move(net));
  auto kept_elements = [&] {
    size_t n = 0;
    for (const auto& [kept_shape, nets] : idle_) n += size_t(cv::dnn::total(kept_shape)) * nets.size();
    return n;
  };
  while (idle_.size() > max_shapes_ || (idle_.size() > 1 && kept_elements() > max_kept_elements_))
    idle_.pop_back();
}

void NetPool::drop_idle_above(size_t elements) {
  std::vector<cv::dnn::Net> dropped;  // freed after the lock is given back
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (size_t(cv::dnn::total(it->first)) <= elements) {
      ++it;
      continue;
    }
    for (auto& net : it->second) dropped.push_back(std::move(net));
    it = idle_.erase(it);
  }
}

void NetPool::drop_all_idle() {
  std::vector<cv::dnn::Net> dropped;  // freed after the lock is given back
  std::lock_guard<std::mutex> lock(mu_);
  dropped = std::move(fresh_);
  fresh_.clear();
  for (auto& [shape, nets] : idle_)
    for (auto& net : nets) dropped.push_back(std::move(net));
  idle_.clear();
}

size_t NetPool::idle_count() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = fresh_.size();
  for (const auto& e : idle_) n += e.second.size();
  return n;
}

size_t NetPool::idle_elements() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [shape, nets] : idle_) n += size_t(cv::dnn::total(shape)) * nets.size();
  return n;
}

std::vector<std::pair<std::string, std::string>> onnx_metadata(const std::vector<uchar>& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0, end = bytes.size();
  auto varint = [&](size_t& p, size_t limit, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < limit; shift += 7) {
      uint8_t b = bytes[p++];
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  // Walks the fields of one message in [p, limit); `on_bytes` sees length-delimited fields.
  auto walk = [&](size_t p, size_t limit, auto&& on_bytes) {
    while (p < limit) {
      uint64_t key;
      if (!varint(p, limit, key)) return false;
      uint64_t field = key >> 3, wire = key & 7, v;
      if (wire == 0) {
        if (!varint(p, limit, v)) return false;
      } else if (wire == 1) {
        p += 8;
      } else if (wire == 5) {
        p += 4;
      } else if (wire == 2) {
        if (!varint(p, limit, v) || v > limit - p) return false;
        on_bytes(field, p, size_t(v));
        p += size_t(v);
      } else {
        return false;
      }
    }
    return p == limit;
  };
  walk(pos, end, [&](uint64_t field, size_t p, size_t n) {
    if (field != 14) return;  // ModelProto.metadata_props
    std::string k, v;
    walk(p, p + n, [&](uint64_t f, size_t q, size_t m) {
      std::string s(reinterpret_cast<const char*>(bytes.data() + q), m);
      if (f == 1) k = std::move(s);
      else if (f == 2) v = std::move(s);
    });
    out.emplace_back(std::move(k), std::move(v));
  });
  return out;
}

Result<std::shared_ptr<const LocalEngine>> build_local_engine(std::vector<uchar> detection,
                                                              std::vector<uchar> recognition,
                                                              std::string* failed_model) {
  return build_local_engine(std::make_shared<const ModelSource>(std::move(detection)),
                            std::make_shared<const ModelSource>(std::move(recognition)), failed_model);
}

Result<std::shared_ptr<const LocalEngine>> build_local_engine(std::shared_ptr<const ModelSource> detection,
                                                              std::shared_ptr<const ModelSource> recognition,
                                                              std::string* failed_model) {
  auto engine = std::make_shared<LocalEngine>();
  std::string dictionary;
  *failed_model = "recognition";
  recognition->with_bytes([&](const std::vector<uchar>& bytes) {
    for (auto& [k, v] : onnx_metadata(bytes)) {
      if (k == "qelvane.dictionary") dictionary = v;
      if (k == "qelvane.input_width") engine->rec_width = std::atoi(v.c_str());
    }
  });
  engine->detection = std::make_unique<NetPool>(std::move(detection), kDetectionShapesKept, 1,
                                                kDetectionKeptElements);
  engine->recognition = std::make_unique<NetPool>(std::move(recognition), 1, kRecognitionWorkers);
  *failed_model = "detection";
  engine->detection->prime();
  *failed_model = "recognition";
  engine->recognition->prime();
  failed_model->clear();
  if (dictionary.empty())
    return error("the recognition model carries no character dictionary (qelvane.dictionary)");
  if (engine->rec_width < kStepPx || engine->rec_width % kStepPx)
    return error("the recognition model declares no usable input width (qelvane.input_width)");
  size_t start = 0;
  while (start <= dictionary.size()) {
    size_t nl = dictionary.find('\n', start);
    if (nl == std::string::npos) nl = dictionary.size();
    engine->dictionary.push_back(utf8_to_u32(std::string_view(dictionary).substr(start, nl - start)));
    start = nl + 1;
  }
  return std::shared_ptr<const LocalEngine>(std::move(engine));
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
    if ((word[k] == U'.' || word[k] == U',') && k > 0 && k + 1 < word.size() && digit(word[k - 1]) &&
        (digit(word[k + 1]) || o(word[k + 1])))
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
        if (c >= U'0' && c <= U'9') other_digit = true;
        else other_letter = true;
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
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The model learnt Chinese text, where commas, brackets and colons are fullwidth, and reads them so
// in Latin text too ("call(a， b）" in a monospace font): a line without a character of an East
// Asian script shows the ASCII forms.
void latin_signs(std::u32string& line) {
  if (std::any_of(line.begin(), line.end(), east_asian_script)) return;
  for (char32_t& c : line) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFEE0;
    else if (c == 0x3000) c = U' ';
    else if (c == 0x3002) c = U'.';
    else if (c == 0x3001) c = U',';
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
  auto curly = [](char32_t c) { return c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'\u2019'; };
  if (std::none_of(line.begin(), line.end(), curly)) return;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] != U'"' && line[k] != U'\'') continue;
    const bool opening = k == 0 || is_unicode_space(line[k - 1]) ||
                         std::u32string_view(U"([{\u201C\u2018").find(line[k - 1]) != std::u32string_view::npos;
    if (line[k] == U'"') line[k] = opening ? U'\u201C' : U'\u201D';
    else line[k] = opening ? U'\u2018' : U'\u2019';
  }
}

// Capitals read small in a word of capitals ("DoNE", "CsV", "APl"): the small forms of c, o, s,
// v, w, x and z differ from their capitals only in size, and a small l stands as tall as an I. A
// word of at least two capitals whose other letters are all of these is a word of capitals.
void settle_capitals(std::u32string& word) {
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  auto alike = [](char32_t c) { return std::u32string_view(U"cosvwxzl").find(c) != std::u32string_view::npos; };
  size_t capitals = 0, small = 0;
  for (char32_t c : word) {
    if (upper(c)) ++capitals;
    else if (c >= U'a' && c <= U'z') {
      if (!alike(c)) return;
      ++small;
    } else if (is_letter_or_number(c) && !(c >= U'0' && c <= U'9')) {
      return;  // another script's letter
    }
  }
  if (small == 0 || capitals < 2 || capitals < small) return;
  for (char32_t& c : word)
    if (c == U'l') c = U'I';
    else if (c >= U'a' && c <= U'z') c = c - 0x20;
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
    int32_t left = chars[i].left, top = chars[i].top, right = chars[i].right, bottom = chars[i].bottom;
    for (size_t k = i; k < j; ++k) {
      left = std::min(left, chars[k].left);
      top = std::min(top, chars[k].top);
      right = std::max(right, chars[k].right);
      bottom = std::max(bottom, chars[k].bottom);
    }
    line.words.push_back(OcrWord{u32_to_utf8(text),
                                 OcrBox{origin_x + left, origin_y + top, double(right - left),
                                        double(bottom - top)}});
    i = j;
  }
  line.text = u32_to_utf8(text_of_line);
  return line;
}

Result<PreparedRun> prepare_local_run(const LocalEngine& engine, const uint8_t* pixels, size_t len,
                                      uint32_t width, uint32_t height, double origin_x,
                                      double origin_y) {
  // 1. Image view.
  uint64_t area = uint64_t(width) * height;
  if (area == 0) return error("bad_image: channel count is not 1, 3 or 4");
  if (len % area) return error("bad_image: data length is not a multiple of `width * height`");
  uint64_t channels = len / area;
  if (channels != 1 && channels != 3 && channels != 4)
    return error("bad_image: channel count is not 1, 3 or 4");

  // 2-4. Prepared input, words, lines.
  PreparedRun run;
  run.origin_x = origin_x;
  run.origin_y = origin_y;
  cv::Mat bgr;
  try {
    bgr = to_bgr(pixels, width, height, int(channels));
    run.lines = group_lines(detect_boxes(engine, bgr));
  } catch (const cv::Exception& e) {
    return error(std::string("ocr_failed: detect: ") + e.what());
  }
  // Line crops scaled to the recognition height, cut to the strip width.
  try {
    run.scales.resize(run.lines.size());
    run.bands.resize(run.lines.size());
    run.band_tops.resize(run.lines.size());
    for (size_t i = 0; i < run.lines.size(); ++i) {
      const cv::Rect& r = run.lines[i];
      const int top = std::max(0, r.y - r.height / 3), bottom = std::min(bgr.rows, r.y + r.height + r.height / 3);
      cv::cvtColor(bgr(cv::Rect(r.x, top, r.width, bottom - top)), run.bands[i], cv::COLOR_BGR2GRAY);
      run.band_tops[i] = top;
      run.scales[i] = double(kRecHeight) / r.height;
      int w = std::max(kStepPx, int(std::lround(r.width * run.scales[i])));
      cv::Mat scaled;
      cv::resize(bgr(r), scaled, cv::Size(w, kRecHeight), 0, 0,
                 run.scales[i] < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
      split_crop(scaled, i, engine.rec_width, run.segments);
    }
  } catch (const cv::Exception& e) {
    return error(std::string("ocr_failed: recognize: ") + e.what());
  }
  return run;
}

namespace {

// The rows of `grey` in [row_from, row_to) that are ink nearly all along columns [from, to) (the
// edge of a box drawn round what lies between), nearest first to the row `near`: -1 when none.
int rule_row(const cv::Mat& grey, int ground, int from, int to, int row_from, int row_to, int near) {
  row_from = std::max(0, row_from), row_to = std::min(grey.rows, row_to);
  int best = -1;
  for (int y = row_from; y < row_to; ++y) {
    int ink = 0;
    for (int x = from; x < to; ++x) ink += std::abs(int(grey.at<uchar>(y, x)) - ground) >= kFrameInk;
    if (ink >= kFrameRuleShare * (to - from) && (best < 0 || std::abs(y - near) < std::abs(best - near))) best = y;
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
    const auto [a0, a1] = open_unread ? std::pair{steps(0).first - 1, steps(0).first - 1} : steps(brackets[b]);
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
    const int label_from = std::clamp(to_band(steps(first_inner).first * kStepPx) + inset, from, to);
    const int label_to =
        std::clamp(to_band((steps(last_inner - 1).second + 1) * kStepPx) - inset, label_from, to);
    if (label_to - label_from < 4) continue;
    std::vector<uchar> all;
    for (int y = 0; y < band.rows; ++y)
      for (int x = from; x < to; ++x) all.push_back(band.at<uchar>(y, x));
    std::nth_element(all.begin(), all.begin() + long(all.size() / 2), all.end());
    const int ground = all[all.size() / 2];
    const int middle = line_top + line_height / 2;
    const int top = rule_row(band, ground, label_from, label_to, 0, line_top + line_height / 3, middle);
    const int bottom =
        rule_row(band, ground, label_from, label_to, line_top + line_height - line_height / 3, band.rows, middle);
    if (top < 0 || bottom < 0) continue;
    // A side's columns, and those between it and the label, where a round corner bends.
    auto joined = [&](size_t k, bool left) {
      auto [c0, c1] = columns(k);
      const int corner = std::max(2, line_height / 2);
      if (left) c1 = std::min(band.cols, std::max(c1, from + corner));
      else c0 = std::max(0, std::min(c0, to - corner));
      for (int y = top; y <= bottom; ++y) {
        bool ink = false;
        for (int x = c0; x < c1 && !ink; ++x) ink = std::abs(int(band.at<uchar>(y, x)) - ground) >= kFrameInk;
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
  const int strip_w = engine.rec_width;
  std::vector<Segment*> all;
  for (auto& run : runs)
    for (auto& seg : run.segments) all.push_back(&seg);
  std::vector<cv::Mat> strips;
  // Per strip, the class each output step decided (empty: not read). A net's whole output holds
  // a probability per class and step (some megabytes a strip); decoding needs only the winner.
  std::vector<std::vector<int>> step_classes;
  std::atomic<int> classes_seen{0};
  try {
    // First fit, widest first: every strip costs one full forward pass, so fewer is faster.
    std::stable_sort(all.begin(), all.end(), [](const Segment* a, const Segment* b) { return a->width > b->width; });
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
          engine.strip_time.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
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
      cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range& part) {
        for (int w = part.start; w < part.end; ++w) recognise();
      }, workers);
    }
    if (!err.empty()) return error("ocr_failed: recognize: " + err);
  } catch (const cv::Exception& e) {
    return error(std::string("ocr_failed: recognize: ") + e.what());
  }

  std::vector<std::vector<OcrLine>> results;
  for (size_t run_index = 0; run_index < runs.size(); ++run_index) {
    const PreparedRun& prepared = runs[run_index];
    const auto& lines = prepared.lines;
    const auto& scales = prepared.scales;
    // CTC decoding per segment, characters gathered per line.
    std::vector<std::vector<RecognizedChar>> line_chars(lines.size());
    const int classes = classes_seen.load();
    struct Run {
      int cls, t0, t1;
      bool sure = false;  // a space decided by some step itself
    };
    auto is_space = [&](const Run& run) { return run.cls == classes - 1; };
    auto text_of = [&](const Run& run) -> std::u32string {
      if (run.cls <= 0 || is_space(run) || size_t(run.cls) > engine.dictionary.size()) return U"";
      return engine.dictionary[size_t(run.cls) - 1];
    };
    auto punctuation = [](const std::u32string& t) {
      return !t.empty() && std::none_of(t.begin(), t.end(), [](char32_t c) { return is_letter_or_number(c); });
    };
    // The empty columns between two runs' centres in a segment.
    auto empty_between = [&](const Segment& s, const Run& a, const Run& b) {
      return widest_empty_run(s.pixels, (a.t0 + a.t1 + 1) * kStepPx / 2 - s.strip_x,
                              (b.t0 + b.t1 + 1) * kStepPx / 2 - s.strip_x);
    };
    // The runs of classes each read segment decided; its spaces at its ends come from its padding.
    std::vector<std::optional<std::vector<Run>>> segment_runs(prepared.segments.size());
    for (size_t si = 0; si < prepared.segments.size(); ++si) {
      const Segment& s = prepared.segments[si];
      const std::vector<int>& decided = step_classes[s.strip];
      if (decided.empty()) {  // not read before the deadline
        if (complete) (*complete)[run_index] = false;
        continue;
      }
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
        if (k == prev || (space && !runs.empty() && runs.back().cls == k)) runs.back().t1 = t;
        else runs.push_back(Run{k, t, t});
        if (space && !weak) runs.back().sure = true;
        prev = k;
      }
      while (!runs.empty() && is_space(runs.front())) runs.erase(runs.begin());
      while (!runs.empty() && is_space(runs.back())) runs.pop_back();
      segment_runs[si] = std::move(runs);
    }
    // Each line's own spacing, from all its segments: the gap between characters of a word, and
    // the gap where the model saw a blank between letters. A line longer than a strip is read in
    // pieces, and a piece alone may hold too few blanks to tell.
    struct Spacing {
      double char_gap = 0;    // median empty columns between characters the model read apart
      double blank_gap = -1;  // median empty columns across the model's blanks; -1: it saw none
    };
    std::vector<Spacing> spacing(lines.size());
    {
      std::vector<std::vector<int>> tight(lines.size()), wide(lines.size());
      for (size_t si = 0; si < prepared.segments.size(); ++si) {
        if (!segment_runs[si]) continue;
        const Segment& s = prepared.segments[si];
        const std::vector<Run>& runs = *segment_runs[si];
        for (size_t j = 1; j < runs.size(); ++j)
          if (!is_space(runs[j]) && !is_space(runs[j - 1])) tight[s.line].push_back(empty_between(s, runs[j - 1], runs[j]));
        for (size_t j = 1; j + 1 < runs.size(); ++j)
          if (is_space(runs[j]) && !punctuation(text_of(runs[j - 1])) && !punctuation(text_of(runs[j + 1])))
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
    for (size_t si = 0; si < prepared.segments.size(); ++si) {
      if (!segment_runs[si]) continue;
      const Segment& s = prepared.segments[si];
      const std::vector<Run>& runs = *segment_runs[si];
      const cv::Rect& r = lines[s.line];
      const double scale = scales[s.line];
      auto& chars = line_chars[s.line];
      auto column_to_image = [&](int strip_col) {
        int local = std::clamp(strip_col - s.strip_x, 0, s.width);
        return r.x + (s.offset + local) / scale;
      };
      const double char_gap = spacing[s.line].char_gap;
      const bool has_blanks = spacing[s.line].blank_gap >= 0;
      // A gap nearer to the blanks than to the characters' gaps is a blank ("Name: John" has one,
      // READY-42 none, "writtenbetween" one that the model missed). Where the model's blanks
      // between letters leave no more empty columns than its letters do (a title drawn with a
      // shadow on a shaded bar: no column is empty), the ink tells no blank from a letter gap,
      // and the model's own spaces beside signs stand: a space it decided, or one it half
      // believed whose sign has a decided one on its other side ("in - Lumen"). A line with no
      // blank between letters tells none either where its letters leave no empty column between
      // them and the sign none beside it ("notes.txt - Editor" on such a bar).
      const bool gaps_tell = !has_blanks || spacing[s.line].blank_gap > char_gap;
      const double blank = !has_blanks ? std::max(double(kWordGap), 2.5 * char_gap)
                                       : (char_gap + std::max(spacing[s.line].blank_gap, char_gap + kSpaceGap)) / 2;
      // A cut at an empty run stands for a blank when the run is nearer to the line's blanks than
      // to its letter gaps: the blanks of tight serif body text and of small grey text leave 3-9
      // empty columns at height 48, fewer than a fixed word gap, and a cut at one joined the
      // words beside it ("aheadof", "ofschedule"). The cut lies at the widest empty run of its
      // stretch, so it is a blank wherever the stretch holds one. A line that tells none takes
      // the fixed word gap.
      const double cut_blank = has_blanks && gaps_tell
                                   ? std::max(double(kPunctuationBlank), (char_gap + spacing[s.line].blank_gap) / 2)
                                   : double(kSpaceGap);
      if (s.gap_before > 0 && !chars.empty() && chars.back().cp != U' ' && s.gap_before >= cut_blank &&
          s.gap_before > char_gap) {
        int32_t at = int32_t(std::lround(column_to_image(s.strip_x)));
        chars.push_back(RecognizedChar{U' ', at, r.y, at, r.y + r.height});
      }
      auto sure_space = [&](size_t k) { return k < runs.size() && is_space(runs[k]) && runs[k].sure; };
      const std::vector<bool> frame_side = frame_sides(
          prepared.bands[s.line], r.y - prepared.band_tops[s.line], r.height, runs.size(),
          [&](size_t k) { return text_of(runs[k]); }, [&](size_t k) { return std::pair{runs[k].t0, runs[k].t1}; },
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
          const double gap = empty_between(s, runs[j - 1], runs[j + 1]);
          const std::u32string before = text_of(runs[j - 1]), after = text_of(runs[j + 1]);
          auto is = [](const std::u32string& t, std::u32string_view set) {
            return t.size() == 1 && set.find(t[0]) != std::u32string_view::npos;
          };
          auto digit = [](const std::u32string& t) { return t.size() == 1 && t[0] >= U'0' && t[0] <= U'9'; };
          // The mark before the one before this space, past a space the model put between them.
          size_t k = j - 1;
          bool spaced = false;
          while (k > 0 && runs[k - 1].cls == classes - 1) --k, spaced = true;
          const std::u32string two_before = k > 0 ? text_of(runs[k - 1]) : std::u32string();
          // Where text never has a blank, only a gap of two word gaps makes one: before a closing
          // mark ("+3 .0", "(approx. )"), and after the point or comma of a number ("+3. 0").
          const bool never = is(after, U".,:;!?)]}%") || (is(before, U".,") && digit(after) && digit(two_before));
          // A slash that touches the word before it is a path's ("/dev/ sdb1"): the model's space
          // after it needs a full word gap.
          const bool path = is(before, U"/") && !spaced && !two_before.empty();
          const bool mirrored = (punctuation(after) && sure_space(j + 2)) || (punctuation(before) && j >= 2 && sure_space(j - 2));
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
          const bool blank_shown =
              never ? gap >= 2 * std::max(blank, double(kWordGap))
              : clause && run.sure && gaps_tell ? gap > char_gap
              : (!gaps_tell || (!has_blanks && char_gap <= 0 && gap <= 0)) && !path ? run.sure || mirrored
              : run.sure && !path ? gap >= kPunctuationBlank && gap > char_gap
              : alike && !path    ? true
                                  : gap >= kSpaceGap && gap > 1.5 * char_gap;
          if (!blank_shown) continue;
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
          for (size_t k = j + 1; k < runs.size() && !word_after; ++k) word_after = !is_space(runs[k]) && !frame_side[k];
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

    // 6. Output.
    std::vector<OcrLine> result;
    for (const auto& chars : line_chars) {
      if (chars.empty()) continue;
      if (auto line = assemble_line(chars, prepared.origin_x, prepared.origin_y)) result.push_back(std::move(*line));
    }
    results.push_back(std::move(result));
  }
  return results;
}

namespace {

constexpr int kInkStep = 40;             // grey step from the ground round a word that is ink
constexpr int kMinPictogram = 8;         // pictures smaller than this, pixels, are not judged
constexpr double kPictogramAspect = 1.6;  // a button or an icon is no longer than this on a side
constexpr double kOutlineEdge = 0.9;     // share of its box's edge that a box's outline covers
constexpr int kShadeStep = 12;           // grey step from the ground of a faint edge or shading
constexpr double kShadedAspect = 2.0;    // an icon drawn in greys is no longer than this on a side
constexpr double kShadedCover = 0.75;    // share of its box that such an icon covers
constexpr double kShadedMainGrey = 0.5;  // below this share near its main grey, a shape is shaded
constexpr int kGreyNear = 4;             // greys this near are one
constexpr double kPictogramSide = 1.6;   // a picture read as a word is no larger, its line's heights
constexpr double kBesideGap = 1.0;       // shapes this near (their heights) stand beside each other
constexpr double kSameSize = 0.15;       // boxes this near in size and top (their heights) are equal
constexpr size_t kMaxPictogramRun = 3;   // buttons read as one word, at most (minimise, maximise, close)

// The share of a shape's pixels whose grey lies near its most common grey: most of them for a
// glyph or a fill drawn in one colour, few for a picture shaded all through (xcalc's icon).
double main_grey_share(const cv::Mat& grey, const cv::Mat& own) {
  std::array<int, 256> count{};
  int all = 0;
  for (int y = 0; y < grey.rows; ++y)
    for (int x = 0; x < grey.cols; ++x)
      if (own.at<uchar>(y, x)) ++count[grey.at<uchar>(y, x)], ++all;
  int best = 0;
  for (int v = 0; v < 256; ++v) {
    int near = 0;
    for (int d = std::max(0, v - kGreyNear); d <= std::min(255, v + kGreyNear); ++d) near += count[size_t(d)];
    best = std::max(best, near);
  }
  return all ? double(best) / all : 1.0;
}

// The grey most common in the part of `rect` inside the image, greys kGreyNear apart counted as
// one (-1 when none of it is inside).
int most_common_grey(const cv::Mat& grey, const cv::Rect& rect) {
  const cv::Rect r = rect & cv::Rect(0, 0, grey.cols, grey.rows);
  if (r.empty()) return -1;
  std::array<int, 256> count{};
  for (int y = r.y; y < r.y + r.height; ++y) {
    const uchar* p = grey.ptr<uchar>(y);
    for (int x = r.x; x < r.x + r.width; ++x) ++count[p[x]];
  }
  int best = -1, most = 0;
  for (int v = 0; v < 256; ++v) {
    int near = 0;
    for (int d = std::max(0, v - kGreyNear); d <= std::min(255, v + kGreyNear); ++d) near += count[size_t(d)];
    if (near > most) most = near, best = v;
  }
  return best;
}

enum class Pictogram { kOutline, kShaded };

// Whether the shape under the word's centre, where what differs from the ground by `step` is ink,
// is a pictogram of this kind standing as pictograms stand (see pictogram_at). The ground is one
// grey round the word, or with `row_ground` each row's own, as a title bar's own shading runs from
// top to bottom (an icon's faint outline on such a bar differs from the bar's grey beside it by
// less than the bar's top differs from its bottom): the median of the row's greys that lie within
// an ink step of the grey round the word, so that what the row also crosses (the desktop beside a
// narrow window, the icon itself) does not move it.
bool pictogram_shape(const cv::Mat& grey, const cv::Rect& box, int ring_ground, int step, Pictogram kind,
                     bool row_ground) {
  const int h = box.height;
  const cv::Rect window = cv::Rect(box.x - 2 * h, box.y - h / 4, box.width + 4 * h, box.height + h / 2) &
                          cv::Rect(0, 0, grey.cols, grey.rows);
  cv::Mat ink(window.size(), CV_8U);
  std::vector<uchar> row;
  for (int y = 0; y < window.height; ++y) {
    const uchar* p = grey.ptr<uchar>(window.y + y) + window.x;
    int ground = ring_ground;
    if (row_ground) {
      row.clear();
      for (int x = 0; x < window.width; ++x)
        if (std::abs(int(p[x]) - ring_ground) < kInkStep) row.push_back(p[x]);
      if (row.empty()) row.assign(p, p + window.width);  // a line of its own (the bar's edge)
      std::nth_element(row.begin(), row.begin() + long(row.size() / 2), row.end());
      ground = row[row.size() / 2];
    }
    uchar* o = ink.ptr<uchar>(y);
    for (int x = 0; x < window.width; ++x) o[x] = std::abs(int(p[x]) - ground) >= step ? 255 : 0;
  }
  // A shaded picture holds greys near the ground here and there (a stipple): closed up, it is one
  // shape.
  if (kind == Pictogram::kShaded)
    cv::morphologyEx(ink, ink, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  auto shape_box = [&](int k) {
    return cv::Rect(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                    stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
  };
  // The word's own shape: the largest, of those no larger than a button of the word's height,
  // whose box holds the word's centre (a button's outline rather than what it shows).
  const cv::Point centre = (box.tl() + box.br()) / 2 - window.tl();
  const int largest = int(std::lround(kPictogramSide * h));
  int self = 0, area = 0;
  for (int k = 1; k < n; ++k) {
    const cv::Rect b = shape_box(k);
    if (b.width > largest || b.height > largest) continue;
    const cv::Rect near = b + cv::Size(4, 4) - cv::Point(2, 2);
    if (!near.contains(centre) || b.area() <= area) continue;
    area = b.area(), self = k;
  }
  if (!self) return false;
  const cv::Rect b = shape_box(self);
  if (b.width < kMinPictogram || b.height < kMinPictogram) return false;
  const cv::Mat own = labels(b) == self;
  if (kind == Pictogram::kOutline) {
    if (b.width > kPictogramAspect * b.height || b.height > kPictogramAspect * b.width) return false;
    if (edge_share(own) < kOutlineEdge) return false;
  } else {
    if (b.width > kShadedAspect * b.height || b.height > kShadedAspect * b.width) return false;
    if (cv::countNonZero(own) < kShadedCover * b.area()) return false;
    if (main_grey_share(grey(window)(b), own) >= kShadedMainGrey) return false;
    // Shaded all through, it is a picture wherever it stands: a letter's ink is one grey, and a
    // title may start right beside the icon.
    return true;
  }
  const int slack = std::max(2, int(std::lround(kSameSize * b.height)));
  bool equal_beside = false, letter_beside = false;
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(k);
    if ((o & b) == o) continue;  // inside the outline: what the button shows
    // A shape through the whole height looked at runs past the line (a frame's side, a
    // separator): no letter.
    if (o.y == 0 && o.y + o.height == window.height) continue;
    const int gap = std::max(o.x - (b.x + b.width), b.x - (o.x + o.width));
    if (gap > kBesideGap * b.height) continue;
    if (std::abs(o.width - b.width) <= slack && std::abs(o.height - b.height) <= slack && std::abs(o.y - b.y) <= slack &&
        gap >= 0)
      equal_beside = true;
    const int overlap = std::min(o.y + o.height, b.y + b.height) - std::max(o.y, b.y);
    if (o.height >= b.height / 2 && overlap >= o.height / 2) letter_beside = true;
  }
  return equal_beside || !letter_beside;
}

// Whether the one-character word in `box` is a picture. Two strong colours make a picture (a
// program's icon). Otherwise the word's own shape (the largest under its centre, no larger than
// a button of the word's height) is weighed, in two kinds: an outline round most of an about
// square box (a button's edge, filled or not), and a shape that covers most of its box and is
// shaded all through (an icon drawn in greys); an outline on a shaded bar is also sought against
// the bar's grey row by row (openbox's own window icon, a page outlined in a grey near the bar's).
// An outline is a pictogram where it stands in a row of shapes of its size (minimise, maximise and
// close at a title bar's end, whatever each holds) or alone, with no shape of its height beside it
// (a window's icon); a shaded shape is one wherever it stands on its own (a title may begin beside
// the icon), which drop_pictograms weighs against the words round it. A letter's sides are round
// or open, its ink one colour, and a word's letters stand side by side; a key or a button round a
// label is larger than the label's box.
enum class PictureKind { kNone, kShaded, kPicture };

PictureKind pictogram_at(const cv::Mat& rgb, const cv::Mat& grey, const cv::Rect& box) {
  if (box.width < 3 || box.height < 3) return PictureKind::kNone;
  // A narrow character's box ("1") holds only a strip of an icon: its colours are weighed over a
  // square round it.
  const int side = std::max(box.width, box.height);
  const cv::Rect square = cv::Rect(box.x - (side - box.width) / 2, box.y, side, box.height) & cv::Rect(0, 0, rgb.cols, rgb.rows);
  if (two_strong_colours(rgb(square), true)) return PictureKind::kPicture;
  // A button may differ from the bar only a little (a dark theme's boxes on a dark bar).
  auto shape_on = [&](int ground) {
    if (pictogram_shape(grey, box, ground, kInkStep, Pictogram::kOutline, false) ||
        pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kOutline, false) ||
        pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kOutline, true))
      return PictureKind::kPicture;
    return pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kShaded, true) ? PictureKind::kShaded
                                                                                     : PictureKind::kNone;
  };
  const int ground = ground_round(grey, box);
  if (ground < 0) return PictureKind::kNone;
  if (const PictureKind kind = shape_on(ground); kind != PictureKind::kNone) return kind;
  // A box read over part of an icon (the strokes inside a page) has the icon's outline round it,
  // not the bar, and everything round it differs from that grey: the ground is then the grey most
  // common beside the word, within half its height (farther, the desktop beside a frame may be more).
  const int h = box.height;
  const int wider = most_common_grey(grey, cv::Rect(box.x - h / 2, box.y - h / 4, box.width + h, box.height + h / 2));
  return wider >= 0 && std::abs(wider - ground) >= kShadeStep ? shape_on(wider) : PictureKind::kNone;
}

}  // namespace

void drop_pictograms(std::vector<OcrLine>& lines, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!rgb || width == 0 || height == 0) return;
  const cv::Mat image(int(height), int(width), CV_8UC3, const_cast<uint8_t*>(rgb));
  cv::Mat grey;
  bool any = false;
  for (auto& line : lines) {
    // What each word is: a picture by its colours or outline (wherever it stands), a shape shaded
    // as an icon is, or a word.
    auto is_pictogram = [&](const OcrWord& w) -> PictureKind {
      const std::u32string text = utf8_to_u32(w.text);
      // Buttons side by side read as one word of signs or ideographs ("回×" for maximise and
      // close, "Bo" for minimise and maximise): each character stands on its share of the word's
      // box, and a word of pictograms only is none, whatever characters it was read as.
      if (text.empty() || text.size() > kMaxPictogramRun) return PictureKind::kNone;
      // Three Latin letters or digits are a word: a row of two buttons is read as two letters at
      // most ("Bo"), while body text's short words ("and", "the") hold shaded glyphs whose boxes
      // a picture's test may take for an icon's.
      if (text.size() > 2 && std::any_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80 && std::isalnum(int(c)); }))
        return PictureKind::kNone;
      if (!std::isfinite(w.rect.x) || !std::isfinite(w.rect.y)) return PictureKind::kNone;
      if (grey.empty()) cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
      const double share = w.rect.width / double(text.size());
      PictureKind kind = PictureKind::kPicture;
      for (size_t k = 0; k < text.size(); ++k) {
        const cv::Rect box = cv::Rect(int(std::floor(w.rect.x + share * double(k))), int(std::floor(w.rect.y)),
                                      int(std::ceil(share)), int(std::ceil(w.rect.height))) &
                             cv::Rect(0, 0, image.cols, image.rows);
        PictureKind at = pictogram_at(image, grey, box);
        // The recogniser reads an icon drawn in greys as an ideograph or a sign, never as a Latin
        // letter or digit; a letter's smoothed strokes closed up are as shaded ("GB" after "3.1").
        if (at == PictureKind::kShaded && text[k] < 0x80 && std::isalnum(int(text[k]))) at = PictureKind::kNone;
        if (at == PictureKind::kNone) return at;
        kind = std::min(kind, at);
      }
      return kind;
    };
    // A picture by its colours or outline goes wherever it stands. A shaded one goes where it
    // stands at one of its line's ends, past the pictures there: a window's icon before its
    // title, the buttons after it. Between words of its line it is a word: the small print of a
    // page draws its short words ("&", "at", "to", "45") in greys of smoothing only, and closed up,
    // a glyph of two or three strokes is as shaded a shape as an icon's.
    std::vector<PictureKind> kinds(line.words.size());
    for (size_t k = 0; k < line.words.size(); ++k) kinds[k] = is_pictogram(line.words[k]);
    std::vector<bool> drop(line.words.size());
    for (size_t k = 0; k < line.words.size(); ++k) drop[k] = kinds[k] == PictureKind::kPicture;
    for (size_t k = 0; k < line.words.size() && kinds[k] != PictureKind::kNone; ++k) drop[k] = true;
    for (size_t k = line.words.size(); k > 0 && kinds[k - 1] != PictureKind::kNone; --k) drop[k - 1] = true;
    if (std::none_of(drop.begin(), drop.end(), [](bool d) { return d; })) continue;
    any = true;
    // The line keeps the other words as it shows them, signs included: its blank-separated runs
    // are its words in order.
    std::vector<std::string> shown;
    std::istringstream runs(line.text);
    for (std::string run; runs >> run;) shown.push_back(run);
    if (shown.size() != line.words.size()) {
      shown.clear();
      for (const auto& w : line.words) shown.push_back(w.text);
    }
    std::vector<OcrWord> kept;
    std::string text;
    for (size_t k = 0; k < line.words.size(); ++k) {
      if (drop[k]) continue;
      text += (text.empty() ? "" : " ") + shown[k];
      kept.push_back(std::move(line.words[k]));
    }
    line.words = std::move(kept);
    line.text = text;
  }
  if (any) std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
}

bool detection_fits(const LocalEngine& engine, uint32_t width, uint32_t height, const Deadline& deadline) {
  return engine.detection_per_mpx.fits(
      deadline, double(round_up32(int(width))) * double(round_up32(int(height))) / 1e6);
}

Result<std::vector<OcrLine>> run_local_ocr(const LocalEngine& engine, const uint8_t* pixels,
                                           size_t len, uint32_t width, uint32_t height,
                                           double origin_x, double origin_y) {
  auto prepared = prepare_local_run(engine, pixels, len, width, height, origin_x, origin_y);
  if (!prepared) return error(prepared.error());
  if (prepared->lines.empty()) return std::vector<OcrLine>{};
  std::vector<PreparedRun> runs;
  runs.push_back(std::move(prepared).value());
  auto lines = recognise_local_runs(engine, runs);
  if (!lines) return error(lines.error());
  return std::move(lines->front());
}

namespace {
constexpr size_t kColourSectors = 6;     // hues told apart: red, yellow, green, cyan, blue, magenta
constexpr int kStrongColour = 100;       // saturation and value of a strong colour (of 255)
constexpr int kColourArea = 3;           // pixels of one hue, past its edge, that make an area of it
constexpr int kColourRun = 3;            // pixels of one hue side by side in a row that make a stroke of it

// Whether a row of the mask holds a run of `run` set pixels side by side.
bool has_row_run(const cv::Mat& mask, int run) {
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* p = mask.ptr<uchar>(y);
    for (int x = 0, n = 0; x < mask.cols; ++x)
      if ((n = p[x] ? n + 1 : 0) >= run) return true;
  }
  return false;
}
}  // namespace

bool two_strong_colours(const cv::Mat& rgb, bool thin_strokes) {
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV_FULL);
  std::array<cv::Mat, kColourSectors> sector;
  for (auto& m : sector) m = cv::Mat::zeros(rgb.size(), CV_8U);
  for (int y = 0; y < hsv.rows; ++y) {
    const cv::Vec3b* p = hsv.ptr<cv::Vec3b>(y);
    for (int x = 0; x < hsv.cols; ++x)
      if (p[x][1] >= kStrongColour && p[x][2] >= kStrongColour)
        sector[size_t(p[x][0]) * kColourSectors / 256].at<uchar>(y, x) = 255;
  }
  // The colour fringes of smoothed text are a pixel wide: an erosion takes them away.
  const cv::Mat two = cv::getStructuringElement(cv::MORPH_RECT, {2, 2});
  std::vector<size_t> present;
  cv::Mat eroded;
  for (size_t k = 0; k < kColourSectors; ++k) {
    cv::erode(sector[k], eroded, two);
    if (cv::countNonZero(eroded) >= kColourArea || (thin_strokes && has_row_run(sector[k], kColourRun)))
      present.push_back(k);
  }
  for (size_t a : present)
    for (size_t b : present) {
      const size_t d = (b + kColourSectors - a) % kColourSectors;
      if (std::min(d, kColourSectors - d) >= 2) return true;
    }
  return false;
}

int ground_round(const cv::Mat& grey, const cv::Rect& box) {
  const cv::Rect grown = (box + cv::Size(4, 4) - cv::Point(2, 2)) & cv::Rect(0, 0, grey.cols, grey.rows);
  std::vector<uchar> ring;
  for (int y = grown.y; y < grown.y + grown.height; ++y) {
    const uchar* p = grey.ptr<uchar>(y);
    for (int x = grown.x; x < grown.x + grown.width; ++x)
      if (!box.contains(cv::Point(x, y))) ring.push_back(p[x]);
  }
  if (ring.empty()) return -1;
  std::nth_element(ring.begin(), ring.begin() + long(ring.size() / 2), ring.end());
  return ring[ring.size() / 2];
}

double edge_share(const cv::Mat& own) {
  int on = 0, all = 0;
  for (int y = 0; y < own.rows; ++y)
    for (int x = 0; x < own.cols; ++x) {
      if (y != 0 && y != own.rows - 1 && x != 0 && x != own.cols - 1) continue;
      ++all;
      on += own.at<uchar>(y, x) != 0;
    }
  return all ? double(on) / all : 0.0;
}

}  // namespace qel::ocr
