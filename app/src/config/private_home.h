// A private HOME for tests of files and folders: the XDG folders inside it, the macro-folder
// override cleared, everything removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/macro_folder.h"
#include "host/settings.h"
#include "tests/support/temp_folder.h"

namespace qel::test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    set_macros_dir_override("");
  }
  void TearDown() override { set_macros_dir_override(""); }

  // The application's home folder (settings.json, keys.json, macros).
  std::filesystem::path app_home() const { return home_ / "Desktop" / "qelvane"; }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempFolder home_folder_{"qel-home"};
  std::filesystem::path home_ = home_folder_.path();
};

}  // namespace qel::test
