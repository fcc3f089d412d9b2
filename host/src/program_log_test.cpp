/*
 * Checks that program_log hands each line to the log set last, with its text unchanged, and that
 * an empty log sends lines to standard error again.
 */
#include "host/program_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qel {
namespace {

TEST(ProgramLog, WritesIntoTheSetLogElseOntoStandardError) {
  std::vector<std::pair<std::string, std::string>> lines;
  set_program_log([&](std::string_view kind, std::string_view text) {
    lines.emplace_back(std::string(kind), std::string(text));
  });
  testing::internal::CaptureStderr();
  program_log("info", "ocr: a line with a 100% sign");
  program_log("error", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"info", "ocr: a line with a 100% sign"}, {"error", ""}}));

  set_program_log({});
  testing::internal::CaptureStderr();
  program_log("info", "ocr: a line with a 100% sign");
  // The explicit length keeps the zero byte inside the text: 3 + 1 + 4 = 8. The expected output is
  // 28 + 1 + 8 + 1 = 38 bytes.
  program_log("error", std::string_view("cut\0here", 8));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("ocr: a line with a 100% sign\ncut\0here\n", 38));
  EXPECT_EQ(lines.size(), 2u) << "the log set before is no longer written";
}

}  // namespace
}  // namespace qel
