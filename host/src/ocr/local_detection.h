// The local engine's detection: the text boxes of an image from the DB model's probability map,
// and the lines they make.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/local_pipeline.h"

namespace qel::ocr {

cv::Mat to_bgr(const uint8_t* pixels, uint32_t width, uint32_t height, int channels);

int round_up32(int v);

std::vector<cv::Rect> detect_boxes(const LocalEngine& engine, const cv::Mat& bgr);

// Boxes on one text row that touch or nearly touch become one line; lines in reading order.
std::vector<cv::Rect> group_lines(std::vector<cv::Rect> boxes);

}  // namespace qel::ocr
