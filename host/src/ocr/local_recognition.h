// The local engine's recognition: line crops packed into strips, read by the CTC model on a few
// workers, and decoded into the lines of each run.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/local_pipeline.h"

namespace qel::ocr {

constexpr int kRecHeight = 48;
constexpr int kStepPx = 8;  // input columns per output step of the recognition net

constexpr int kEmptyColumnRange = 24;  // grey range below which a column holds no ink

// Strips recognised at the same time, each by a net of its own (about 25 MB each, kept between
// readings, but for the second one after a reading that set the system engines aside), each on
// one thread: a third worker read a 1920 x 1080 screen's strips a third faster
// and raised the host's peak by 30-50 MB.
constexpr size_t kRecognitionWorkers = 2;

// Cuts a scaled crop into pieces no wider than `max_w`, at empty columns where there are any:
// the widest empty run in the second half of the allowed width, which is a blank between words
// where the piece holds one (the last empty run may lie between two letters of a word, and a
// word cut there is read as two). Whether the cut stands for a blank is told after the reading,
// by the line's own spacing.
void split_crop(const cv::Mat& scaled, size_t line, int max_w, std::vector<Segment>& out);

}  // namespace qel::ocr
