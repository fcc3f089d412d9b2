// The local engine's pipeline on OpenCV DNN: DB text detection, line grouping, CTC recognition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "ocr/ocr.h"

namespace qel::ocr {

// Where a pool reads its model each time it builds a net: bytes kept in memory, or a model file
// held open from its load. A file's bytes are read again through its descriptor for every net
// built and are not kept between builds (5-14 MB a model): a file replaced by rename, as the model
// install does, keeps its old bytes for the descriptor; one changed in place since it was opened
// is refused (a cv::Exception), as its nets would not be the loaded model's.
class ModelSource {
 public:
  explicit ModelSource(std::vector<uchar> bytes) : bytes_(std::move(bytes)) {}
  // The file at `path`, whose whole content `bytes` were just read: fails (with the text in
  // `error`) when what is opened now does not hold them.
  static std::shared_ptr<const ModelSource> open_file(const std::filesystem::path& path,
                                                      const std::vector<uchar>& bytes,
                                                      std::string* error);
  ~ModelSource();
  ModelSource(const ModelSource&) = delete;
  ModelSource& operator=(const ModelSource&) = delete;
  // Calls `use` with the model's bytes (read for the call from a file).
  void with_bytes(const std::function<void(const std::vector<uchar>&)>& use) const;
  // A net of the model. A file is parsed as it is read, through its descriptor, with no copy of
  // its bytes beside the parsed graph (where /proc is mounted); refused as with_bytes refuses it.
  cv::dnn::Net read_net() const;

 private:
  ModelSource() = default;
  int check_unchanged() const;
  std::vector<uchar> bytes_;
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  int64_t mtime_ns_ = 0;
};

// Networks built from one model file. cv::dnn::Net::forward is not safe on one net from two
// threads, so each caller borrows a net of its own; nets are made on demand and kept.
//
// A net serves one input shape for its whole life: OpenCV 4.6 corrupts a transposed
// convolution's weights when a net is set up again for another shape, after which the net
// answers zeros for every shape. Idle nets are kept per shape, the most recently used
// `max_shapes` shapes only, at most `max_per_shape` nets of a shape, and only while the inputs
// of all kept nets hold at most `max_kept_elements` values: a net keeps its layers' outputs for
// its shape, about 60 floats per input pixel for detection (170 MB for a 1152 x 608 tile). A net
// that has not run yet takes any shape. A reading of a whole display holds the detection nets or
// the recognition nets, never both idle beside the other's work (see drop_idle_above).
class NetPool {
 public:
  NetPool(std::shared_ptr<const ModelSource> model, size_t max_shapes, size_t max_per_shape = 2,
          size_t max_kept_elements = SIZE_MAX)
      : model_(std::move(model)),
        max_shapes_(max_shapes),
        max_per_shape_(max_per_shape),
        max_kept_elements_(max_kept_elements) {}
  NetPool(std::vector<uchar> model, size_t max_shapes, size_t max_per_shape = 2,
          size_t max_kept_elements = SIZE_MAX)
      : NetPool(std::make_shared<const ModelSource>(std::move(model)), max_shapes, max_per_shape,
                max_kept_elements) {}
  // Builds the first net so that a broken file fails at load time (the exception propagates).
  void prime();

  class Lease {
   public:
    Lease(NetPool& pool, cv::dnn::Net net, cv::dnn::MatShape shape)
        : pool_(pool), net_(std::move(net)), shape_(std::move(shape)) {}
    ~Lease() { pool_.give_back(std::move(shape_), std::move(net_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    cv::dnn::Net& net() { return net_; }

   private:
    NetPool& pool_;
    cv::dnn::Net net_;
    cv::dnn::MatShape shape_;
  };
  // A net for inputs of this shape only.
  std::unique_ptr<Lease> borrow(const cv::dnn::MatShape& shape);

  // Frees the idle nets whose inputs hold more than `elements` values (with 0, every net that
  // has run): a net keeps its layers' outputs for as long as it lives.
  void drop_idle_above(size_t elements);
  // Frees every idle net, those that never ran too (each holds its own copy of the weights): before
  // a reading whose layer outputs are the largest buffers of all.
  void drop_all_idle();

  // Nets kept idle now, and the input values of those that ran, for tests.
  size_t idle_count();
  size_t idle_elements();

 private:
  void give_back(cv::dnn::MatShape shape, cv::dnn::Net net);
  cv::dnn::Net build() const;
  std::shared_ptr<const ModelSource> model_;
  size_t max_shapes_;
  size_t max_per_shape_;
  size_t max_kept_elements_;
  std::mutex mu_;
  std::vector<cv::dnn::Net> fresh_;  // never run
  // Most recently used shape first.
  std::list<std::pair<cv::dnn::MatShape, std::vector<cv::dnn::Net>>> idle_;
};

// How long a kind of step has been taking (a moving average), so that a reading with a deadline
// starts no step that cannot end in time.
class StepTime {
 public:
  void add(double ms) {
    double old = ms_.load();
    ms_.store(old < 0 ? ms : 0.7 * old + 0.3 * ms);
  }
  // Whether a step of `units` (1 for a strip, megapixels for a detection) ends by the deadline.
  bool fits(const Deadline& deadline, double units = 1.0) const {
    if (!deadline) return true;
    double ms = (ms_.load() < 0 ? first_ms_ : ms_.load()) * units;
    return std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(ms * 1000)) <
           *deadline;
  }

 private:
  std::atomic<double> ms_{-1};  // none measured yet
  double first_ms_;             // assumed until one is measured: a first run sets its net up
 public:
  explicit StepTime(double first_ms) : first_ms_(first_ms) {}
};

// Detection nets kept idle hold the outputs of at most this many input values (3 per pixel): one
// row of a text wait's sheet of re-read words (1024 x 128, some 33 MB of layer outputs). A net of a
// larger input stays only while it is the one returned last, so that the tiles of one display
// share it, and goes when the recognition starts.
constexpr size_t kDetectionKeptElements = 3 * 1024 * 128;

struct LocalEngine {
  mutable StepTime detection_per_mpx{600};  // detection, per megapixel of input
  mutable StepTime strip_time{150};         // one recognition strip
  std::unique_ptr<NetPool> detection;
  std::unique_ptr<NetPool> recognition;
  std::vector<std::u32string> dictionary;  // class k (1..size) is dictionary[k - 1]
  int rec_width = 0;                       // fixed input width of the recognition net, pixels
};

// Builds the engine from the two models; throws cv::Exception for a file OpenCV cannot load. The
// recognition file must carry its dictionary and input width.
Result<std::shared_ptr<const LocalEngine>> build_local_engine(
    std::shared_ptr<const ModelSource> detection, std::shared_ptr<const ModelSource> recognition,
    std::string* failed_model);
// The same from the two model files' bytes, kept in memory.
Result<std::shared_ptr<const LocalEngine>> build_local_engine(std::vector<uchar> detection,
                                                              std::vector<uchar> recognition,
                                                              std::string* failed_model);

// A line crop scaled to the recognition height, or one piece of it when the line is longer than
// a recognition strip.
struct Segment {
  size_t line = 0;
  int offset = 0;  // first column of the segment in the scaled line crop
  int width = 0;
  int gap_before = 0;  // empty columns of the cut before this piece (0: the line's start)
  cv::Mat pixels;      // 48 x width, BGR
  size_t strip = 0;
  int strip_x = 0;
};

// A run up to its recognition: the lines found and their scaled crops.
struct PreparedRun {
  std::vector<cv::Rect> lines;
  std::vector<double> scales;  // recognition height / line height, per line
  std::vector<Segment> segments;
  // Per line, the grey of its box grown by a third of its height above and below (what is drawn
  // round a line: a button's edges), and that band's first row in the run's image.
  std::vector<cv::Mat> bands;
  std::vector<int> band_tops;
  double origin_x = 0, origin_y = 0;
};

// Image view, detection, line grouping and crops of one run.
Result<PreparedRun> prepare_local_run(const LocalEngine& engine, const uint8_t* pixels, size_t len,
                                      uint32_t width, uint32_t height, double origin_x,
                                      double origin_y);
// Whether the detection of an image of this size would end by the deadline, by past detections.
bool detection_fits(const LocalEngine& engine, uint32_t width, uint32_t height,
                    const Deadline& deadline);
// Recognises the crops of several runs in shared strips, in parallel; lines per run in order.
// Strips not started by the deadline stay unread: their lines are left out, and `complete` (when
// given) tells per run whether all its crops were read.
Result<std::vector<std::vector<OcrLine>>> recognise_local_runs(
    const LocalEngine& engine, std::vector<PreparedRun>& runs,
    const Deadline& deadline = std::nullopt, std::vector<bool>* complete = nullptr);

// Whether an RGB picture holds areas of two clearly different strong colours: a picture (the red
// and blue of xterm's icon), not text. Text is drawn in one colour, the colour fringes of
// sub-pixel smoothing are a pixel wide, and an area of one colour (a coloured button's fill round
// its label, a red message) is a single hue. With `thin_strokes` a colour also counts where it only
// runs along a row for a few pixels (a small icon drawn in one-pixel lines): the fringes of
// smoothing stand beside upright strokes, never along a row, but a word of several colours (a
// terminal's coloured prompt) has such runs in its letters, so only a lone character is weighed so.
bool two_strong_colours(const cv::Mat& rgb, bool thin_strokes = false);

// The median grey of a band two pixels wide round `box` in `grey` (-1 when none of it is inside).
int ground_round(const cv::Mat& grey, const cv::Rect& box);

// The share of the outermost pixels of a shape's box (`own`: the shape's pixels non-zero) that are
// the shape's own: all but a few for a box's outline, much less for the round or open sides of a
// letter ("O", "D", "n").
double edge_share(const cv::Mat& own);

// Leaves out the one-character words that are pictures drawn where text stands, judged from the
// image the lines were read from (RGB, `width` x `height`, boxes in its pixels): a window's icon
// and the buttons at the end of its title bar, which the recogniser reads as lone letters or CJK
// characters with a confidence no lower than that of real single characters.
void drop_pictograms(std::vector<OcrLine>& lines, const uint8_t* rgb, uint32_t width,
                     uint32_t height);

// One run over an image of 1, 3 or 4 channels; boxes offset by the origin.
Result<std::vector<OcrLine>> run_local_ocr(const LocalEngine& engine, const uint8_t* pixels,
                                           size_t len, uint32_t width, uint32_t height,
                                           double origin_x, double origin_y);

// Metadata entries of an ONNX model file (ModelProto.metadata_props), read from the raw bytes.
std::vector<std::pair<std::string, std::string>> onnx_metadata(const std::vector<uchar>& bytes);

}  // namespace qel::ocr
