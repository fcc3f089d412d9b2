/*
 * Checks the folder lookup and the private folder by setting environment variables of the test
 * process and calling the functions again, which works because they read the environment on each
 * call.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::platform {
namespace {

TEST(Folders, XdgVariablesAndFallbacks) {
  setenv("HOME", "/home/tester", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  setenv("TMPDIR", "relative/tmp", 1);
  KnownFolders k = known_folders();
  EXPECT_EQ(k.profile, std::filesystem::path("/home/tester"));
  EXPECT_EQ(k.roaming_app_data, std::filesystem::path("/home/tester/.config"));
  EXPECT_EQ(k.local_app_data, std::filesystem::path("/home/tester/.local/share"));
  EXPECT_EQ(k.desktop, std::filesystem::path("/home/tester/Desktop"));
  EXPECT_EQ(k.temp, std::filesystem::path("/tmp"));  // relative values are ignored

  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  // Without a home the absolute XDG values still count, but the desktop has nothing to build on.
  unsetenv("HOME");
  k = known_folders();
  EXPECT_FALSE(k.profile);
  EXPECT_FALSE(k.desktop);
  EXPECT_EQ(k.roaming_app_data, std::filesystem::path("/cfg"));
  EXPECT_EQ(k.local_app_data, std::filesystem::path("/data"));
}

TEST(Folders, PrivateTempDirIsPrivate) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/qel-priv-XXXXXX";
  std::filesystem::path base = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, base / "qelvane");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in its place is refused.
  std::filesystem::remove(*dir);
  // The target is a real folder, so a check that followed the link would find one; mkdir fails
  // with EEXIST and lstat sees the link.
  std::filesystem::create_directory_symlink("/tmp", *dir);
  EXPECT_FALSE(private_temp_dir().ok());
  // remove_all deletes the link itself and leaves /tmp alone.
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qel::platform
