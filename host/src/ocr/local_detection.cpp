// The local engine's detection: the text boxes of an image from the DB model's probability map,
// and the lines they make.
#include "ocr/local_detection.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>

namespace qel::ocr {

namespace {

constexpr float kBinaryThreshold = 0.3f;

constexpr float kBoxThreshold = 0.5f;

constexpr double kUnclipRatio = 1.6;

// Inputs above this many values make nets whose layer outputs weigh more than the other stage's
// nets (a 512 x 512 detection holds about 50 MB): before a detection that large the idle
// recognition nets go. Before a recognition the idle detection nets above the kept budget go. A
// new display pays for building them again (tens of milliseconds against seconds of reading);
// word crops and small areas keep theirs.
constexpr size_t kLargeInputElements = 3 * 512 * 512;

}  // namespace

cv::Mat to_bgr(const uint8_t* pixels, uint32_t width, uint32_t height, int channels) {
  cv::Mat src(int(height), int(width), CV_8UC(channels), const_cast<uint8_t*>(pixels));
  cv::Mat bgr;
  if (channels == 1)
    cv::cvtColor(src, bgr, cv::COLOR_GRAY2BGR);
  else if (channels == 3)
    cv::cvtColor(src, bgr, cv::COLOR_RGB2BGR);
  else
    cv::cvtColor(src, bgr, cv::COLOR_RGBA2BGR);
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
    engine.detection_per_mpx.add(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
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
  for (const auto& l : lines)
    hulls.push_back(OcrBox{double(l.x), double(l.y), double(l.width), double(l.height)});
  std::vector<cv::Rect> ordered;
  for (size_t i : reading_order(hulls)) ordered.push_back(lines[i]);
  return ordered;
}

}  // namespace qel::ocr
