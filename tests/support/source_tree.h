// The folders of this source tree that tests and benchmarks read their fixtures from.
#pragma once

#include <filesystem>

namespace qel::test {

// The root folder of the checkout the binary was built from.
std::filesystem::path source_tree();

// The web pages of the OCR screen set and the script that renders them.
inline std::filesystem::path ocr_screen_pages() { return source_tree() / "bench" / "ocr_screens"; }

}  // namespace qel::test
