/*
 * Drives append_run_log against a newly built app state and compares two results: the entries in
 * the in-memory list and, where a LogFile was handed over, the bytes of log.txt. The list is
 * expected to hold a field as it came, apart from the length cut, while the file holds the escaped
 * form. Time stamps from the running clock can't be predicted, so the file tests take them from
 * the list or compare only the parts around them. The remaining tests cover the time arithmetic
 * with fixed inputs, the numbering under several threads, and the copying of an entry.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "shared/app_state.h"
#include "tests/support/temp_folder.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A new state per call, so numbering starts at 1 in each test. With no file given, append_run_log
// skips the file write and fills the list only.
AppStateHandle fresh(std::optional<LogFile> f = std::nullopt) {
  return make_app_state(default_settings(), std::move(f));
}

class RunLogFile : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    // A file that can't be opened reads as an empty string, so a missing log.txt shows up as a
    // failed comparison.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must stay declared before dir_, whose initialiser calls path() on it: members are built in
  // declaration order.
  qel::test::TempFolder dir_folder_{"qel-log"};
  fs::path dir_ = dir_folder_.path();
};

TEST(RunLog, KeepsTheLast5000) {
  struct Case {
    int appends;
    uint64_t first, last;
  };
  // One below the limit, one above it and well above it. After 6000 appends the first 1000 are
  // gone, so the list runs from 1001 to 6000, which is 6000 - 1001 + 1 = 5000 entries.
  for (const Case c : {Case{4999, 1, 4999}, Case{5001, 2, 5001}, Case{6000, 1001, 6000}}) {
    SCOPED_TRACE(c.appends);
    auto s = fresh();
    for (int i = 0; i < c.appends; ++i) append_run_log(*s, "info", std::to_string(i + 1));
    auto log = s->run_log.get();
    EXPECT_EQ(log.size(), c.last - c.first + 1);
    EXPECT_EQ(log.front().seq, c.first);
    EXPECT_EQ(log.back().seq, c.last);
    EXPECT_EQ(log.front().text, std::to_string(c.first));
    // The counter goes on past dropped entries, so it equals the number of appends and not the
    // list's size.
    EXPECT_EQ(s->log_seq.load(), static_cast<uint64_t>(c.appends));
  }
}

TEST_F(RunLogFile, FileLinesCarrySourceAndCallSuffix) {
  auto file = LogFile::open(dir_ / "log.txt");
  ASSERT_TRUE(file.ok()) << file.error();
  auto s = fresh(std::move(file).value());

  append_run_log(*s, "status", "no source", "");
  // With no caller set, the run of an entry comes from macro_name.
  s->macro_name.set("demo/login.d.js");
  append_run_log(*s, "status", "demo/login.d.js started", "green");
  // A set caller wins over macro_name, which still holds the login macro here, and adds its call
  // id to the entry.
  s->caller.set(MacroCallOrigin{"c17", "demo/called.d.js", 4});
  append_run_log(*s, "echo", "from the browser");

  auto log = s->run_log.get();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].run, "");
  EXPECT_EQ(log[1].run, "demo/login.d.js");
  EXPECT_EQ(log[1].color, "green");
  EXPECT_EQ(log[2].run, "demo/called.d.js");
  EXPECT_EQ(log[2].call_id, "c17");
  EXPECT_EQ(log[2].color, "");

  // Rebuilt from the list because the stamps vary. Plain joining is enough here, since no field
  // holds a character that the file would escape.
  std::string want;
  for (const auto& e : log)
    want += e.time + " [" + e.kind + "] [" +
            (e.call_id.empty() ? e.run : e.run + " / " + e.call_id) + "] " + e.text + "\n";
  EXPECT_EQ(read(dir_ / "log.txt"), want);
  EXPECT_NE(want.find("[status] [] no source\n"), std::string::npos);
  EXPECT_NE(want.find("[echo] [demo/called.d.js / c17] from the browser\n"), std::string::npos);
}

TEST_F(RunLogFile, LineBreaksAreEscapedInTheFileOnly) {
  {
    auto file = LogFile::open(dir_ / "log.txt");
    ASSERT_TRUE(file.ok());
    auto s = fresh(std::move(file).value());
    // The call id carries a break as well as the text, because log_file_line escapes its fields
    // one by one.
    s->caller.set(MacroCallOrigin{"c1\n00:00:00.000 [status] [x] forged", "m.js", 1});
    append_run_log(*s, "echo",
                   "one\ntwo\r\nthree\xE2\x80\xA8"
                   "four");
    auto log = s->run_log.get();
    EXPECT_EQ(log[0].text,
              "one\ntwo\r\nthree\xE2\x80\xA8"
              "four");
  }
  std::string text = read(dir_ / "log.txt");
  // The one real line feed is the terminator that log_file_line adds after the escaped fields.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("[echo] [m.js / c1\\n00:00:00.000 [status] [x] forged] "
                      "one\\ntwo\\r\\nthree\\u2028four\n"),
            std::string::npos)
      << text;
}

// Control characters of a run's name or a text (NUL, escape, bell, delete) reach the file as
// visible escapes; the list keeps them as they came, and a tab stays a tab.
TEST_F(RunLogFile, ControlCharactersAreEscapedInTheFileOnly) {
  // The length is given because a plain C string would end at the NUL: 4 + 1 + 4 bytes up to the
  // escape, then 1 + 3 + 5 make 18.
  const std::string name("evil\0name\x1b[2J.d.js", 18);
  // The literal is split after \x07 and \x7f because a hex escape takes in every hex digit that
  // follows, and c and d are hex digits.
  const std::string text(
      "a\0b\x07"
      "c\x7f"
      "d\te",
      9);
  {
    auto file = LogFile::open(dir_ / "log.txt");
    ASSERT_TRUE(file.ok());
    auto s = fresh(std::move(file).value());
    s->macro_name.set(name);
    append_run_log(*s, "echo", text);
    auto log = s->run_log.get();
    EXPECT_EQ(log[0].run, name);
    EXPECT_EQ(log[0].text, text);
  }
  std::string line = read(dir_ / "log.txt");
  EXPECT_EQ(line.find('\0'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // Just the escape byte is replaced. The "[2J" after it is printable and stays as it is.
  EXPECT_NE(line.find("[echo] [evil\\x00name\\x1b[2J.d.js] a\\x00b\\x07c\\x7fd\te\n"),
            std::string::npos)
      << line;
}

TEST_F(RunLogFile, AppendsToAnExistingFile) {
  std::ofstream(dir_ / "log.txt") << "older line\n";
  auto file = LogFile::open(dir_ / "log.txt");
  ASSERT_TRUE(file.ok());
  auto s = fresh(std::move(file).value());
  append_run_log(*s, "info", "new");
  std::string text = read(dir_ / "log.txt");
  EXPECT_EQ(text.rfind("older line\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "new\n");
}

TEST_F(RunLogFile, AFolderNamedLogTxtCostsOnlyTheFileLines) {
  fs::create_directory(dir_ / "log.txt");
  auto file = LogFile::open(dir_ / "log.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find("(os error "), std::string::npos) << file.error();
  // A failed open leaves no LogFile to pass on, so the state is built without one and the list
  // works as usual.
  auto s = fresh();
  for (int i = 0; i < 3; ++i) append_run_log(*s, "info", "x");
  auto log = s->run_log.get();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].seq, 3u);
}

TEST(RunLog, ConcurrentAppendsGetDistinctNumbers) {
  auto s = fresh();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) append_run_log(*s, "info", "x");
    });
  }
  for (auto& t : threads) t.join();
  auto log = s->run_log.get();
  // 8 threads times 500 appends stay below the limit of 5000, so no entry is dropped and the
  // numbers must be exactly 1 to 4000.
  ASSERT_EQ(log.size(), 4000u);
  std::set<uint64_t> seqs;
  for (const auto& e : log) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), 4000u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 4000u);
}

TEST(RunLog, AppendWhileHoldingSettingsAndEditor) {
  auto s = fresh();
  // Both guards live until the test ends. append_run_log has to work without these two locks, or a
  // thread that logs while holding them would wait for itself.
  auto settings = s->settings.lock();
  auto editor = s->editor.lock();
  append_run_log(*s, "info", "inside");
  EXPECT_EQ(s->run_log.get().size(), 1u);
}

TEST(LogTimeStamp, LocalTimeOfDay) {
  constexpr int64_t kNs = 1'000'000'000;
  constexpr int64_t kDay = 86400 * kNs;
  // A whole number of days since the epoch, so the time of day is zero at offset 0.
  const int64_t midnight = 20000 * kDay;  // a UTC midnight
  struct Case {
    int64_t ns;
    int64_t offset;
    const char* want;
  };
  // Sub-millisecond parts are cut and not rounded: 900'000 ns gives .000 and 999'999'999 ns gives
  // .999. For -1'000'000 ns the division leaves second 0 and a rest of -1'000'000, which becomes
  // second -1 and 999'000'000, and day second -1 wraps to 86399, so 23:59:59.999.
  const Case cases[] = {
      {midnight + 900'000, 0, "00:00:00.000"},
      {midnight - 1'000'000, 0, "23:59:59.999"},
      {midnight + (14 * 3600 + 3 * 60 + 7) * kNs + 250'000'000, 0, "14:03:07.250"},
      {midnight - 5 * 60 * kNs, 30 * 60, "00:25:00.000"},
      {midnight + 10 * 60 * kNs, -3600, "23:10:00.000"},
      {-1'000'000, 0, "23:59:59.999"},
      {midnight + 999'999'999, 0, "00:00:00.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(log_time_stamp_at(c.ns, c.offset), c.want);
  }
  std::string now = log_time_stamp();
  // The value depends on the clock and the zone, so only the shape HH:MM:SS.mmm is checked.
  ASSERT_EQ(now.size(), 12u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
  EXPECT_EQ(now[8], '.');
}

TEST(RunLog, CloneIsIndependent) {
  LogEntry e{7, "01:02:03.004", "echo", "t", "blue", "m.js", "c"};
  LogEntry copy = clone_log_entry(e);
  e.text = "changed";
  EXPECT_EQ(copy.text, "t");
  EXPECT_EQ(copy.seq, 7u);
  EXPECT_EQ(copy.call_id, "c");
}

// A line keeps at most 64 KiB of its text, cut before the character that would cross the limit
// and marked with the size it had; the list and log.txt get the same cut text.
TEST_F(RunLogFile, LongLinesAreCutOnACharacterBoundaryWithAMark) {
  auto file = LogFile::open(dir_ / "log.txt");
  ASSERT_TRUE(file.ok()) << file.error();
  auto s = fresh(std::move(file).value());
  const std::string a(kRunLogTextLimit, 'a');
  // The three-byte case has 65534 + 3 = 65537 bytes. Byte 65536 is a continuation byte, so the cut
  // steps back over 65535 to the lead byte at 65534 and drops the whole character. In the
  // four-byte case byte 65536 is the "z", so the character before it stays complete.
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"at the limit", a, a},
      {"one byte over", a + "b", a + "\xE2\x80\xA6[cut: 65537 bytes in all]"},
      {"a two-byte character across the limit", a.substr(1) + "\xC3\xA9",
       a.substr(1) + "\xE2\x80\xA6[cut: 65537 bytes in all]"},
      {"a three-byte character across the limit", a.substr(2) + "\xE2\x82\xAC",
       a.substr(2) + "\xE2\x80\xA6[cut: 65537 bytes in all]"},
      {"a four-byte character ending at the limit", a.substr(4) + "\xF0\x9F\x98\x80" + "z",
       a.substr(4) + "\xF0\x9F\x98\x80" + "\xE2\x80\xA6[cut: 65537 bytes in all]"},
      {"16 MiB", std::string(16u << 20, 'x'),
       std::string(kRunLogTextLimit, 'x') + "\xE2\x80\xA6[cut: 16777216 bytes in all]"},
  };
  for (const Case& c : cases) append_run_log(*s, "echo", c.text);
  auto log = s->run_log.get();
  ASSERT_EQ(log.size(), std::size(cases));
  const std::string text = read(dir_ / "log.txt");
  size_t line_start = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(log[i].text, cases[i].kept);
    size_t end = text.find('\n', line_start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + line_start, end - line_start);
    // The stamp in front varies, so the end of the line is compared. The empty brackets are the
    // unset run, and the mark's ellipsis passes unescaped because it is neither U+2028 nor U+2029.
    EXPECT_TRUE(line.ends_with("[echo] [] " + cases[i].kept));
    line_start = end + 1;
  }
}

// Twenty lines of 16 MiB once took the process from 259 to 653 MB: the run log holds their cut
// texts only.
TEST(RunLog, HugeLinesCostTheirCutSizeOnly) {
  auto s = fresh();
  const std::string huge(16u << 20, 'x');
  for (int i = 0; i < 20; ++i) append_run_log(*s, "echo", huge);
  size_t bytes = 0;
  for (const LogEntry& e : s->run_log.get()) bytes += e.text.size();
  // 64 bytes per line leave room for the mark, which takes 31 bytes for a size of eight digits.
  EXPECT_LE(bytes, 20 * (kRunLogTextLimit + 64));
}

}  // namespace
}  // namespace qel
