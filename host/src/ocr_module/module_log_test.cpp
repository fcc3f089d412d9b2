// The text-recognition module loaded as the program loads it: its lines reach the program's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/image.h"
#include "host/program_log.h"
#include "tests/support/temp_folder.h"

namespace qel {
namespace {

// The models line of a reading without models; the module writes it once per process.
TEST(OcrModuleLog, TheModulesLinesGoIntoTheProgramsLog) {
  test::TempFolder home("ocr-module-log");
  // This folder is never created, so the lookup finds no models there.
  const std::filesystem::path models = home / "no-models";
  setenv("QELVANE_OCR_MODELS", models.c_str(), 1);
  const std::filesystem::path picture = home / "blank.png";
  std::vector<uint8_t> white(64 * 32 * 3, 0xFF);
  ASSERT_TRUE(save_png_file(picture, white.data(), 64, 32, PngColor::kRgb, 96));

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  set_program_log([&](std::string_view kind, std::string_view text) {
    std::lock_guard lock(mu);
    // Copied, because the views need not outlive the call.
    lines.emplace_back(std::string(kind), std::string(text));
  });
  // Captured to prove at the end that the line does not also go to stderr.
  testing::internal::CaptureStderr();
  HostResult read =
      host_dispatch("ocr_image", Json{{"engine", "ocrs"}, {"path", picture.string()}});
  const std::string err = testing::internal::GetCapturedStderr();
  // The sink refers to mu and lines by reference, so it is removed before they go out of scope.
  set_program_log({});

  ASSERT_FALSE(read);
  // Appending an empty path adds a trailing slash, and rfind from position 0 matches only a
  // prefix.
  EXPECT_EQ(read.error().rfind("ocr_models_missing: expected " + (models / "").string(), 0), 0u)
      << read.error();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].first, "info");
  const std::string& text = lines[0].second;
  // The second folder looked in is left unchecked: only the text before and after it is compared.
  const std::string head = "ocr: no local OCR models (looked in " + models.string() + " and ";
  const std::string tail = "); the local engine is off";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // Keeps the subtraction below from wrapping around and the head and tail from overlapping.
  ASSERT_GE(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(err.find("no local OCR models"), std::string::npos) << err;
}

}  // namespace
}  // namespace qel
