#include "platform/fd_io.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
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
  qel::test::TempFolder dir_folder_{"qel-fdio"};
  fs::path dir_ = dir_folder_.path();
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

// The files a kill between write and rename leaves: only those of the named targets, only regular
// files of this user, and only when no live writer can hold them.
TEST_F(ReplaceFile, StaleTemporariesOfTheNamedTargetsAreRemovedOnly) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(getpid());
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".settings.json." + dead + ".aB3dE9", false, true},  // the writer is gone
      {".keys.json." + dead + ".000000", false, true},
      {".settings.json.Q1w2E3", true, true},                 // no writer named, and old
      {".settings.json.Q1w2E4", false, false},               // no writer named, fresh
      {".settings.json." + live + ".aB3dE9", false, false},  // a live writer
      {".settings.json." + live + ".aB3dE8", true, true},    // a live pid, but too old to be its
      {".other.json." + dead + ".aB3dE9", true, false},      // not a named target
      {"settings.json." + dead + ".aB3dE9", true, false},    // not hidden
      {".settings.json." + dead + ".aB3dE", true, false},    // not a temporary's suffix
      {".settings.json." + dead + ".aB3dE9x", true, false},
      {".settings.json.-1.aB3dE9", true, false},
      {".settings.json.12a.aB3dE9", true, false},
      {".settings.json.aB3dE9.bak", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / c.name) << "partial";
    if (c.old)
      fs::last_write_time(dir_ / c.name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // A folder and a link of a temporary's name are never removed, old or not.
  fs::create_directory(dir_ / (".settings.json." + dead + ".fOlDer"));
  fs::create_symlink(dir_ / "settings.json", dir_ / (".settings.json." + dead + ".LiNk00"));
  const std::string_view names[] = {"settings.json", "keys.json"};
  size_t expected = 0;
  for (const Case& c : cases) expected += c.removed;
  EXPECT_EQ(remove_stale_temporaries(dir_, names), expected);
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / (".settings.json." + dead + ".fOlDer")));
  EXPECT_TRUE(fs::is_symlink(dir_ / (".settings.json." + dead + ".LiNk00")));
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing", names), 0u);
}

// Names up to the file system's limit can be written, their temporaries fit beside them, and a
// later start can still tell those temporaries and clear the stale ones.
TEST_F(ReplaceFile, TargetsWithNamesUpToTheLimitAreWritten) {
  const std::string umlaut = "\xc3\xa4";  // two bytes a character: a cut must not split one
  const std::string names[] = {
      std::string(200, 'a') + ".d.js",
      std::string(235, 'b') + ".d.js",
      std::string(240, 'c'),
      std::string(247, 'd') + ".d.js",
      std::string(255, 'e'),
      std::string(120, 'x') +
          [&] {
            std::string u;
            for (int i = 0; i < 60; ++i) u += umlaut;
            return u;
          }() +
          ".js",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    ASSERT_LE(name.size(), 255u);
    const fs::path p = dir_ / name;
    ASSERT_FALSE(replace_file(p, "one")) << "first write";
    ASSERT_FALSE(replace_file(p, "two")) << "second write";
    EXPECT_EQ(read(p), "two");
    EXPECT_EQ(entries(), 1u);

    // A writer killed in the middle of its write (here by the file size limit) leaves its
    // temporary beside the target; a later start finds it as one of the target's and clears it.
    pid_t writer = fork();
    if (writer == 0) {
      struct rlimit none {
        0, 0
      }, small{4096, 4096};
      setrlimit(RLIMIT_CORE, &none);
      setrlimit(RLIMIT_FSIZE, &small);
      signal(SIGXFSZ, SIG_DFL);
      (void)replace_file(p, std::string(10000, 'z'));
      _exit(0);
    }
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(entries(), 2u) << "the killed writer's temporary";
    const std::string_view targets[] = {name};
    EXPECT_EQ(remove_stale_temporaries(dir_, targets), 1u);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(read(p), "two");
    fs::remove(p);
  }
}

// Whole replacements of what the user gave a path to: a link keeps leading to the file, which gets
// the new bytes; a folder or a special file is refused without a byte written.
TEST_F(ReplaceFile, RegularFileReplacementsFollowLinksAndRefuseTheRest) {
  std::ofstream(dir_ / "real.txt") << "old";
  fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
  EXPECT_FALSE(replace_regular_file(dir_ / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read(dir_ / "real.txt"), "new");

  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int err;
    std::string not_regular;
  } cases[] = {
      {dir_ / "folder", EISDIR, ""},
      {dir_ / "fifo", 0, "a FIFO"},
      {"/dev/null", 0, "a character device"},
      {dir_ / "missing" / "x.txt", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto failed = replace_regular_file(c.path, "bytes");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->err, c.err);
    EXPECT_EQ(failed->not_regular, c.not_regular);
  }
  EXPECT_EQ(entries(), 4u) << "nothing else was made";
}

TEST_F(ReplaceFile, WholeReadsTakeRegularFilesOnly) {
  std::ofstream(dir_ / "f", std::ios::binary) << std::string(200000, 'q');
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string text;  // empty: read
  } cases[] = {
      {dir_ / "f", ""},
      {dir_ / "fifo", "not a regular file (a FIFO)"},            // no writer: open would block
      {"/dev/zero", "not a regular file (a character device)"},  // never ends
      {dir_, std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")"},
      {dir_ / "missing",
       std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    auto failed = read_regular_file(c.path, out);
    if (c.text.empty()) {
      EXPECT_FALSE(failed) << c.path;
      EXPECT_EQ(out, std::string(200000, 'q'));
    } else {
      ASSERT_TRUE(failed) << c.path;
      EXPECT_EQ(read_failure_text(*failed), c.text);
    }
  }
}

// A bound that refuses gives nothing of a longer file; one that takes the head gives its head.
TEST_F(ReplaceFile, BoundedReadsRefuseLongerFilesOrTakeTheirHead) {
  std::ofstream(dir_ / "f", std::ios::binary) << std::string(1000, 'q');
  struct Case {
    size_t bound;
    Oversize oversize;
    size_t want;  // bytes read; SIZE_MAX: refused
  } cases[] = {
      {1000, Oversize::kRefuse, 1000},  {999, Oversize::kRefuse, SIZE_MAX},
      {1, Oversize::kRefuse, SIZE_MAX}, {999, Oversize::kHead, 999},
      {5000, Oversize::kRefuse, 1000},  {0, Oversize::kHead, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bound) + (c.oversize == Oversize::kRefuse ? " refuse" : " head"));
    std::string out = "old";
    auto failed = read_regular_file(dir_ / "f", out, c.bound, c.oversize);
    if (c.want == SIZE_MAX) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->err, EFBIG);
      EXPECT_TRUE(out.empty() || out == "old");
    } else {
      ASSERT_FALSE(failed) << read_failure_text(*failed);
      EXPECT_EQ(out.size(), c.want);
    }
  }
}

// Writes in place take regular files only: a FIFO is neither waited on (no reader) nor written
// (a reader waiting), a device is not written, and a folder is no file.
TEST_F(ReplaceFile, WritesInPlaceTakeRegularFilesOnly) {
  std::ofstream(dir_ / "f", std::ios::binary) << "old text that is longer";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "read-fifo").c_str(), 0600), 0);
  const int reader = ::open((dir_ / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  struct Case {
    fs::path path;
    std::string text;  // empty: written
  } cases[] = {
      {dir_ / "f", ""},
      {dir_ / "new", ""},
      {dir_ / "fifo", "not a regular file (a FIFO)"},
      {dir_ / "read-fifo", "not a regular file (a FIFO)"},
      {dir_ / "fifo-link", "not a regular file (a FIFO)"},
      {"/dev/null", "not a regular file (a character device)"},
      {dir_, std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")"},
      {dir_ / "missing" / "x",
       std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto failed = write_regular_file(c.path, "new");
    if (c.text.empty()) {
      ASSERT_FALSE(failed) << read_failure_text(*failed);
      std::string out;
      ASSERT_FALSE(read_regular_file(c.path, out));
      EXPECT_EQ(out, "new");
    } else {
      ASSERT_TRUE(failed);
      EXPECT_EQ(read_failure_text(*failed), c.text);
    }
  }
  ASSERT_FALSE(write_regular_file(dir_ / "f", "+more", WriteMode::kAppend));
  std::string out;
  ASSERT_FALSE(read_regular_file(dir_ / "f", out));
  EXPECT_EQ(out, "new+more");
  char byte;
  EXPECT_LT(::read(reader, &byte, 1), 1);  // nothing reached the reader
  ::close(reader);
}

// Holds the soft limit of open files at `soft` for the scope.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit l = saved_;
    l.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// The descriptors open now (not counting the one that lists them).
std::vector<int> open_descriptors() {
  std::vector<int> listed;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    listed.push_back(std::stoi(e.path().filename()));
  // The listing's own descriptor is closed again by now.
  std::vector<int> fds;
  for (int fd : listed) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

TEST(Descriptors, SpareOnesAreCountedUpToTheWantedNumber) {
  EXPECT_EQ(spare_descriptors(64), 64u);
  const std::vector<int> open = open_descriptors();
  // The smallest limit that leaves exactly ten numbers free below it (descriptors already open
  // above a limit stay open; new ones must be below it).
  auto free_below = [&](int limit) {
    return limit - static_cast<int>(
                       std::count_if(open.begin(), open.end(), [&](int fd) { return fd < limit; }));
  };
  int soft = 10;
  while (free_below(soft) < 10) ++soft;
  const size_t free_numbers = 10;
  {
    FileLimit limit(static_cast<rlim_t>(soft));
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(spare_descriptors(64), free_numbers);
    EXPECT_EQ(spare_descriptors(64), free_numbers) << "nothing stays open";
  }
  EXPECT_EQ(spare_descriptors(64), 64u);
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  FileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(raise_open_file_limit(), limit.hard());
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, limit.hard());
}

}  // namespace
}  // namespace qel::platform
