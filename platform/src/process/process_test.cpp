#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace qel::platform {
namespace {

SpawnRequest req(std::vector<std::string> argv) {
  SpawnRequest r;
  r.argv = std::move(argv);
  return r;
}

TEST(SplitCommandLine, FollowsTheQuotingRules) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"say\" it\"loud", {"say itloud"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {R"(\"quoted\")", {"\"quoted\""}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\\\\"b c")", {R"(a\\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("in ""side"" quotes")", {"in \"side\" quotes"}},
      {R"(C:\dir\file.txt)", {R"(C:\dir\file.txt)"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_command_line(c.text), c.words);
  }
}

TEST(RunCaptured, KeepsOutputAndExitCodes) {
  const auto p = make_processes();
  auto r = p->run_captured(req({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}), 100);
  ASSERT_TRUE(r.ok()) << r.error.call << " " << r.error.err;
  EXPECT_EQ(r.value->exit_code, 3);
  EXPECT_EQ(r.value->out, "out");
  EXPECT_EQ(r.value->err, "err");

  auto sig = p->run_captured(req({"/bin/sh", "-c", "kill -TERM $$"}), 100);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig.value->exit_code, 128 + 15);
}

TEST(RunCaptured, CountsPastTheLimitWithoutKeeping) {
  // Both streams at once, each larger than a pipe buffer: neither may block the other.
  auto r = make_processes()->run_captured(
      req({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}), 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->out.size(), 1000u);
  EXPECT_EQ(r.value->err.size(), 1000u);
  EXPECT_EQ(r.value->out_total, 300000u);
  EXPECT_EQ(r.value->err_total, 200000u);
}

TEST(Spawn, ReportsTheFailedCallAndErrno) {
  auto missing = make_processes()->run_captured(req({"/nonexistent/prog"}), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.err, ENOENT);
  auto bare = make_processes()->start_detached(req({"no-such-program-qel"}));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error.err, ENOENT);
  EXPECT_EQ(bare.error.call, "posix_spawnp");

  test::TempFolder dir("qel-proc");
  auto script = dir / "noshebang";
  std::ofstream(script) << "echo hi\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto noexec = make_processes()->run_captured(req({script.string()}), 10);
  ASSERT_FALSE(noexec.ok());
  EXPECT_EQ(noexec.error.err, ENOEXEC);
}

TEST(Snapshot, FindsThisProcessAndItsParent) {
  auto snap = make_processes()->snapshot();
  ASSERT_TRUE(snap);
  auto self = std::find_if(snap->begin(), snap->end(),
                           [](const ProcessEntry& e) { return e.pid == getpid(); });
  ASSERT_NE(self, snap->end());
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_EQ(self->exe_name, "platform_process_test");
  EXPECT_EQ(self->exe_path, *self_exe_path().value);
}

// A child that has ended but is not yet reaped keeps its command name and pid in /proc, but it
// runs nothing and its executable can no longer be read: it is no running program (a browser
// stand-in of another test that just ended was listed as a running browser with no path).
TEST(Snapshot, LeavesOutProcessesThatHaveEnded) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  siginfo_t info{};
  // Waits for the end without reaping, so the child stays in the table as a zombie.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto snap = make_processes()->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::count_if(snap->begin(), snap->end(),
                          [&](const ProcessEntry& e) { return e.pid == child; }),
            0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

TEST(Spawn, SetsEnvironmentReplacingAnyCase) {
  setenv("qel_test_var", "old", 1);
  auto r = make_processes()->run_captured(
      [] {
        auto r = req({"/bin/sh", "-c", "echo \"${qel_test_var-unset}:$QEL_TEST_VAR\""});
        r.set_env = {{"QEL_TEST_VAR", "new"}};
        return r;
      }(),
      100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->out, "unset:new\n");
}

}  // namespace
}  // namespace qel::platform
