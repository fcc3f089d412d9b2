#include "platform/fd_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-fdio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  fs::path dir_;
};

TEST_F(ReplaceFile, WritesWholeContentsAndKeepsOrSetsPermissions) {
  mode_t old_mask = ::umask(027);
  fs::path p = dir_ / "a.json";
  EXPECT_FALSE(replace_file(p, "first"));
  EXPECT_EQ(read(p), "first");
  EXPECT_EQ(mode_of(p), 0640u) << "a new file follows the umask";

  ::chmod(p.c_str(), 0604);
  EXPECT_FALSE(replace_file(p, std::string(300000, 'x')));
  EXPECT_EQ(read(p).size(), 300000u);
  EXPECT_EQ(mode_of(p), 0604u) << "an existing file keeps its bits";

  EXPECT_FALSE(replace_file(p, "secret", ReplaceMode::kOwnerOnly));
  EXPECT_EQ(read(p), "secret");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries(), 1u) << "no temporary file stays beside it";
  ::umask(old_mask);
}

TEST_F(ReplaceFile, FailuresNameTheirStepAndLeaveNothingBehind) {
  fs::create_directories(dir_ / "taken" / "inner");
  auto failed = replace_file(dir_ / "taken", "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->call, "rename");
  EXPECT_NE(failed->err, 0);
  EXPECT_EQ(entries(), 1u);

  failed = replace_file(dir_ / "missing" / "f", "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->call, "mkstemp");
  EXPECT_EQ(failed->err, ENOENT);
}

}  // namespace
}  // namespace qel::platform
