/*
 * Drives the MCP tools by name and checks both the answer text and what the call left behind in
 * the macro folder, the editor, the run log or on the desktop. Tests that need the app share a
 * fixture that builds a new state and empties the macro folder each time; the size rule and the
 * guide are checked by direct calls. Within a test the steps often build on each other, because
 * the open macro, the log and the files carry over from one call to the next. Refusals are checked
 * together with what must stay untouched.
 */
#include "mcp/mcp_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "config/macro_folder.h"
#include "host/image.h"
#include "host/utf8.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class McpTools : public ::testing::Test {
 protected:
  // The folder is emptied before each test because its files outlive the fixture: a leftover macro
  // would break the exact listings and turn a first save into a "-2" name.
  void SetUp() override {
    test::TestDisplay::shared();
    state_ = make_app_state(default_settings(), std::nullopt);
    dir_ = macros_dir();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Without `args` the tool gets an empty object, which is also how the tests call a tool with its
  // arguments missing.
  ToolOutcome tool(const char* name, const Json& args = Json::object()) {
    return dispatch_mcp_tool(state_, name, args);
  }
  // Reads in binary so that comparisons see the exact bytes. A file that cannot be opened reads as
  // an empty string, so tests about absence ask fs::exists instead.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Shared handle to the state; a run may hold a reference of its own, which is why the desktop
  // test at the end waits for the count to drop to one.
  AppStateHandle state_;
  fs::path dir_;
};

// One long sequence: files and the open macro made by early steps are what later steps open,
// overwrite and delete, so moving a step changes the expected texts after it.
TEST_F(McpTools, MacroFileTools) {
  EXPECT_EQ(tool("list_macros").text,
            "No macros yet (desktop app). Create one with create_macro {Name, Script}.");

  // create_macro never overwrites: a/b -> a_b.js, a_b-2.js; x.d.js -> x.d-2.js.
  auto make = [&](const char* name, const char* script) {
    // macro_json is a string that itself contains JSON, so the object is turned into text first
    // and then placed in the arguments.
    return tool("create_macro",
                {{"macro_json", json_text(Json{{"Name", name}, {"Script", script}})}});
  };
  EXPECT_EQ(make("a/b", "one").text, "Saved a_b.js (3 chars) and opened it in the editor.");
  EXPECT_EQ(make("a/b", "two").text, "Saved a_b-2.js (3 chars) and opened it in the editor.");
  // The count in the answer is in bytes: two accented letters of two UTF-8 bytes each give 4.
  EXPECT_EQ(make("x.d.js", "\xC3\xA9\xC3\xA9").text,
            "Saved x.d.js (4 chars) and opened it in the editor.");
  EXPECT_EQ(make("x.d.js", "y").text, "Saved x.d-2.js (1 chars) and opened it in the editor.");
  EXPECT_EQ(read(dir_ / "a_b.js"), "one");
  EXPECT_EQ(read(dir_ / "a_b-2.js"), "two");
  // The order is by byte value, where '-' sorts before '.', so a_b-2.js comes ahead of a_b.js.
  EXPECT_EQ(tool("list_macros").text, "a_b-2.js\na_b.js\nx.d-2.js\nx.d.js");

  struct Failure {
    Json args;
    const char* tool;
    // Only the start of the answer is compared, since a parser or file system message may follow
    // it.
    std::string prefix;
  } failures[] = {
      {{{"macro_json", "{nope"}}, "create_macro", "macro_json is not valid JSON: "},
      {Json::object(), "set_macro", "macro_json is not valid JSON: "},
      {{{"macro_json", R"({"Script":5})"}}, "create_macro", "macro_json needs a \"Script\" string"},
      {{{"macro_json", R"({"Script":"s"})"}}, "create_macro", "create_macro needs a Name"},
      {{{"macro_json", R"({"Script":"s","Name":"c:up"})"}},
       "create_macro",
       "Macro name must be a folder-relative JavaScript macro name"},
      {{{"name", "   "}},
       "open_macro",
       "no macro named '' \xE2\x80\x94 list_macros shows what exists"},
      {{{"name", "missing"}}, "delete_macro", "delete failed: "},
  };
  // A missing macro_json is reported like malformed JSON, and a name of blanks is trimmed first,
  // so it shows up as '' in the message.
  for (const auto& f : failures) {
    auto r = tool(f.tool, f.args);
    EXPECT_FALSE(r.ok) << f.tool << ": " << r.text;
    EXPECT_EQ(r.text.rfind(f.prefix, 0), 0u) << r.text;
  }

  // open_macro with or without ".js"; get_macro strips the ending but keeps ".d".
  EXPECT_EQ(tool("open_macro", {{"name", " x.d "}}).text, "Opened x.d.js in the editor.");
  // The answer comes from the macro that open_macro has just put in the editor; the spaces around
  // the name were trimmed there.
  EXPECT_EQ(tool("get_macro").text, R"({"Name":"x.d","Script":"éé"})");
  // set_macro saves over the open macro whatever Name says.
  EXPECT_TRUE(tool("set_macro", {{"macro_json", R"({"Name":"other","Script":"new"})"}}).ok);
  EXPECT_EQ(read(dir_ / "x.d.js"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "other.js"));

  // Deleting the open macro leaves the editor alone; set_macro writes it back.
  EXPECT_EQ(tool("delete_macro", {{"name", "x.d"}}).text, "Deleted x.d.js.");
  EXPECT_FALSE(fs::exists(dir_ / "x.d.js"));
  // The editor keeps both text and name after the delete, and that name is what lets the next
  // set_macro recreate x.d.js without being given one.
  EXPECT_EQ(state_->editor.get().text, "new");
  EXPECT_TRUE(tool("set_macro", {{"macro_json", R"({"Script":"back"})"}}).ok);
  EXPECT_EQ(read(dir_ / "x.d.js"), "back");

  // Without an open macro and without a Name: Untitled.js.
  state_->editor.set(EditorState{});
  EXPECT_EQ(tool("set_macro", {{"macro_json", R"({"Script":"u"})"}}).text,
            "Saved Untitled.js (1 chars) and opened it in the editor.");

  // A link out of the macro folder is not followed.
  fs::path outside = test::TestDisplay::shared().home() / "outside.js";
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // any tool looks at it.
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, dir_ / "link.js");
  // The target exists, so the refusal comes from where the link leads and not from a missing file.
  EXPECT_FALSE(tool("open_macro", {{"name", "link"}}).ok);
  EXPECT_FALSE(tool("open_macro", {{"name", "../outside"}}).ok);

  // A folder named like a macro is none: refused, and the open macro keeps its text.
  fs::create_directories(dir_ / "dir.js");
  fs::create_directories(dir_ / "deep.d.js");
  std::ofstream(dir_ / "dir.js" / "inner.js") << "qel.log('inner')";
  // A copy taken before the refused calls; the loop compares text and name with it after each one.
  EditorState before = state_->editor.get();
  struct Folder {
    const char* tool;
    Json args;
    std::string text;
  } folders[] = {
      {"open_macro",
       {{"name", "dir"}},
       "no macro named 'dir' \xE2\x80\x94 list_macros shows what exists"},
      {"open_macro",
       {{"name", "dir.js/"}},
       "no macro named 'dir.js/' \xE2\x80\x94 list_macros shows what exists"},
      {"run_macro", {{"macro", "dir"}}, "no macro named 'dir'"},
      {"run_macro", {{"macro", "deep.d"}}, "no macro named 'deep.d'"},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(std::string(f.tool) + " " + f.args.dump());
    auto r = tool(f.tool, f.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, f.text);
    EXPECT_EQ(state_->editor.get().text, before.text);
    EXPECT_EQ(state_->editor.get().name, before.name);
  }
  // A refused run_macro must not leave this flag set, or later runs would be turned away as
  // "already running".
  EXPECT_FALSE(state_->running.load());
}

// A file is read as macro text only when it is UTF-8 as the standard defines it: an overlong form,
// a surrogate, a code point past U+10FFFF or a cut sequence opens and runs nothing, as in the app.
TEST_F(McpTools, MacroFilesThatAreNotUtf8AreNeitherOpenedNorRun) {
  // Gives the editor known text, so a rejected file that still reached it would show.
  EXPECT_TRUE(tool("set_macro", {{"macro_json", R"({"Name":"good","Script":"g"})"}}).ok);
  EditorState before = state_->editor.get();
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"overlong_slash", "qel.log('\xC0\xAF')"}, {"overlong_nul", "qel.log('\xE0\x80\x80')"},
      {"surrogate", "qel.log('\xED\xA0\x80')"},  {"past_max", "qel.log('\xF4\x90\x80\x80')"},
      {"cut_at_end", "qel.log('')\xE2\x82"},     {"stray_continuation", "qel.log('\x80')"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::ofstream(dir_ / (std::string(f.name) + ".js"), std::ios::binary) << f.bytes;
    auto opened = tool("open_macro", {{"name", f.name}});
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.text, "no macro named '" + std::string(f.name) +
                               "' \xE2\x80\x94 list_macros shows what exists");
    EXPECT_EQ(state_->editor.get().text, before.text);
    // The same files are refused for running, with the shorter message that has no hint about
    // list_macros.
    auto ran = tool("run_macro", {{"macro", f.name}});
    EXPECT_FALSE(ran.ok);
    EXPECT_EQ(ran.text, "no macro named '" + std::string(f.name) + "'");
  }
  EXPECT_FALSE(state_->running.load());
  // The largest code point and a four-byte form still open.
  std::ofstream(dir_ / "wide.js", std::ios::binary)
      << "qel.log('\xF4\x8F\xBF\xBF \xF0\x9F\x98\x80')";
  // Counterpart to past_max above: together they pin the upper limit from both sides, so a check
  // that is too strict fails too.
  EXPECT_TRUE(tool("open_macro", {{"name", "wide"}}).ok);
}

// A name with a line break is refused, not trimmed into another macro's name; a dangling link
// that leads out of the folder is written through by no tool.
TEST_F(McpTools, MacroToolsRefuseControlCharactersAndLinksOut) {
  // The file a trimmed name would hit: delete_macro would remove it and set_macro would replace
  // "keep" with "x".
  std::ofstream(dir_ / "inside.js") << "keep";
  const fs::path outside = test::TestDisplay::shared().home() / "dangling-target.js";
  // The target has to be absent for the link to dangle, and a file left by an earlier run would
  // spoil the last check.
  fs::remove(outside);
  fs::create_symlink(outside, dir_ / "dl.js");
  struct Case {
    const char* tool;
    Json args;
    std::string text;
  } cases[] = {
      {"delete_macro",
       {{"name", "inside\n"}},
       "delete failed: macro name refused: it holds a control character"},
      {"delete_macro",
       {{"name", "\tinside"}},
       "delete failed: macro name refused: it holds a control character"},
      {"open_macro", {{"name", "inside\r\n"}}, "macro name refused: it holds a control character"},
      {"create_macro",
       {{"macro_json", json_text(Json{{"Name", "inside\n"}, {"Script", "x"}})}},
       "macro name refused: it holds a control character"},
      {"set_macro",
       {{"macro_json", json_text(Json{{"Name", "inside\n"}, {"Script", "x"}})}},
       "macro name refused: it holds a control character"},
      {"set_macro",
       {{"macro_json", json_text(Json{{"Name", "dl"}, {"Script", "x"}})}},
       "macro name refused: dl.js leads outside the macro folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // set_macro saves over an open macro whatever Name says, so the editor is cleared to make the
    // Name in the case count.
    state_->editor.set(EditorState{});
    auto r = tool(c.tool, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(read(dir_ / "inside.js"), "keep");
  // Opening a dangling link for writing would create its target, so the target's absence shows
  // that nothing was written through it.
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(McpTools, RunStatusAndTailBySequence) {
  // Before any run.
  auto st = tool("run_status", {{"lines", 0}});
  // A line count of 0 is raised to 1, while the negative count below falls back to 20.
  EXPECT_EQ(st.text.rfind("Run not running \xE2\x80\x94 macro: \"\" (desktop app, runtime 0.0s)\n"
                          "--- last 1 log lines ---\n",
                          0),
            0u)
      << st.text;
  EXPECT_NE(tool("run_status", {{"lines", -3}}).text.find("--- last 20 log lines ---"),
            std::string::npos);

  // A full log before the run: the run's own lines are still found.
  for (int i = 0; i < 6000; ++i) append_run_log(*state_, "info", "old " + std::to_string(i));
  // The boundary of the run: lines with a higher sequence number belong to it. A position in the
  // log would not do once old lines are dropped from a full log.
  uint64_t start = state_->run_log.get().back().seq;
  append_run_log(*state_, "status", "m started");
  append_run_log(*state_, "info", "\xC3\xA9tape");
  // The first member is the failure flag. No run is started here; changing last_result alone
  // switches the heading between failed, completed and, when it is empty, still in progress.
  state_->last_result.set(LastResult{true, "Error: boom"});
  EXPECT_EQ(wait_for_run_result(*state_, start, 4000),
            "Run FAILED: Error: boom\n--- log ---\n[status] m started\n[info] \xC3\xA9tape");
  state_->last_result.set(LastResult{false, ""});
  EXPECT_EQ(wait_for_run_result(*state_, start, 4000).rfind("Run completed OK.\n", 0), 0u);
  state_->last_result.set(std::nullopt);
  EXPECT_EQ(wait_for_run_result(*state_, start, 4000).rfind("Run still in progress", 0), 0u);

  // Truncation keeps the last bytes and whole characters.
  std::string line(3000, 'x');
  append_run_log(*state_, "info", line);
  std::string tail = wait_for_run_result(*state_, start, 1000);
  // 12 is the length of "--- log ---" plus its line break, so `log` starts right at the truncation
  // mark.
  auto log = tail.substr(tail.find("--- log ---\n") + 12);
  EXPECT_EQ(log.rfind("\xE2\x80\xA6(truncated)\n", 0), 0u);
  // The mark comes on top of the limit. The kept part is exactly 1000 bytes because it falls
  // within the run of 'x', where no character is longer than one byte.
  EXPECT_EQ(log.size(), strlen("\xE2\x80\xA6(truncated)\n") + 1000);
}

// Fifty agents asking for the last 100 lines of 64 KiB each once peaked at 3.3 GiB: an answer
// joins at most kRunStatusLogLimit bytes of log lines, the last ones, and says where it cut.
TEST_F(McpTools, RunStatusJoinsABoundedTailOfLongLines) {
  for (int i = 0; i < 100; ++i)
    append_run_log(*state_, "echo", std::to_string(i % 10) + std::string(70000, 'y'));
  // Eight bytes longer than the limit, so the 40000 bytes kept begin inside this line and none of
  // the 'y' lines is left in the answer.
  append_run_log(*state_, "echo", std::string(kRunStatusLogLimit, 'z') + " the end");
  const std::string heading = "--- last 100 log lines ---\n";
  std::vector<std::thread> callers;
  std::vector<std::string> answers(50);
  for (size_t i = 0; i < answers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that already has its full size, so no lock is needed.
    callers.emplace_back([&, i] { answers[i] = tool("run_status", {{"lines", 100}}).text; });
  }
  // Every answer is complete only after the joins, so the checks start here on the test's own
  // thread.
  for (auto& c : callers) c.join();
  for (const std::string& st : answers) {
    size_t at = st.find(heading);
    ASSERT_NE(at, std::string::npos);
    std::string log = st.substr(at + heading.size());
    const std::string mark = "\xE2\x80\xA6(truncated)\n";
    ASSERT_EQ(log.rfind(mark, 0), 0u);
    // At most, not exactly: the cut may drop a few more bytes to keep whole characters.
    EXPECT_LE(log.size(), mark.size() + kRunStatusLogLimit);
    EXPECT_TRUE(log.ends_with(std::string(100, 'z') + " the end"));
    EXPECT_TRUE(is_valid_utf8(log));
  }
}

TEST_F(McpTools, RunMacroRefusalsAndNames) {
  // Sets the flag by hand to stand for a run in progress; it has to be cleared again before the
  // other refusals can be reached.
  state_->running.store(true);
  EXPECT_EQ(
      tool("run_macro", {{"script", "1"}}).text,
      "a macro is already running \xE2\x80\x94 run_status shows it; wait or stop it in the app");
  state_->running.store(false);
  EXPECT_EQ(tool("run_macro", {{"macro", "demo"}}).text, "no macro named 'demo'");
  // A script that is not a string counts as not given, and with no macro open there is nothing to
  // fall back on.
  EXPECT_EQ(tool("run_macro", {{"script", 5}}).text,
            "nothing to run: pass {script} or {macro}, or open a macro first");
  // A plain .js macro without a directive is a browser macro: no side panel here.
  std::ofstream(dir_ / "plain.js") << "qel.log('x')";
  EXPECT_EQ(
      tool("run_macro", {{"macro", "plain"}}).text.rfind("this script runs in the browser", 0), 0u);
  EXPECT_EQ(macro_file_name("a.D.JS"), "a.D.JS.js");
  EXPECT_EQ(macro_file_name("a.js"), "a.js");
}

// Height follows the width: 2560x1080 gives 1080 * 1600 / 2560 = 675. A picture 1600 wide or less
// keeps its size, however tall, and 5000x1 would come to 0.32, so the height is held at 1.
TEST(McpScreenshot, SizeRule) {
  struct Case {
    uint32_t w, h, ew, eh;
  } cases[] = {{3840, 2160, 1600, 900},
               {1600, 1200, 1600, 1200},
               {2560, 1080, 1600, 675},
               {1920, 1080, 1600, 900},
               {5000, 1, 1600, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(screenshot_size(c.w, c.h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
}

TEST(McpGuide, OneStableParagraph) {
  const std::string& g = authoring_guide();
  // The guide has to stay a single line, and the checks below fix the order of its sections as
  // well as their presence.
  EXPECT_EQ(g.find('\n'), std::string::npos);
  EXPECT_GT(g.size(), 3500u);
  for (const char* part :
       {"DESKTOP TIER ONLY", "CROSS-RUNTIME CALLS", "TIMING", "scope: 'desktop'"}) {
    EXPECT_NE(g.find(part), std::string::npos) << part;
  }
  EXPECT_LT(g.find("DESKTOP TIER ONLY"), g.find("CROSS-RUNTIME CALLS"));
  EXPECT_LT(g.find("CROSS-RUNTIME CALLS"), g.find("TIMING"));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST_F(McpTools, RunMacroRunsInlineScriptsToTheirEnd) {
  auto ok =
      tool("run_macro", {{"script", "qel.log('hello from mcp'); qel.log('second', 'blue');"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text.rfind("Run completed OK.\n--- log ---\n", 0), 0u) << ok.text;
  EXPECT_NE(ok.text.find("[echo] hello from mcp\n[echo] second"), std::string::npos) << ok.text;

  auto failed = tool("run_macro", {{"script", "qel.log('before'); throw new Error('boom');"}});
  // `ok` tells whether the tool did its work; a script that throws still gives a successful
  // outcome, with the failure in the text.
  ASSERT_TRUE(failed.ok) << failed.text;
  EXPECT_EQ(failed.text.rfind("Run FAILED: ", 0), 0u) << failed.text;
  EXPECT_NE(failed.text.find("boom"), std::string::npos);
  EXPECT_EQ(failed.text.find("hello from mcp"), std::string::npos);  // only this run's lines

  // A run the bridge cancels reports the engine's stop message.
  std::thread cancel([&] {
    // run_macro blocks the test's thread until the run ends, so the stop must come from another
    // one, and it waits for the flag so that the request meets a run that has started.
    test::wait_until([&] { return state_->running.load(); });
    request_stop(*state_, "MCP cancel");
  });
  auto stopped = tool("run_macro", {{"script", "while (true) qel.sleep(20);"}, {"log_limit", 50}});
  // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the process.
  cancel.join();
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.text.rfind("Run FAILED: ", 0), 0u) << stopped.text;

  auto st = tool("run_status", {{"lines", 2}});
  // The name of the last run stays in the status after it has ended; inline scripts run as
  // "mcp-inline".
  EXPECT_EQ(st.text.rfind("Run not running \xE2\x80\x94 macro: \"mcp-inline\"", 0), 0u) << st.text;
}

TEST_F(McpTools, ScreenshotIsAtMost1600PixelsWide) {
  auto shot = tool("screenshot");
  ASSERT_TRUE(shot.ok) << shot.text;
  // The text depends on the shared test display being wider than 1600 pixels and of 16:9 shape.
  EXPECT_EQ(shot.text, "Desktop screenshot 1600x900 (scaled from the full display).");
  ASSERT_TRUE(shot.image);
  auto bytes = base64_decode(*shot.image);
  ASSERT_TRUE(bytes.ok());
  auto info = read_png_info(bytes->data(), bytes->size());
  // Takes the size from the PNG itself, so a picture that disagrees with the answer text is
  // caught.
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->width, 1600u);
  EXPECT_EQ(info->height, 900u);
  EXPECT_TRUE(fs::exists(files_dir() / "mcp_shot.png"));
}

}  // namespace
}  // namespace qel

#include "tests/support/probe_window.h"

namespace qel {
namespace {

TEST_F(McpTools, RunMacroClicksAndTypesIntoTheDesktop) {
  // The window covers x 400 to 599 and y 300 to 399, so the click at 450, 340 lands inside it.
  test::ProbeWindow probe({.x = 400, .y = 300, .width = 200, .height = 100});
  auto r =
      tool("run_macro",
           {{"script", "qel.desktop.mouse.click(450, 340); qel.desktop.keyboard.type('mcp ok');"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text.rfind("Run completed OK.\n", 0), 0u) << r.text;
  // The window's events can arrive after the tool has answered, so the check is repeated until it
  // holds. It starts from nothing on each call and needs the exact text, so a lost, extra or
  // swapped key fails it.
  EXPECT_TRUE(probe.wait_for([](const std::vector<test::ProbeEvent>& ev) {
    std::string typed;
    bool clicked = false;
    for (const auto& e : ev) {
      clicked |= e.kind == test::ProbeEvent::kButtonPress && e.root_x == 450 && e.root_y == 340;
      if (e.kind == test::ProbeEvent::kKeyPress) typed += e.text;
    }
    return clicked && typed == "mcp ok";
  })) << probe.typed_text();
  // Gives whatever still holds the state up to ten seconds to release it, so that the fixture's
  // handle is the last one when the test ends.
  test::wait_until([&] { return state_.use_count() == 1; }, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qel
