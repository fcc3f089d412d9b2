#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ocr/ocr.h"
#include "ocr/test_text_image.h"

namespace qel::ocr {
namespace {

using testing::TextCanvas;

TEST(OcrScratch, SystemReadsRenderedText) {
  TextCanvas c(640, 200, 0xf0f0f0);
  c.draw_text(20, 20, "Save changes before closing", 16, 0x202020);
  c.fill_rect(0, 100, 640, 100, 0x2b2b2b);
  c.draw_text(30, 130, "Cancel Apply", 14, 0xe0e0e0);
  auto png = c.png();
  Json params{{"content", base64_encode(png)}};
  auto r = system_ocr(params, png);
  ASSERT_TRUE(r.ok()) << r.error();
  std::cout << r->dump(1) << "\n";
}

}  // namespace
}  // namespace qel::ocr
namespace qel::ocr {
namespace {
TEST(OcrScratch, LocalReadsRenderedText) {
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  TextCanvas c(640, 200, 0xf0f0f0);
  c.draw_text(20, 20, "Save changes before closing", 16, 0x202020);
  c.fill_rect(0, 100, 640, 100, 0x2b2b2b);
  c.draw_text(30, 130, "Cancel Apply", 14, 0xe0e0e0);
  c.draw_text(300, 130, "A much longer line of text, with punctuation: 42 items (total).", 12, 0xe0e0e0);
  auto png = c.png();
  Json params{{"content", base64_encode(png)}, {"engine", "ocrs"}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = local_ocr_image(params);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.ok()) << r.error();
  auto r2 = local_ocr_image(params);
  auto t2 = std::chrono::steady_clock::now();
  std::cout << r->dump(1) << "\n" << std::chrono::duration<double>(t1-t0).count() << " " << std::chrono::duration<double>(t2-t1).count() << "\n";
  for (auto& w : c.words()) std::cout << w.text << " " << w.x << "," << w.y << " " << w.width << "x" << w.height << "\n";
}
}  // namespace
}  // namespace qel::ocr
