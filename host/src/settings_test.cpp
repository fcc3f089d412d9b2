/*
 * Checks the settings functions against real files: where folders and paths point, how JSON is
 * read, merged and written, and which keys count as free tier. The fixture points HOME and the XDG
 * variables into a temporary folder, so path functions called without arguments resolve there. Its
 * write and read helpers plant and inspect raw bytes without going through the code under test.
 * Error texts are compared whole or by their start, where rfind(prefix, 0) == 0 means "starts
 * with". The last two tests touch no files and do without the fixture.
 */
#include "host/settings.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel {
namespace {

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the caller goes on; an existing file is truncated.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay above dir_, which is initialised from it: members are built in declaration order.
  qel::test::TempFolder dir_folder_{"qel-settings"};
  fs::path dir_ = dir_folder_.path();
};

TEST_F(SettingsFiles, FoldersAndFallbacks) {
  EXPECT_EQ(app_data_dir(), dir_ / "config" / "Qelvane RPA");
  EXPECT_EQ(local_app_data_dir(), dir_ / "data" / "Qelvane RPA");
  EXPECT_EQ(default_home_dir(), dir_ / "Desktop" / "qelvane");
  EXPECT_EQ(config_json_path(), dir_ / "config" / "Qelvane RPA" / "config.json");

  // Folders passed in explicitly replace those of the environment. With only temp and profile set,
  // home falls back to the profile, then to the current folder, and local data falls back to temp.
  platform::KnownFolders k;
  k.temp = "/tmp";
  k.profile = "/home/u";
  EXPECT_EQ(default_home_dir(k), fs::path("/home/u/qelvane"));
  k.profile.reset();
  EXPECT_EQ(default_home_dir(k), fs::path("./qelvane"));
  EXPECT_EQ(app_data_dir(k), fs::path("./Qelvane RPA"));
  EXPECT_EQ(local_app_data_dir(k), fs::path("/tmp/Qelvane RPA"));

  // A desktop switched off in user-dirs.dirs (pointing at $HOME) counts as unavailable.
  write(dir_ / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(default_home_dir(), dir_ / "qelvane");
  write(dir_ / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(default_home_dir(), dir_ / "Schreibtisch" / "qelvane");
}

TEST_F(SettingsFiles, HomeDirFromConfig) {
  struct Case {
    const char* config;            // nullptr: no file
    std::optional<fs::path> want;  // nullopt: the default
  } cases[] = {
      {R"({"homeDir": "  /srv/qel home \u00a0"})", fs::path("/srv/qel home")},
      {R"({"homeDir": "rel/dir"})", fs::path("rel/dir")},
      {R"({"homeDir": "   "})", std::nullopt},
      {R"({"homeDir": 5})", std::nullopt},
      {R"(["/srv"])", std::nullopt},
      {"not json", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(none)");
    // Clears the file of the previous case, so that the nullptr case really runs without one.
    // Removing a file that is not there is no error.
    fs::remove(config_json_path());
    if (c.config) write(config_json_path(), c.config);
    EXPECT_EQ(home_dir(), c.want.value_or(default_home_dir()));
  }
  write(config_json_path(), R"({"homeDir":"/srv/h"})");
  EXPECT_EQ(settings_json_path(), fs::path("/srv/h/settings.json"));
  EXPECT_EQ(keys_json_path(), fs::path("/srv/h/keys.json"));
}

TEST_F(SettingsFiles, ReadJsonFile) {
  fs::path p = dir_ / "a.json";
  EXPECT_EQ(read_json_file(p).error(), "missing");
  EXPECT_EQ(read_json_file(dir_ / "nope" / "a.json").error(), "missing");

  // Two byte order marks in front and white space behind are both skipped.
  write(p, "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}  \r\n\n");
  auto v = read_json_file(p);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, Json::parse(R"({"a":1})"));

  write(p, "\xEF\xBB\xBF{\"a\": 1} x");
  auto bad = read_json_file(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("invalid JSON in " + p.string() + ": ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("line 1"), std::string::npos);

  write(p, "");
  EXPECT_EQ(read_json_file(p).error().rfind("invalid JSON in ", 0), 0u);

  // The quotes make this a JSON string whose only byte is not UTF-8; bad encoding is reported as
  // unreadable, not as invalid JSON.
  write(p, "\"\xff\"");
  EXPECT_EQ(read_json_file(p).error(), "unreadable: stream did not contain valid UTF-8");

  EXPECT_EQ(read_json_file(dir_).error().rfind("unreadable: ", 0), 0u);
  // A settings path naming a FIFO nobody writes, or a device, must not hold start-up.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_json_file(dir_ / "fifo.json").error(), "unreadable: not a regular file (a FIFO)");
  // /dev/zero never reaches an end, so the kind of file has to decide before the content is read
  // to its end.
  EXPECT_EQ(read_json_file("/dev/zero").error(),
            "unreadable: not a regular file (a character device)");
}

TEST_F(SettingsFiles, MergeSettingsFile) {
  // Neither the file nor its folder exists yet: the merge starts from an empty object and creates
  // both. The null for "old" means removal, so it is not stored as a value.
  fs::path p = dir_ / "home" / "settings.json";
  Json patch = Json::parse(R"({"extensionPort": 50889, "old": null})");
  auto r = merge_settings_file(p, patch);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"extensionPort": 50889})"));
  EXPECT_EQ(*read_json_file(p), *r);

  write(p, R"({"old": 1, "theme": "dark"})");
  r = merge_settings_file(p, patch);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json::parse(R"({"extensionPort": 50889, "theme": "dark"})"));

  write(p, "[1,2]");
  EXPECT_EQ(*merge_settings_file(p, patch), Json::parse(R"({"extensionPort": 50889})"));

  // Unparsable text is refused and left byte for byte, so a typo in the file does not cost the
  // user the other settings.
  write(p, "{broken");
  r = merge_settings_file(p, patch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid JSON in ", 0), 0u);
  EXPECT_EQ(read(p), "{broken");
}

TEST_F(SettingsFiles, WriteJsonAtomicLayoutAndErrors) {
  fs::path p = dir_ / "deep" / "er" / "out.json";
  // Keys go in as b, a, c and come out sorted. Indentation is two spaces, an empty object stays on
  // one line, and the file ends with a line break.
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1, 2});
  v["c"] = Json::object();
  ASSERT_TRUE(write_json_atomic(p, v).ok());
  EXPECT_EQ(read(p), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {}\n}\n");
  // Nothing is left behind beside the target.
  int files = 0;
  for (auto& e : fs::directory_iterator(p.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // A folder in the way of the parent.
  write(dir_ / "blocker", "x");
  auto st = write_json_atomic(dir_ / "blocker" / "x.json", v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("cannot create " + (dir_ / "blocker").string() + ": ", 0), 0u);

  // A folder where the target should be: the rename fails, the temporary file goes.
  fs::create_directories(dir_ / "target.json" / "inner");
  st = write_json_atomic(dir_ / "target.json", v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("cannot replace " + (dir_ / "target.json").string() + ": ", 0), 0u);
  // A leftover temporary file would sit beside the target, with ".target.json." in its name.
  for (auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".target.json."), std::string::npos) << e.path();
  }
}

TEST_F(SettingsFiles, OwnerOnlyFilesStayPrivate) {
  fs::path p = dir_ / "keys.json";
  ASSERT_TRUE(write_json_atomic(p, Json{{"k", "secret"}}, FileAccess::kOwnerOnly).ok());
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later plain write keeps the permissions the file has.
  ASSERT_TRUE(merge_settings_file(p, Json{{"k2", "x"}}).ok());
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A merge reads, changes and rewrites the whole file. If two overlapped, the later write would
// drop the key of the other, and the count would fall short of 8 * 25 = 200 distinct keys such as
// t3_7.
TEST_F(SettingsFiles, ConcurrentMergesIntoOneTargetLoseNothing) {
  fs::path p = dir_ / "settings.json";
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Json patch;
        patch["t" + std::to_string(t) + "_" + std::to_string(i)] = i;
        ASSERT_TRUE(merge_settings_file(p, patch).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto v = read_json_file(p);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->size(), static_cast<size_t>(kThreads * kEach));
}

TEST(JsonMapRemove, AnswersTheRemovedValue) {
  Json o = Json::parse(R"({"a":1,"b":[2]})");
  EXPECT_EQ(json_map_remove(o, "b"), Json::parse("[2]"));
  EXPECT_EQ(json_map_remove(o, "b"), std::nullopt);
  EXPECT_EQ(o, Json::parse(R"({"a":1})"));
}

// Trimming covers Unicode spaces such as U+3000, case is ignored, and a blank key counts as free.
// One character more or fewer is a different key.
TEST(FreeTierKey, Table) {
  struct Case {
    const char* key;
    bool free;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"qelvane-free-tier", true},
      {"QELVANE-FREE-TIER", true},
      {"Qelvane-Free-Tier", true},
      {" \t\u3000qelvane-free-tier\n", true},
      {"qelvane-free-tierx", false},
      {"qelvane-free-tie", false},
      {"sk-123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_free_tier_key(c.key), c.free) << c.key;
  }
  EXPECT_EQ(kFreeTierKey.size(), 17u);
}

}  // namespace
}  // namespace qel
