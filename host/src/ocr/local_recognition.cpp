// The local engine's recognition: line crops packed into strips, read by the CTC model on a few
// workers, and decoded into the lines of each run.
#include "ocr/local_recognition.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/local_decoding.h"

namespace qel::ocr {

namespace {

constexpr int kStripGap = 12;  // grey columns between two crops packed into one strip

constexpr float kSpaceProb = 0.03f;  // a blank step this sure of a space is a space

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

namespace {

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
