// The OCR tests' fixtures: the installed models and the pictures of testdata/, read as files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ocr/ocr.h"
#include "tests/support/source_tree.h"

namespace qel::ocr::testing {

// The bytes of a file; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder of the installed models (a failure of the test when they are not there).
inline std::filesystem::path installed_models() {
  const std::filesystem::path dir = QEL_OCR_INSTALLED_MODELS;
  if (!std::filesystem::exists(dir / kDetectionModelFile) ||
      !std::filesystem::exists(dir / kRecognitionModelFile))
    ADD_FAILURE() << "models not installed in " << dir << ": run scripts/setup";
  return dir;
}

// A picture of testdata/.
inline std::filesystem::path testdata(const std::string& name) {
  return qel::test::source_tree() / "host" / "src" / "ocr" / "testdata" / name;
}

}  // namespace qel::ocr::testing
