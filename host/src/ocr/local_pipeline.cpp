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

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ocr/local_detection.h"
#include "ocr/local_recognition.h"

namespace qel::ocr {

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
      const int top = std::max(0, r.y - r.height / 3),
                bottom = std::min(bgr.rows, r.y + r.height + r.height / 3);
      cv::cvtColor(bgr(cv::Rect(r.x, top, r.width, bottom - top)), run.bands[i],
                   cv::COLOR_BGR2GRAY);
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

bool detection_fits(const LocalEngine& engine, uint32_t width, uint32_t height,
                    const Deadline& deadline) {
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

}  // namespace qel::ocr
