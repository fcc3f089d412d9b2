// Test and benchmark helper: UI-like pictures with known text, drawn with DejaVu Sans through
// FreeType, and the boxes where each word was drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/json.h"

namespace qel::ocr::testing {

struct DrawnWord {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;  // ink box of the word, image pixels
};

// Whether the recognition result holds a word with this text whose box lies on the drawn word
// (centre inside, with slack for the engine's box edges).
bool found_on(const Json& result, const DrawnWord& drawn);

class TextCanvas {
 public:
  TextCanvas(uint32_t width, uint32_t height, uint32_t background_rgb);
  // A filled rectangle (a button, a dark panel).
  void fill_rect(int x, int y, int w, int h, uint32_t rgb);
  // Draws `text` with its baseline-independent top at y (the line's ascent box starts there);
  // words are split at spaces and recorded. Answers the line's advance width.
  int draw_text(int x, int y, const std::string& text, int pixel_size, uint32_t rgb,
                bool bold = false);
  const RgbImage& image() const { return img_; }
  const std::vector<DrawnWord>& words() const { return words_; }
  std::vector<uint8_t> png() const;

 private:
  RgbImage img_;
  std::vector<DrawnWord> words_;
};

}  // namespace qel::ocr::testing
