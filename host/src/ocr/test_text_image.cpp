/*
 * Paints text onto an RGB picture with FreeType while noting the ink box of each word, and checks
 * a recognition result against such a box. Drawing blends over the pixels already there, so panels
 * have to be filled before the text that stands on them. The font faces are opened once and shared
 * by all canvases, and each keeps the size last set on it, so two threads must not draw at the
 * same time.
 */
#include "ocr/test_text_image.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "ocr/ocr.h"

namespace qel::ocr::testing {

// A word drawn 40 wide and 10 high may be answered with its centre up to 10 pixels off sideways (4
// + 6) and 7 up or down (4 + 3). A match of text at the wrong place does not end the search, since
// the same word may be drawn twice.
bool found_on(const Json& result, const DrawnWord& drawn) {
  for (const auto& line : result["lines"]) {
    // The word as its line shows it, signs included: the line's blank-separated runs, when
    // there is one for each word (the local engine's words hold no outer signs).
    std::vector<std::string> shown;
    if (line["text"].is_string()) {
      std::istringstream runs(line["text"].get<std::string>());
      for (std::string run; std::getline(runs, run, ' ');)
        if (!run.empty()) shown.push_back(run);
    }
    // Runs and words are paired by index: with "a - b" and only the words "a" and "b", the second
    // word would be taken for "-".
    if (shown.size() != line["words"].size()) shown.clear();
    size_t index = 0;
    for (const auto& w : line["words"]) {
      const std::string text = index < shown.size() ? shown[index] : w["text"].get<std::string>();
      ++index;
      if (text != drawn.text) continue;
      double cx = w["rect"]["x"].get<double>() + w["rect"]["width"].get<double>() / 2;
      double cy = w["rect"]["y"].get<double>() + w["rect"]["height"].get<double>() / 2;
      if (std::abs(cx - (drawn.x + drawn.width / 2.0)) <= 4 + drawn.width * 0.15 &&
          std::abs(cy - (drawn.y + drawn.height / 2.0)) <= 4 + drawn.height * 0.3) {
        return true;
      }
    }
  }
  return false;
}

namespace {

FT_Library library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l)) throw std::runtime_error("FT_Init_FreeType failed");
    return l;
  }();
  return lib;
}

FT_Face face(bool bold) {
  static FT_Face regular = nullptr, heavy = nullptr;
  // A reference to the static slot, so that opening the face also fills the cache.
  FT_Face& f = bold ? heavy : regular;
  if (!f) {
    const char* path = bold ? "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
                            : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (FT_New_Face(library(), path, 0, &f))
      throw std::runtime_error(std::string("cannot open ") + path);
  }
  return f;
}

}  // namespace

TextCanvas::TextCanvas(uint32_t width, uint32_t height, uint32_t bg) : img_(width, height) {
  fill_rect(0, 0, int(width), int(height), bg);
}

void TextCanvas::fill_rect(int x, int y, int w, int h, uint32_t rgb) {
  for (int yy = std::max(0, y); yy < std::min<int>(int(img_.height), y + h); ++yy)
    for (int xx = std::max(0, x); xx < std::min<int>(int(img_.width), x + w); ++xx) {
      uint8_t* p = img_.row(uint32_t(yy)) + 3 * xx;
      p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb);
    }
}

int TextCanvas::draw_text(int x, int y, const std::string& text, int pixel_size, uint32_t rgb,
                          bool bold) {
  FT_Face f = face(bold);
  FT_Set_Pixel_Sizes(f, 0, FT_UInt(pixel_size));
  // FreeType's metrics are in 64ths of a pixel: 960 gives 15.
  const int ascent = int(f->size->metrics.ascender >> 6);
  const int baseline = y + ascent;
  int pen = x;
  DrawnWord word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) words_.push_back(word);
    in_word = false;
    word = DrawnWord{};
  };
  const uint8_t fg[3] = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
  for (char32_t cp : utf8_to_u32(text)) {
    if (FT_Load_Char(f, cp, FT_LOAD_RENDER)) continue;
    FT_GlyphSlot g = f->glyph;
    if (cp == U' ') {
      finish();
    } else {
      int gx = pen + g->bitmap_left, gy = baseline - g->bitmap_top;
      int gw = int(g->bitmap.width), gh = int(g->bitmap.rows);
      for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
          int px = gx + c, py = gy + r;
          // Only the painting is clipped; the recorded box may reach past the picture.
          if (px < 0 || py < 0 || px >= int(img_.width) || py >= int(img_.height)) continue;
          unsigned a = g->bitmap.buffer[r * g->bitmap.pitch + c];
          uint8_t* p = img_.row(uint32_t(py)) + 3 * px;
          for (int k = 0; k < 3; ++k) p[k] = uint8_t((fg[k] * a + p[k] * (255 - a)) / 255);
        }
      if (gw > 0 && gh > 0) {
        if (!in_word) {
          word.x = gx, word.y = gy, word.width = gw, word.height = gh;
          in_word = true;
        } else {
          // Right and bottom are taken before x and y move, as they depend on the old values.
          int right = std::max(word.x + word.width, gx + gw),
              bottom = std::max(word.y + word.height, gy + gh);
          word.x = std::min(word.x, gx), word.y = std::min(word.y, gy);
          word.width = right - word.x, word.height = bottom - word.y;
        }
      }
      // A character without ink adds its text but no box; a word with no ink at all is dropped by
      // finish.
      word.text += u32_to_utf8(std::u32string(1, cp));
    }
    pen += int(g->advance.x >> 6);
  }
  // The last word has no space after it to end it.
  finish();
  return pen - x;
}

std::vector<uint8_t> TextCanvas::png() const {
  auto png = encode_png(img_, std::nullopt);
  return png ? std::move(png).value() : std::vector<uint8_t>{};
}

}  // namespace qel::ocr::testing
