// log.txt as the program finds it and as it grows: what is not a regular file is refused at once
// (a FIFO without a reader once held the start in open() before its window), and the file is
// kept to its size with the newest lines.
#include "shared/log_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "tests/support/test_display.h"
#include "tests/support/temp_folder.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  qel::test::TempFolder dir_folder_{"qel-logfile"};
  fs::path dir_ = dir_folder_.path();
  std::vector<int> held_;
};

TEST_F(LogFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;  // the end of the refusal
  };
  const Case cases[] = {
      {"a FIFO without a reader",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address (os error 6)"},
      {"a FIFO with a reader",
       [this](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         held_.push_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       "not a regular file (a FIFO)"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir_ / (std::string(c.what) + ".txt");
    c.make(p);
    // Opened on a thread of its own: an open that waits for a reader would hold the test.
    std::atomic<bool> done{false};
    std::string got;
    std::thread opener([&] {
      auto f = LogFile::open(p);
      got = f.ok() ? "opened" : f.error();
      done = true;
    });
    const bool answered = test::wait_until([&] { return done.load(); }, 10s);
    EXPECT_TRUE(answered) << "open waited";
    if (!answered)
      held_.push_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go
    opener.join();
    EXPECT_TRUE(got.ends_with(c.error)) << got;
  }
}

// A log that grows without end (a macro logging in a loop) keeps the newest lines in log.txt and
// log.old.txt, neither past the limit, and loses nothing of the newest limit's worth.
TEST_F(LogFileTest, IsKeptToItsSizeWithTheNewestLines) {
  const fs::path p = dir_ / "log.txt";
  auto f = LogFile::open(p);
  ASSERT_TRUE(f.ok()) << f.error();
  const size_t line_size = 100 * 1024;
  const int lines = int(3 * kLogFileLimit / line_size);
  std::string all;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line += std::string(line_size - line.size() - 1, 'x') + "\n";
    ASSERT_TRUE(f->write(line).ok());
    all += line;
  }
  const std::string now = read(p), old = read(dir_ / "log.old.txt");
  EXPECT_LE(now.size(), kLogFileLimit);
  EXPECT_LE(old.size(), kLogFileLimit);
  const std::string kept = old + now;
  EXPECT_GE(kept.size(), kLogFileLimit);
  // The two files together are the newest part of what was written, whole lines, in order.
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0);
  EXPECT_EQ(kept.rfind("line ", 0), 0u);
}

// A file that earlier runs filled is moved aside at the first line of this run: the run's lines
// start a new log.txt and the earlier ones are kept beside it.
TEST_F(LogFileTest, AFileFilledByEarlierRunsIsMovedAsideForThisRun) {
  const fs::path p = dir_ / "log.txt";
  const std::string earlier(kLogFileLimit - 10, 'e');
  std::ofstream(p, std::ios::binary) << earlier;
  auto f = LogFile::open(p);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(f->write("the first line of this run\n").ok());
  ASSERT_TRUE(f->write("the second line\n").ok());
  const std::string now = read(p), old = read(dir_ / "log.old.txt");
  EXPECT_EQ(now.substr(0, 200), "the first line of this run\nthe second line\n")
      << now.size() << " bytes";
  EXPECT_TRUE(old == earlier) << "log.old.txt holds " << old.size() << " bytes, " << earlier.size()
                              << " were there";
}

}  // namespace
}  // namespace qel
