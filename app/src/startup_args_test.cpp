/*
 * Checks the start-up scans against tables of inputs and wanted answers. The environment texts are
 * passed in as optional strings, so no test has to set a variable. All cases of a table share the
 * same assertion lines, so each loop adds the case's input to the failure output, by a message or
 * a SCOPED_TRACE.
 */
#include "startup_args.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(StartupArgs, NativeHostSelection) {
  // Letter case and blanks count: "manifest.JSON" and "--native-host " with its trailing blank
  // select nothing. "--parent-window" matches as a prefix, so it works with its value attached or
  // as the next word.
  struct Case {
    std::vector<std::string> args;
    bool native;
  } cases[] = {
      {{}, false},
      {{"--native-host"}, true},
      {{"--run", "macro.d.js", "--native-host"}, true},
      {{"/home/u/.config/chromium/NativeMessagingHosts/com.qelvane.json"}, true},
      {{"--parent-window=0"}, true},
      {{"--parent-window", "1234"}, true},
      {{"chrome-extension://abcdefghijklmnop/"}, true},
      {{"CHROME-EXTENSION://abcdefghijklmnop/"}, false},
      {{"--native-host "}, false},
      {{"--Native-Host"}, false},
      {{"manifest.JSON"}, false},
      {{"--selftest", "--targets"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets show where each word ends, which makes a trailing blank visible in a failure.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(wants_native_host(c.args), c.native) << joined;
  }
}

TEST(StartupArgs, WindowPositionFromTheEnvironment) {
  // Bad pieces are skipped, not fatal: "1,,2" still finds two numbers, while "0x10,5" is left with
  // only the 5 and "100,200px" with only the 100. Blanks around a piece are trimmed, and "1e2"
  // reads as 100.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::pair<float, float>> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"100,200", std::make_pair(100.0f, 200.0f)},
      {" 100 , 200 ", std::make_pair(100.0f, 200.0f)},
      {"\t-5.5,\n1e2", std::make_pair(-5.5f, 100.0f)},
      {"x,100,200", std::make_pair(100.0f, 200.0f)},
      {"1,2,3", std::make_pair(1.0f, 2.0f)},
      {"1,,2", std::make_pair(1.0f, 2.0f)},
      {"100", std::nullopt},
      {"100,abc", std::nullopt},
      {"100,200px", std::nullopt},
      {"minimized", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"0x10,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto got = parse_window_position(c.value);
    // ASSERT, because the lines below read c.want, which must hold a value whenever got does. A
    // mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Exact comparison works, as the wanted values, -5.5 included, have exact float forms.
      EXPECT_EQ(got->x, c.want->first);
      EXPECT_EQ(got->y, c.want->second);
    }
  }
}

TEST(StartupArgs, MinimizedStartWord) {
  // Only letter case and outer blanks are forgiven; the spelling with an s and the shortened word
  // are not.
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"minimized", true}, {" Minimized ", true}, {"MINIMIZED\n", true}, {"minimised", false},
      {"min", false},      {"100,200", false},    {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(wants_minimized_start(c.value), c.want);
  }
}

TEST(StartupArgs, RunFileAndItsMacroName) {
  // The program name stands first in these lists, unlike those for read_command_line; the scan
  // looks for "--run" at any index, so both forms work.
  EXPECT_EQ(run_file_arg({"qelvane", "--run", "a.d.js", "--run", "b.d.js"}), "a.d.js");
  EXPECT_EQ(run_file_arg({"qelvane", "--run"}), std::nullopt);
  EXPECT_EQ(run_file_arg({"qelvane", "--Run", "a.d.js"}), std::nullopt);
  EXPECT_TRUE(has_flag({"/usr/bin/qelvane", "--targets"}, "--targets"));
  EXPECT_FALSE(has_flag({"--targets=1"}, "--targets"));
  // "dir/" loses its separator and keeps its name, while a root, "." and a path ending in ".."
  // fall back to "cli".
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"game.d.js", "game.d.js"},
      {"/tmp/x/game.d.js", "game.d.js"},
      {"dir/", "dir"},
      {"a/..", "cli"},
      {"/", "cli"},
      {".", "cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run_macro_name(c.path), c.name);
  }
}

TEST(StartupArgs, CommandLineOfADesktopStart) {
  using Ask = CommandLine::Ask;
  // The order of precedence is help, version, refusal, start. The refusal text stays empty unless
  // the line is refused, even when a bad word came before "--help". Where two words are bad, as in
  // "--Targets" and "-x", the first is named.
  struct Case {
    std::vector<std::string> args;
    Ask ask;
    const char* refusal;
  } cases[] = {
      {{}, Ask::kStart, ""},
      {{"--run", "a.d.js", "--selftest", "--targets"}, Ask::kStart, ""},
      {{"--run"}, Ask::kStart, ""},            // a --run at the end is ignored
      {{"--run", "--help"}, Ask::kStart, ""},  // the word after --run is its file
      {{"--run", "a.d.js", "--run", "b.d.js"}, Ask::kStart, ""},  // only the first counts
      {{"--help"}, Ask::kHelp, ""},
      {{"-h", "--version"}, Ask::kHelp, ""},
      {{"--frobnicate", "--help"}, Ask::kHelp, ""},
      {{"--version"}, Ask::kVersion, ""},
      {{"--frobnicate", "--version"}, Ask::kVersion, ""},
      {{"--frobnicate"}, Ask::kRefused, "unknown option '--frobnicate'"},
      {{"--selftest", "--Targets", "-x"}, Ask::kRefused, "unknown option '--Targets'"},
      {{"--help=1"}, Ask::kRefused, "unknown option '--help=1'"},
      {{"--run=a.d.js"},
       Ask::kRefused,
       "unknown option '--run=a.d.js' (the macro file follows --run after a blank: --run FILE)"},
      {{"a.d.js"},
       Ask::kRefused,
       "unexpected argument 'a.d.js' (a macro to play is given as --run FILE)"},
      {{""}, Ask::kRefused, "unexpected argument '' (a macro to play is given as --run FILE)"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Whole messages are compared below, so rewording one in read_command_line means changing this
    // table.
    CommandLine line = read_command_line(c.args);
    EXPECT_EQ(line.ask, c.ask);
    EXPECT_EQ(line.refusal, c.refusal);
  }
  // The help names every switch the program has.
  for (const char* s :
       {"--run FILE", "--selftest", "--targets", "--native-host", "--help", "--version"}) {
    // Proves only that the spelling occurs somewhere in the text; a new switch has to be added to
    // this list by hand.
    EXPECT_NE(usage_text().find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace qel
