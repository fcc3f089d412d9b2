// XImage pixels to the tight RGB pictures of the capture paths, and the picture buffers those paths
// reuse.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

#include "vision/rgb_image.h"

namespace qel::platform {

// Rows of 32-bit blue, green, red, unused pixels (`src_stride` bytes apart) to tight RGB rows.
// Large pictures are converted by bands of rows on several cores.
void bgrx_rows_to_rgb(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height,
                      uint8_t* dst);

// One row of `width` blue, green, red, unused pixels to RGB, at each processor level (the
// conversion takes the best one the processor has). None writes past the row's last RGB byte.
void bgrx_row_scalar(const uint8_t* src, uint8_t* dst, uint32_t width);
void bgrx_row_ssse3(const uint8_t* src, uint8_t* dst, uint32_t width);
void bgrx_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width);

// The w x h block at (x, y) of an XImage as tight RGB, any visual: the common 32-bit blue, green,
// red layout directly, others pixel by pixel through the image's channel masks (each channel
// scaled to 0..255). Its pixel buffer is a recycled one where one fits (see
// recycle_capture_pixels in x11_capture.h).
vision::RgbImage ximage_to_rgb(XImage* img, int x, int y, uint32_t w, uint32_t h);

// A w x h picture for a capture to fill: the recycled buffer when one of about that size is kept
// (its old pixels still in it), else a new one.
vision::RgbImage take_capture_image(uint32_t w, uint32_t h);

}  // namespace qel::platform
