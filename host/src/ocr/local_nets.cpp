// The local engine's models: the model files as read, the pools of nets built from them per input
// shape, and the engine they make.
#include "ocr/local_pipeline.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "ocr/depthwise_conv.h"
#include "ocr/local_recognition.h"

namespace qel::ocr {

namespace {

// Detection input shapes whose nets stay loaded: the tiles of one or two display sizes and a
// few crops. A net for a new shape costs about 15 ms to build.
constexpr size_t kDetectionShapesKept = 6;
// The idle detection nets' budget is kDetectionKeptElements (local_pipeline.h): a text wait's
// region sheets come in several heights, and a net kept for each of them would hold 60-100 MB
// apiece between polls.

int64_t mtime_ns(const struct stat& st) {
  // Whole nanoseconds in one integer, so two times compare exactly: 2 s and 5 ns give 2000000005.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads `size` bytes at the start of `fd` into `out`; an errno, or 0.
int read_whole(int fd, uint64_t size, std::vector<uchar>& out) {
  out.resize(size_t(size));
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset and moves no shared position, so nets built at the same time can
    // read through one descriptor. A short read just continues from `done`.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than it was
    done += size_t(n);
  }
  return 0;
}

}  // namespace

// Reads the file a second time through the descriptor it keeps and compares it with the caller's
// bytes, so later nets come from the very content the caller read. Those bytes are not kept. On
// failure the answer is nullptr with `error` filled, and the source's destructor closes the
// descriptor.
std::shared_ptr<const ModelSource> ModelSource::open_file(const std::filesystem::path& path,
                                                          const std::vector<uchar>& bytes,
                                                          std::string* error) {
  std::shared_ptr<ModelSource> source(new ModelSource());
  source->path_ = path.string();
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test below then refuses.
  source->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (source->fd_ < 0 || ::fstat(source->fd_, &st) != 0) {
    *error = std::string(std::strerror(errno)) + " (" + std::to_string(errno) + ")";
    return nullptr;
  }
  source->size_ = uint64_t(st.st_size);
  source->mtime_ns_ = mtime_ns(st);
  std::vector<uchar> now;
  // The order matters: the size is compared before read_whole allocates that many bytes, so a file
  // that has grown is refused without being loaded.
  if (!S_ISREG(st.st_mode) || source->size_ != bytes.size() ||
      read_whole(source->fd_, source->size_, now) != 0 || now != bytes) {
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
  // A new file renamed over the path leaves the held one as it was and passes; writing into the
  // held file changes its size or time and throws.
  if (!err && (uint64_t(st.st_size) != size_ || mtime_ns(st) != mtime_ns_)) {
    CV_Error(cv::Error::StsError,
             "the model file " + path_ +
                 " was changed in place since it was loaded; start the program again to use it");
  }
  return err;
}

cv::dnn::Net ModelSource::read_net() const {
  if (fd_ >= 0) {
    // The descriptor's own file, even when the path names another one now.
    const std::string held = "/proc/self/fd/" + std::to_string(fd_);
    // Without a readable /proc the net is parsed from a buffer that with_bytes fills from the same
    // descriptor.
    if (::access(held.c_str(), R_OK) == 0) {
      const int err = check_unchanged();
      if (err)
        CV_Error(cv::Error::StsError,
                 "read the model file " + path_ + " again: " + std::strerror(err));
      return cv::dnn::readNetFromONNX(held);
    }
  }
  cv::dnn::Net net;
  with_bytes([&](const std::vector<uchar>& bytes) { net = cv::dnn::readNetFromONNX(bytes); });
  return net;
}

// For a source with a descriptor the buffer lives only during the call, so `use` must copy what it
// wants to keep. A source made from bytes hands out its own.
void ModelSource::with_bytes(const std::function<void(const std::vector<uchar>&)>& use) const {
  if (fd_ < 0) return use(bytes_);
  std::vector<uchar> bytes;
  int err = check_unchanged();
  if (!err) err = read_whole(fd_, size_, bytes);
  if (err)
    CV_Error(cv::Error::StsError, "read the model file " + path_ + " again: " + std::strerror(err));
  use(bytes);
}

cv::dnn::Net NetPool::build() const {
  use_own_depthwise_convolution();
  return model_->read_net();
}

// Parses before taking the lock, so borrowers do not wait for it. The net has no shape yet and
// goes to the first borrower that finds no idle net of its own shape.
void NetPool::prime() {
  cv::dnn::Net net = build();
  std::lock_guard<std::mutex> lock(mu_);
  fresh_.push_back(std::move(net));
}

// Looks for an idle net of this shape, then a primed one, and builds only when there is neither.
std::unique_ptr<NetPool::Lease> NetPool::borrow(const cv::dnn::MatShape& shape) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it =
        std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == shape; });
    // Borrowing takes the net but leaves the shape's entry, so an entry found here may be empty.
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
      for (const auto& [kept_shape, nets] : idle_)
        n += size_t(cv::dnn::total(kept_shape)) * nets.size();
      return n;
    };
    // The back holds the shape returned longest ago. With a budget of 10, idle shapes of 6 and 3
    // and a new one of 4, the 3 goes and 6 + 4 fits. A shape above the budget empties the list and
    // is still built.
    while (!idle_.empty() && kept_elements() + size_t(cv::dnn::total(shape)) > max_kept_elements_)
      idle_.pop_back();
  }
  // Built outside the lock; two callers asking for the same new shape may each build one.
  return std::make_unique<Lease>(*this, build(), shape);
}

void NetPool::give_back(cv::dnn::MatShape shape, cv::dnn::Net net) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it =
      std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == shape; });
  if (it == idle_.end()) {
    idle_.emplace_front(std::move(shape), std::vector<cv::dnn::Net>{});
  } else {
    idle_.splice(idle_.begin(), idle_, it);
  }
  // A net beyond the shape's limit is not kept: of two detection nets of one shape lent at once,
  // the second to return is dropped.
  if (idle_.front().second.size() < max_per_shape_) idle_.front().second.push_back(std::move(net));
  auto kept_elements = [&] {
    size_t n = 0;
    for (const auto& [kept_shape, nets] : idle_)
      n += size_t(cv::dnn::total(kept_shape)) * nets.size();
    return n;
  };
  // The shape just returned is at the front and survives even when it alone exceeds the budget, so
  // the next borrower of that shape needs no build.
  while (idle_.size() > max_shapes_ || (idle_.size() > 1 && kept_elements() > max_kept_elements_))
    idle_.pop_back();
}

void NetPool::drop_idle_above(size_t elements) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock.
  std::vector<cv::dnn::Net> dropped;  // freed after the lock is given back
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Measures one net of the shape, not the pool's sum; a shape of exactly `elements` stays, and
    // so do primed nets.
    if (size_t(cv::dnn::total(it->first)) <= elements) {
      ++it;
      continue;
    }
    for (auto& net : it->second) dropped.push_back(std::move(net));
    it = idle_.erase(it);
  }
}

// Lent nets are not touched and may become idle again through give_back.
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
  // Primed nets have no shape and count as nothing here, though idle_count includes them.
  for (const auto& [shape, nets] : idle_) n += size_t(cv::dnn::total(shape)) * nets.size();
  return n;
}

// Walks the protobuf encoding directly, without parsing the graph. Damaged input ends the walk,
// and the pairs found before it are still returned, in file order with duplicates.
std::vector<std::pair<std::string, std::string>> onnx_metadata(const std::vector<uchar>& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0, end = bytes.size();
  // Seven bits a byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Fails when the bytes run out
  // or ten of them bring no end.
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
      // A key byte of 0x72 (114) is field 14 with wire type 2, the metadata entry looked for
      // below.
      uint64_t field = key >> 3, wire = key & 7, v;
      if (wire == 0) {
        if (!varint(p, limit, v)) return false;
      } else if (wire == 1) {
        // A skip past the limit ends the loop, and the last comparison then reports failure.
        p += 8;
      } else if (wire == 5) {
        p += 4;
      } else if (wire == 2) {
        // Compared by subtraction, since p + v could overflow with a huge length.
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
      if (f == 1)
        k = std::move(s);
      else if (f == 2)
        v = std::move(s);
    });
    out.emplace_back(std::move(k), std::move(v));
  });
  return out;
}

Result<std::shared_ptr<const LocalEngine>> build_local_engine(std::vector<uchar> detection,
                                                              std::vector<uchar> recognition,
                                                              std::string* failed_model) {
  return build_local_engine(std::make_shared<const ModelSource>(std::move(detection)),
                            std::make_shared<const ModelSource>(std::move(recognition)),
                            failed_model);
}

// `failed_model` names the model being worked on, so a caller that catches an exception can tell
// which one failed; it is empty once both have parsed. Unusable metadata comes back as an error
// instead.
Result<std::shared_ptr<const LocalEngine>> build_local_engine(
    std::shared_ptr<const ModelSource> detection, std::shared_ptr<const ModelSource> recognition,
    std::string* failed_model) {
  auto engine = std::make_shared<LocalEngine>();
  std::string dictionary;
  *failed_model = "recognition";
  // Must run before `recognition` is moved into its pool. When a key occurs twice the last one
  // wins.
  recognition->with_bytes([&](const std::vector<uchar>& bytes) {
    for (auto& [k, v] : onnx_metadata(bytes)) {
      if (k == "qelvane.dictionary") dictionary = v;
      // Text that is no number gives 0, which the width test below refuses.
      if (k == "qelvane.input_width") engine->rec_width = std::atoi(v.c_str());
    }
  });
  engine->detection = std::make_unique<NetPool>(std::move(detection), kDetectionShapesKept, 1,
                                                kDetectionKeptElements);
  // Strips have one fixed width, so one shape is enough, with an idle net for each worker.
  engine->recognition = std::make_unique<NetPool>(std::move(recognition), 1, kRecognitionWorkers);
  *failed_model = "detection";
  // Parsing one net of each model now makes a faulty file fail at load, not in the first reading.
  engine->detection->prime();
  *failed_model = "recognition";
  engine->recognition->prime();
  failed_model->clear();
  if (dictionary.empty())
    return error("the recognition model carries no character dictionary (qelvane.dictionary)");
  if (engine->rec_width < kStepPx || engine->rec_width % kStepPx)
    return error("the recognition model declares no usable input width (qelvane.input_width)");
  size_t start = 0;
  // Empty lines are kept so that later entries hold their positions. With `<=`, "a\n" gives "a"
  // and a last empty entry, while "a\nb" gives just two.
  while (start <= dictionary.size()) {
    size_t nl = dictionary.find('\n', start);
    if (nl == std::string::npos) nl = dictionary.size();
    engine->dictionary.push_back(
        utf8_to_u32(std::string_view(dictionary).substr(start, nl - start)));
    start = nl + 1;
  }
  return std::shared_ptr<const LocalEngine>(std::move(engine));
}

}  // namespace qel::ocr
