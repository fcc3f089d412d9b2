// A temporary folder of a test's own, removed with everything in it when the owner goes.
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

class TempFolder {
 public:
  // Made as "<prefix>-XXXXXX" in the system's temporary folder (a name no other test has); throws
  // when it cannot be made.
  explicit TempFolder(const std::string& prefix = "qel-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }
  // Removes the folder and all in it now (also done by the destructor).
  void remove();

 private:
  std::filesystem::path path_;
};

}  // namespace qel::test
