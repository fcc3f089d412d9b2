/*
 * Drives run_process through zfile_dispatch with real programs and compares the JSON answer or the
 * error text; lossy_utf8 is called directly. The machine must have sh, printf, yes and head.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/modules.h"
#include "host/settings.h"
#include "files/zfile_internal.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

HostResult run(const Json& params) { return zfile_dispatch("run_process", params); }

// printf repeats its format for each further argument, so every argument shows up in its own
// brackets, the empty one as []. Single quotes do not group, and backslashes not followed by a
// double quote stay as they are.
TEST(RunProcess, WaitsAndAnswersOutput) {
  // Arguments with blanks, quotes and backslashes arrive as the quoting rules split them.
  auto r = run({{"fileName", "/usr/bin/printf"},
                {"arguments", R"("[%s]" "two words" say\"hi\" a\\b "" 'single')"},
                {"waitForExit", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"exitCode", 0},
                      {"outputTruncated", false},
                      {"stderr", ""},
                      {"stdout", R"([two words][say"hi"][a\\b][]['single'])"}}));

  // A name without a slash is looked up on the PATH. The double quotes keep the whole script as
  // the one argument after -c.
  auto code = run(
      {{"fileName", "sh"}, {"arguments", "-c \"echo oops >&2; exit 7\""}, {"waitForExit", true}});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ((*code)["exitCode"], 7);
  EXPECT_EQ((*code)["stderr"], "oops\n");
}

// A number as "arguments" counts as no arguments rather than as an error.
TEST(RunProcess, NoArgumentsWhenEmptyOrNotText) {
  for (const Json& args : {Json(""), Json(5), Json()}) {
    SCOPED_TRACE(args.dump());
    Json params = {{"fileName", "sh"}, {"waitForExit", true}};
    // The null case stands for leaving the member out altogether.
    if (!args.is_null()) params["arguments"] = args;
    // Without arguments sh reads its commands from standard input, which is empty.
    auto r = run(params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["exitCode"], 0);
    EXPECT_EQ((*r)["stdout"], "");
  }
}

TEST(RunProcess, TruncatesLongOutputAndDecodesLossily) {
  auto r = run({{"fileName", "sh"},
                {"arguments", "-c \"yes 123456789 | head -c 500000\""},
                {"waitForExit", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["outputTruncated"], true);
  // A line has 10 bytes, so 40960 lines fill the limit of 409600 exactly, while the child writes
  // 500000.
  std::string expected;
  while (expected.size() < 409600) expected += "123456789\n";
  expected.resize(409600);
  const std::string& out = (*r)["stdout"].get_ref<const std::string&>();
  EXPECT_EQ(out.size(), 409600u);
  // Compared as a bool so that a failure does not print both long strings.
  EXPECT_TRUE(out == expected);

  auto bad =
      run({{"fileName", "printf"}, {"arguments", R"(a\377b\342\202)"}, {"waitForExit", true}});
  ASSERT_TRUE(bad.ok());
  // printf turns the octal escapes into bytes. FF can start no character and gives one mark; E2 82
  // is the start of a three-byte character and gives one mark for both bytes.
  EXPECT_EQ((*bad)["stdout"], "a\uFFFDb\uFFFD");
}

TEST(RunProcess, SignalledChildAnswers128PlusSignal) {
  // $$ is the shell's own process id, so the started child itself dies of signal 9 and the answer
  // is 137.
  auto r = run({{"fileName", "sh"}, {"arguments", "-c \"kill -KILL $$\""}, {"waitForExit", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["exitCode"], 128 + 9);
}

TEST(RunProcess, WithoutWaitingAnswersAtOnce) {
  test::TempFolder dir("qel-run");
  auto marker = dir / "marker";
  // Only a JSON true waits: the text "true", the number 1 and a missing member all start the
  // program detached.
  for (const Json& wait : {Json(false), Json("true"), Json(1), Json()}) {
    SCOPED_TRACE(wait.dump());
    // Without this, the marker of the previous round would pass for this one.
    fs::remove(marker);
    // The word after the -c script becomes $0, so the child writes "started".
    Json params = {{"fileName", "/bin/sh"},
                   {"arguments", "-c \"echo $0 > '" + marker.string() + "'\" started"}};
    if (!wait.is_null()) params["waitForExit"] = wait;
    auto r = run(params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json_text(*r), R"({"exitCode":null})");
    // The answer can come before the child has run, and the file exists before its line is
    // written, so the content is polled.
    EXPECT_TRUE(test::wait_until([&] {
      std::ifstream in(marker);
      std::string line;
      return std::getline(in, line) && line == "started";
    }));
  }
}

TEST(RunProcess, StartFailuresCarryTheSystemTextAndTheScriptHint) {
  test::TempFolder dir("qel-run-fail");
  auto script = [&](const std::string& name, fs::perms perms) {
    auto path = dir / name;
    // The temporary stream closes at the end of the statement; a file still open for writing could
    // not be executed.
    std::ofstream(path) << "echo no interpreter line\n";
    fs::permissions(path, perms);
    return path.string();
  };
  const std::string hint =
      " \u2014 this file is a script, not an executable program, and ZRun/ZRunAndWait launches the "
      "Target directly without file-association lookup. Put the interpreter in Target and the "
      "script in the parameters: ";
  // The upper-case extension shows that the interpreter is chosen without regard to case.
  std::string ps1 = script("tool.PS1", fs::perms::owner_all);
  // A leading dot starts no extension, so the hint keeps the general <interpreter>.
  std::string dotonly = script(".ps1", fs::perms::owner_all);
  // Without an execute bit the start fails with EACCES, which brings the hint only for a regular
  // file. The folder among the cases gets the same error without it.
  std::string py = script("job.py", fs::perms::owner_read | fs::perms::owner_write);
  std::string js = script("x.js", fs::perms::owner_all);
  struct Case {
    std::string file;
    std::string text;
  } cases[] = {
      {ps1, "run_failed: " + ps1 + ": Exec format error (os error 8)" + hint +
                "pwsh | -ExecutionPolicy Bypass -File \"" + ps1 + "\" <arguments>"},
      {dotonly, "run_failed: " + dotonly + ": Exec format error (os error 8)" + hint +
                    "<interpreter> | \"" + dotonly + "\" <arguments>"},
      {py, "run_failed: " + py + ": Permission denied (os error 13)" + hint + "python3 | \"" + py +
               "\" <arguments>"},
      {js, "run_failed: " + js + ": Exec format error (os error 8)" + hint + "node | \"" + js +
               "\" <arguments>"},
      {"/no/such/program", "run_failed: /no/such/program: No such file or directory (os error 2)"},
      {"no-such-program-qel",
       "run_failed: no-such-program-qel: No such file or directory (os error 2)"},
      {dir.path().string(),
       "run_failed: " + dir.path().string() + ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // Both ways of starting must report the same text.
    for (bool wait : {true, false}) {
      SCOPED_TRACE(c.file + (wait ? " waiting" : " not waiting"));
      auto r = run({{"fileName", c.file}, {"waitForExit", wait}});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

// A cut-off but valid start counts as one mark, as F0 9F 98 shows. ED allows no A0 after it (that
// would be a surrogate), so ED A0 80 gives three marks. The "(" after C3 is kept, not swallowed.
TEST(LossyUtf8, ReplacesEachMaximalInvalidPrefix) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"a\xC3(", "a\uFFFD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace qel
