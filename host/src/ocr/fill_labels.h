// Labels that the text rows miss: on fills of one strong colour and in bars drawn with a border.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qel::ocr {

struct FillLabel {
  cv::Rect box;      // the fill's box, image pixels
  cv::Mat grey;      // its grey, the pixels outside the fill's outline set to the fill's grey
  cv::Mat ink;       // the label's pixels
  bool bar = false;  // a bar between straight edges (see labels_in_bars), not a coloured fill
};

std::vector<FillLabel> labels_on_fills(const cv::Mat& rgb, const cv::Mat& grey);

std::vector<FillLabel> labels_in_bars(const cv::Mat& grey);

}  // namespace qel::ocr
