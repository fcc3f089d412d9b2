// The sides of buttons drawn round a label, which the local engine reads as brackets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace qel::ocr {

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
                              const std::function<int(int)>& to_band);

}  // namespace qel::ocr
