// Macro runs end to end: each test starts a small macro through start_macro_run and judges the run
// by its run-log lines, last_result and run_result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <regex>
#include <thread>

#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "engine/run.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

// Owned copies of the three log fields the tests judge, so an assertion keeps working on one
// snapshot while a run may still be adding lines to the log.
struct Line {
  std::string kind, text, color;
};

// GoogleTest builds a new fixture for each test, so each starts with its own state and an empty
// log. A start returns while the macro is still running, and running_flag tells when it has ended.
// Tests therefore start a run, wait for a log line if they need to step in midway, call wait_idle,
// and read the outcome after that.
class MacroRunTest : public ::testing::Test {
 protected:
  MacroRunTest() {
    // Runs without a display here: nothing may reach the caller's X server.
    unsetenv("DISPLAY");
    Settings s = default_settings();
    // With the corner failsafe off, the pointer's position has no part in how these runs end.
    s.failsafeCorner = "off";
    state = make_app_state(s, std::nullopt);
  }
  ~MacroRunTest() override {
    // A test that left early through a failed ASSERT may still have a macro running, perhaps an
    // endless one. Stopping it and waiting keeps the run from going on beside the next test. After
    // a finished run the request finds nothing to stop and the wait returns at once.
    request_stop(*state, "test over");
    wait_idle();
  }

  // Polls running_flag and answers false if the run is still going after 30 seconds. Outcomes are
  // read after this has returned true, since last_result and run_result may belong to the run
  // before until then.
  bool wait_idle() {
    return test::wait_until([&] { return !state->running_flag.load(); }, std::chrono::seconds(30));
  }
  // Runs a macro to its end and answers its last_result.
  LastResult run(const std::string& source, const std::string& name = "t.d.js") {
    // EXPECT is used because ASSERT needs a function that returns void. After a refused start or a
    // timeout the helper therefore goes on and answers whatever last_result holds, with the
    // failure already recorded.
    EXPECT_TRUE(start_macro_run_plain(state, name, source));
    EXPECT_TRUE(wait_idle());
    return state->last_result.get().value_or(LastResult{true, "no result"});
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const LogEntry& e : state->run_log.get()) out.push_back({e.kind, e.text, e.color});
    return out;
  }
  // Keeps the order of the log. In these tests "echo" covers the macro's own qel.log lines and the
  // "exit: " line, "info" the loading and Executing lines, "status" the start and a completed end,
  // and "error" a failed end.
  std::vector<std::string> texts(const std::string& kind) const {
    std::vector<std::string> out;
    for (const Line& l : lines()) {
      if (l.kind == kind) out.push_back(l.text);
    }
    return out;
  }
  bool has_line_starting(const std::string& prefix) const {
    for (const Line& l : lines()) {
      // rfind with position 0 compares at the start of the text alone, so a prefix that occurs
      // further on in a line does not count.
      if (l.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  AppStateHandle state;
};

TEST_F(MacroRunTest, NormalEndLogsStartLoadedAndGreenCompletedLines) {
  LastResult r = run("qel.log('hi', 'blue'); qel.log(5);");
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.error, "");
  const auto l = lines();
  // Start, loaded, two echoes and the end make five. This is an ASSERT because the checks below
  // index into the vector.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].kind, "status");
  EXPECT_EQ(l[0].text, "t.d.js started");
  EXPECT_EQ(l[1].kind, "info");
  // The load time and the engine version differ between machines, so the pattern fixes their shape
  // and not their values. The optional part appears where the JavaScriptCore in use cannot
  // interrupt a script.
  EXPECT_TRUE(std::regex_match(
      l[1].text,
      std::regex(
          R"(qel API loaded \(\d+ ms, JavaScriptCore \d+\.\d+\.\d+(, no stop watchdog)?\))")))
      << l[1].text;
  EXPECT_EQ(l[2].kind, "echo");
  EXPECT_EQ(l[2].text, "hi");
  EXPECT_EQ(l[2].color, "blue");
  // A number passed to qel.log arrives as its text.
  EXPECT_EQ(l[3].text, "5");
  EXPECT_EQ(l[4].kind, "status");
  EXPECT_EQ(l[4].color, "green");
  EXPECT_TRUE(
      std::regex_match(l[4].text, std::regex(R"(t\.d\.js completed \(Runtime \d+\.\d\ds\))")))
      << l[4].text;
  EXPECT_FALSE(state->running_flag.load());
}

// With nearly every descriptor taken the engine's libraries end the process (GLib aborts when it
// cannot make its wake-up pipe): such a run fails before it begins, with a red line, and the next
// run after descriptors came free works.
TEST_F(MacroRunTest, RunWithoutDescriptorsToSpareFailsAtOnceAndTheNextOneWorks) {
  // Take descriptors until only a few are left below the current limit.
  std::vector<int> taken;
  // dup fails once the process has reached its descriptor limit, which ends the loop. Each
  // descriptor is remembered so that it can be given back.
  while (true) {
    int fd = ::dup(2);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  ASSERT_FALSE(taken.empty());
  // Eight free descriptors are well below the 64 a run asks for, so the start check has to refuse.
  for (int i = 0; i < 8 && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  LastResult r = run("qel.log('never');");
  // The descriptors go back before the second run, which would otherwise be refused in the same
  // way.
  for (int fd : taken) ::close(fd);
  EXPECT_TRUE(r.failed);
  // About eight are free (threads of earlier tests may hold or give back one or two meanwhile).
  EXPECT_EQ(r.error.rfind("cannot start: only ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find(" file descriptors are free and a run needs 64"), std::string::npos)
      << r.error;
  bool red = false;
  // The failure must also reach the log, in the same red form as a macro that failed while
  // running.
  for (const Line& l : lines())
    red |= l.kind == "error" && l.color == "red" &&
           l.text.starts_with("t.d.js failed: cannot start: ");
  EXPECT_TRUE(red);
  EXPECT_TRUE(texts("echo").empty()) << "the macro did not run";

  LastResult next = run("qel.log('after');");
  EXPECT_FALSE(next.failed) << next.error;
}

// Each case gives a source, whether the run fails, a pattern for its outcome text and the exit
// line it should log. A caught qel.exit counts only if the script still ends by an exception: the
// case with 'x' runs on to a normal end and leaves no text, while the one with 'kept' goes on to
// throw 'later' and still completes with "kept".
TEST_F(MacroRunTest, OutcomesOfExitErrorsAndSyntax) {
  struct Case {
    const char* source;
    bool failed;
    const char* text_pattern;  // the outcome text
    const char* echo;          // the "exit: " line, or nullptr
  } cases[] = {
      {"qel.exit('done')", false, "done", "exit: done"},
      {"qel.exit()", false, "", nullptr},
      {"try { qel.exit('x'); } catch (e) {} qel.log('after');", false, "", nullptr},
      {"try { qel.exit('kept'); } catch (e) {} throw new Error('later');", false, "kept",
       "exit: kept"},
      {"throw new Error('boom')", true, R"(boom \(line 1\))", nullptr},
      {"null.x", true, R"(TypeError: .* \(line 1\))", nullptr},
      {"let = ;", true, R"(SyntaxError: .* \(line 1\))", nullptr},
      {"throw 'plain'", true, "plain", nullptr},
      {"qel.result()", true,
       R"(Macro data must contain only JSON values \(no functions, undefined or non-finite numbers\) \(line 1\))",
       nullptr},
      {"document.querySelector('a')", true,
       R"(document.querySelector: the macro sandbox has NO DOM.* \(line 1\))", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The state is shared by all cases, so the log is emptied to leave only this case's lines for
    // the checks on the first echo and the last line.
    state->run_log.set({});
    LastResult r = run(c.source);
    EXPECT_EQ(r.failed, c.failed);
    // regex_match must cover the whole text, so the empty pattern accepts nothing but an empty
    // error.
    EXPECT_TRUE(std::regex_match(r.error, std::regex(c.text_pattern))) << r.error;
    const auto l = lines();
    ASSERT_FALSE(l.empty());
    const Line& end = l.back();
    if (c.failed) {
      EXPECT_EQ(end.kind, "error");
      EXPECT_EQ(end.color, "red");
      // The end line repeats the outcome text before the runtime: for the thrown string it begins
      // "t.d.js failed: plain (Runtime ".
      EXPECT_EQ(end.text.rfind("t.d.js failed: " + r.error + " (Runtime ", 0), 0u) << end.text;
    } else {
      EXPECT_EQ(end.color, "green");
      // The colon appears only with a text: "t.d.js completed: done (Runtime " after
      // qel.exit('done'), but "t.d.js completed (Runtime " after a bare qel.exit().
      const std::string suffix = r.error.empty() ? "" : ": " + r.error;
      EXPECT_EQ(end.text.rfind("t.d.js completed" + suffix + " (Runtime ", 0), 0u) << end.text;
    }
    const auto echoes = texts("echo");
    // Echo lines also come from qel.log, so a non-empty list proves no exit line. The case that
    // catches the exit and logs 'after' has one echo and must count as having none.
    const bool has_exit_line = !echoes.empty() && echoes.front().rfind("exit: ", 0) == 0;
    EXPECT_EQ(has_exit_line, c.echo != nullptr);
    if (c.echo && has_exit_line) {
      EXPECT_EQ(echoes.front(), c.echo);
    }
  }
}

// A failed run names the line of the macro's own frame where the error arose, as a syntax error
// does: the caller's line when a prelude function threw, the innermost line of the macro when the
// error passed through native or prelude frames on its way out.
TEST_F(MacroRunTest, ErrorsNameTheLineOfTheMacrosOwnFrame) {
  // Two names are picked to disturb the reading of a JavaScriptCore stack, whose entries look like
  // function@source:line:column. One contains @ and a colon itself, and the other equals the
  // prelude's name, so frames of the macro must be told from those of the prelude by more than the
  // name.
  struct Case {
    const char* what;
    const char* name;
    const char* source;
    const char* start;  // the outcome text begins so
    const char* line;   // and ends so; nullptr: it names no line
  } cases[] = {
      {"an operation refused by the bridge", "t.d.js",
       "qel.log('a');\n\nqel.pixels(5, {scope: 'desktop'});\n", "qel.pixels: area must be a match",
       " (line 3)"},
      {"a check of the prelude", "t.d.js", "var x = 1;\nqel.desktop.mouse.click(10);\n",
       "qel.desktop.mouse.click", " (line 2)"},
      {"the engine's own error in a function", "t.d.js",
       "function f() {\n  return null.x;\n}\n\nf();\n", "TypeError: ", " (line 2)"},
      {"a callback run by a native function", "t.d.js",
       "[1, 2].forEach(function (v) {\n  if (v === 2)\n    throw new Error('two');\n});\n", "two",
       " (line 3)"},
      {"a macro's own Error", "t.d.js", "\n\n\n\nthrow new Error('deep');", "deep", " (line 5)"},
      {"a syntax error", "t.d.js", "var a = 1;\nvar b = 2;\nvar c = ;\n",
       "SyntaxError: ", " (line 3)"},
      {"a JSON text the macro parses", "t.d.js", "var a = 1;\nJSON.parse('{');\n",
       "SyntaxError: JSON Parse error", " (line 2)"},
      {"a name with @ and colons", "odd@name:1.d.js", "\nqel.pixels(5, {scope: 'desktop'});",
       "qel.pixels: area must be", " (line 2)"},
      {"a macro named as the prelude", "qel-prelude.js", "\n\nqel.pixels(5, {scope: 'desktop'});",
       "qel.pixels: area must be", " (line 3)"},
      {"a thrown string", "t.d.js", "\nthrow 'plain';", "plain", nullptr},
      {"a thrown object that is no Error", "t.d.js", "\nthrow {code: 7};", "[object Object]",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LastResult r = run(c.source, c.name);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error.rfind(c.start, 0), 0u) << r.error;
    if (c.line) {
      EXPECT_TRUE(r.error.ends_with(c.line)) << r.error;
      EXPECT_EQ(r.error.find(" (line "), r.error.size() - std::string(c.line).size())
          << "one line only: " << r.error;
    } else {
      // A thrown string or plain object carries no stack, so there is no line to report.
      EXPECT_EQ(r.error.find("(line "), std::string::npos) << r.error;
    }
    // The red end line carries the same text.
    EXPECT_EQ(
        lines().back().text.rfind(std::string(c.name) + " failed: " + r.error + " (Runtime ", 0),
        0u)
        << lines().back().text;
  }
}

TEST_F(MacroRunTest, StopDuringALongSleepEndsTheRunAsStopped) {
  ASSERT_TRUE(start_macro_run_plain(state, "t.d.js", "qel.sleep(10000); qel.log('not here')"));
  // The stop must reach a run that is under way. Once the loaded line is in the log, the engine is
  // up and the macro is starting.
  ASSERT_TRUE(test::wait_until([&] { return has_line_starting("qel API loaded"); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_stop(*state, "Stop button"));
  ASSERT_TRUE(wait_idle());
  // The time from stop to end goes into the test report as a measurement, without a limit of its
  // own. What proves that the sleep was cut short is the error text and the missing 'not here'
  // echo.
  RecordProperty("stop_to_end_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  const LastResult r = state->last_result.get().value();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "stopped by the user (Stop button)");
  EXPECT_TRUE(texts("echo").empty());
  EXPECT_EQ(
      lines().back().text.rfind("t.d.js failed: stopped by the user (Stop button) (Runtime ", 0),
      0u);
}

// The loop calls no native function, so there is no point at which the stop flag could be looked
// at from the API's side. Only the engine's execution watchdog can break in, and without it the
// run would not end, hence the skip.
TEST_F(MacroRunTest, StopEndsATightLoopThatNeverCallsTheApi) {
  if (!stop_watchdog_available()) GTEST_SKIP() << "this JavaScriptCore has no execution watchdog";
  ASSERT_TRUE(start_macro_run_plain(state, "t.d.js", "var n = 0; while (true) { n++; }"));
  ASSERT_TRUE(test::wait_until([&] { return has_line_starting("qel API loaded"); }));
  request_stop(*state, "Stop button");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state->last_result.get()->error, "stopped by the user (Stop button)");
}

// Promise jobs run after the macro's own code: a stop must reach them as it reaches the macro, and
// a job the stop ended must not leave the run looking completed.
TEST_F(MacroRunTest, StopEndsPromiseJobsThatNeverEnd) {
  if (!stop_watchdog_available()) GTEST_SKIP() << "this JavaScriptCore has no execution watchdog";
  struct Case {
    const char* what;
    const char* source;
  };
  // Each source logs 'looping' once, as the signal that the stop may be sent. The counting ones do
  // so at pass 1000, when the jobs are plainly going round, which also keeps the log to a single
  // such line.
  const Case cases[] = {
      {"a chain of jobs, each queueing the next",
       "var n = 0; function f() { if (++n === 1000) qel.log('looping'); return "
       "Promise.resolve().then(f); } f();"},
      {"one job in a tight loop",
       "Promise.resolve().then(function () { qel.log('looping'); while (true) {} });"},
      {"an async function awaiting in a loop",
       "async function f() { for (var i = 0; ; i++) { if (i === 1000) qel.log('looping'); await 0; "
       "} } f();"},
      {"a tight loop with a chain of jobs queued behind it",
       "function f() { return Promise.resolve().then(f); } f(); qel.log('looping'); while (true) "
       "{}"},
      {"a job chain started from a job",
       "Promise.resolve().then(function () { var n = 0; (function g() { if (++n === 1000) "
       "qel.log('looping'); "
       "Promise.resolve().then(g); })(); });"},
      {"a job waiting in the API, its stop error unhandled",
       "Promise.resolve().then(function () { qel.log('looping'); qel.sleep(60000); });"},
      {"an async function waiting in the API",
       "(async function () { await 0; qel.log('looping'); qel.sleep(60000); })();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the wait below would find the 'looping' line of the case before and send the
    // stop before this one has got that far.
    state->run_log.lock()->clear();
    ASSERT_TRUE(start_macro_run_plain(state, "t.d.js", c.source));
    ASSERT_TRUE(
        test::wait_until([&] { return has_line_starting("looping"); }, std::chrono::seconds(30)));
    request_stop(*state, "Esc pressed");
    ASSERT_TRUE(wait_idle()) << "the run did not end after the stop";
    const LastResult r = state->last_result.get().value();
    // In most of these cases the macro's own code has already ended normally, so the outcome must
    // be settled after the jobs and not before them.
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "stopped by the user (Esc pressed)");
    EXPECT_EQ(
        lines().back().text.rfind("t.d.js failed: stopped by the user (Esc pressed) (Runtime ", 0),
        0u)
        << lines().back().text;
  }
}

// A job that catches the stop error and ends has swallowed it, as a script may: the run completes.
TEST_F(MacroRunTest, AJobThatCatchesTheStopErrorCompletes) {
  // 'looping' is logged right before the sleep, inside the try, so the stop meets the job where
  // its catch can take the error.
  ASSERT_TRUE(start_macro_run_plain(
      state, "t.d.js",
      "Promise.resolve().then(function () { try { qel.log('looping'); qel.sleep(60000); }"
      " catch (e) { qel.log('caught'); } });"));
  ASSERT_TRUE(
      test::wait_until([&] { return has_line_starting("looping"); }, std::chrono::seconds(30)));
  request_stop(*state, "Stop button");
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(state->last_result.get()->failed) << state->last_result.get()->error;
  // qel.log still writes after a stop, which is why the catch block can leave its 'caught' line.
  EXPECT_EQ(texts("echo"), (std::vector<std::string>{"looping", "caught"}));
}

// Running the jobs inside the run changes nothing of how they behave: they run after the macro's
// own code, in order, also after a macro that threw, and the next run starts clean.
TEST_F(MacroRunTest, PromiseJobsRunAfterTheMacroInOrder) {
  // The echo list is compared as a whole, so it fixes the order of the lines and rules out extra
  // ones.
  struct Case {
    const char* what;
    const char* source;
    bool failed;
    std::vector<std::string> echo;
  };
  // In the first case 'sync end' is logged first although it is written last, because the then
  // callback and the code after await are both queued as jobs. The callback was queued before the
  // await, so 'then 1' comes ahead of 'after await'. A rejection inside a job leaves the run
  // completed, while an error thrown by the macro itself fails it, yet its queued job still runs.
  const Case cases[] = {
      {"then callbacks and awaits",
       "Promise.resolve(1).then(function (v) { qel.log('then ' + v); });"
       "(async function () { await 0; qel.log('after await'); qel.result(7); })(); qel.log('sync "
       "end');",
       false,
       {"sync end", "then 1", "after await"}},
      {"a rejected job does not fail the run",
       "Promise.resolve().then(function () { throw new Error('in job'); }); qel.log('sync end');",
       false,
       {"sync end"}},
      {"jobs of a macro that threw still run",
       "Promise.resolve().then(function () { qel.log('job'); }); throw new Error('boom');",
       true,
       {"job"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state->run_log.lock()->clear();
    const LastResult r = run(c.source);
    EXPECT_EQ(r.failed, c.failed) << r.error;
    EXPECT_EQ(texts("echo"), c.echo);
  }
  // Neither the rejected job nor the thrown error of the cases above may carry over into a later
  // run.
  EXPECT_FALSE(run("qel.log('next')").failed);
}

TEST_F(MacroRunTest, AStoppedRunFailsEveryOpButTheScriptMayGoOn) {
  // The stop arrives during the sleep; the script swallows it and tries more ops.
  const char* source = R"(
    try { qel.sleep(10000); } catch (e) { qel.log('sleep: ' + e.message); }
    ['appVersion', 'nope', 'eval', 'macroResult'].forEach(function (op) {
      try { qel.__bridge(op, {}); qel.log(op + ' ran'); } catch (e) { qel.log(op + ': ' + e.message); }
    });)";
  ASSERT_TRUE(start_macro_run_plain(state, "t.d.js", source));
  ASSERT_TRUE(test::wait_until([&] { return has_line_starting("qel API loaded"); }));
  request_stop(*state, "Stop button");
  ASSERT_TRUE(wait_idle());
  // The script sees this marked text without the reason, whereas last_result names the reason and
  // drops the marker. The unknown op 'nope' and the refused op 'eval' get it too, so the stop is
  // checked before the op is looked up.
  const std::string stop = "__qel_stop__: stopped by the user";
  EXPECT_EQ(texts("echo"),
            (std::vector<std::string>{"sleep: " + stop, "appVersion: " + stop, "nope: " + stop,
                                      "eval: " + stop, "macroResult: " + stop}));
  // Swallowed: the run counts as completed.
  EXPECT_FALSE(state->last_result.get()->failed);
}

// Starting a run must clear a stop left from before. The short sleep is there because it would
// fail at once if that stop were still in force.
TEST_F(MacroRunTest, StopRequestedWhileIdleDoesNotStopTheNextRun) {
  request_stop(*state, "Stop button");
  LastResult r = run("qel.sleep(1); qel.log('ran')");
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(texts("echo"), (std::vector<std::string>{"ran"}));
}

TEST_F(MacroRunTest, OnlyOneOfSixteenRacingStartsRuns) {
  std::atomic<int> started{0};
  // The barrier holds the threads until all sixteen have arrived, so that the starts really
  // compete.
  std::barrier sync(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      // The winner sleeps for 60 seconds, far longer than the starts take, so a second success
      // could not be explained by the first run having ended already.
      if (start_macro_run_plain(state, "m" + std::to_string(i), "qel.sleep(60000)")) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  const std::string winner = state->macro_name.get();

  // A refused start changes nothing of the active run.
  state->stop_reason.set("kept");
  // The reason 'kept' was planted just above. A start that reset the stop fields or stored its
  // caller before finding out that it is refused would change one of the values checked here.
  EXPECT_FALSE(start_macro_run(state, "late", "1", Json::object(), Json::object(),
                               MacroCallOrigin{"c1", "late", 3}));
  EXPECT_EQ(state->macro_name.get(), winner);
  EXPECT_EQ(stop_reason(*state), "kept");
  EXPECT_FALSE(state->stop_flag.load());
  EXPECT_FALSE(state->caller.get().has_value());

  request_stop(*state, "Stop button");
  ASSERT_TRUE(wait_idle());
  // The first status line names the winner, so no refused start wrote its own line ahead of it.
  EXPECT_EQ(texts("status").front(), winner + " started");
}

TEST_F(MacroRunTest, VisualCheckLeaseRefusesRunsUntilItEnds) {
  // The lease is held by a deadline alone: one hour ahead refuses runs, and one second in the past
  // lets them through without any release step. Moving the deadline spares the test the wait.
  state->visual_lease.lock()->until = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(start_macro_run_plain(state, "t.d.js", "1"));
  EXPECT_FALSE(state->running_flag.load());
  // A refused start leaves no trace in the log.
  EXPECT_TRUE(lines().empty());
  state->visual_lease.lock()->until = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(run("1").failed);
}

// The first run stores variables under one spelling and the second reads them under another.
// Setting '!OS' raises no error but does not replace the system value, and a variable set without
// a value reads back as null.
TEST_F(MacroRunTest, RunVariablesSurviveRunsAndReadCaseInsensitively) {
  ASSERT_FALSE(run("qel.setVar('MyVar', {a: [1, 2]}); qel.setVar('v'); qel.setVar('!OS', 'x');"
                   "qel.setVar('stra\u00dfe', 1); qel.result('first');")
                   .failed);
  EXPECT_EQ(state->run_result.get(), Json("first"));
  // Names are trimmed and compared without case, and ß matches SS, so 'STRASSE' finds 'straße'.
  // Passing undefined as the fallback counts as having one: the call returns undefined, whereas
  // the last line, with no second argument, throws.
  const char* second = R"(
    qel.result({
      my: qel.getVar('  myvar '), v: qel.getVar('V'), os: qel.getVar('!os'),
      sharp: qel.getVar('STRASSE'), fb: qel.getVar('missing', 5),
      undef: qel.getVar('missing', undefined) === undefined,
      args: qel.args, context: qel.context
    });
    qel.getVar('missing');)";
  LastResult r = run(second);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error,
            "qel.getVar: variable 'missing' is not set — pass a fallback: qel.getVar('missing', "
            "'') (line 8)");
  // The value was handed over before the throw, and the failed run keeps it.
  EXPECT_EQ(state->run_result.get(),
            Json::parse(R"({"args":{},"context":{},"fb":5,"my":{"a":[1,2]},"os":"linux",)"
                        R"("sharp":1,"undef":true,"v":null})"));
  // A run that never calls qel.result hands back null, whatever the last run stored.
  EXPECT_FALSE(run("1").failed);
  EXPECT_TRUE(state->run_result.get().is_null());
}

TEST_F(MacroRunTest, TheEightSystemVariables) {
  state->host = HostRoad([](std::string_view method, const Json& params) -> HostResult {
    if (method == "get_display_list") {
      return Json::array({Json{{"x", -1920}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                          Json{{"x", 0}, {"y", 0}, {"width", 1280.4}, {"height", 719.5}}});
    }
    return error("Unknown method: " + std::string(method) + params.dump());
  });
  // The names are looked up in lower case but stored under their original spelling.
  // requireAppVersion returns the running version when that equals the minimum, throws for 2.1.44,
  // and rejects '2.1' as malformed because it has two parts instead of three.
  const char* source = R"(
    var names = ['!OS', '!RUNTIME', '!BROWSER', '!WAYLAND', '!MACRONAME', '!SCREEN_WIDTH',
                 '!SCREEN_HEIGHT', '!NALVOR_VERSION'];
    var out = {};
    names.forEach(function (n) { out[n] = qel.getVar(n.toLowerCase()); });
    out.required = qel.requireAppVersion('2.1.43');
    try { qel.requireAppVersion('2.1.44'); } catch (e) { out.newer = e.message; }
    try { qel.requireAppVersion('2.1'); } catch (e) { out.usage = e.message; }
    qel.result(out);)";
  ASSERT_FALSE(run(source, "sys.d.js").failed) << state->last_result.get()->error;
  const Json v = state->run_result.get();
  EXPECT_EQ(v["!OS"], "linux");
  EXPECT_TRUE(std::regex_match(v["!RUNTIME"].get<std::string>(), std::regex(R"(\d+\.\d{3})")));
  EXPECT_EQ(v["!BROWSER"], "desktop-app");
  // This one is a string and not a JSON boolean, while the screen sizes further down are numbers.
  EXPECT_EQ(v["!WAYLAND"], "false");
  EXPECT_EQ(v["!MACRONAME"], "sys.d.js");
  EXPECT_EQ(v["!SCREEN_WIDTH"], 1280);
  EXPECT_EQ(v["!SCREEN_HEIGHT"], 720);
  EXPECT_EQ(v["!NALVOR_VERSION"], "2.1.43");
  EXPECT_EQ(v["required"], "2.1.43");
  EXPECT_EQ(v["newer"],
            "This macro requires Qelvane Desktop 2.1.44 or newer; running 2.1.43. Update Qelvane "
            "for Desktop and restart it.");
  EXPECT_EQ(v["usage"], "qel.requireAppVersion: use a minimum version such as 2.1.10");
}

TEST_F(MacroRunTest, ExecutingLinesNameTheOpArgsAndTimeAndCutLongArgs) {
  // The wrapper {"s":""} takes 8 characters, so 113 letters make 121 and 112 make exactly 120, the
  // longest text logged whole. The direct __qel_bridge calls stand outside a try because the
  // native hands a refusal back as its answer; qel.__bridge turns it into a thrown error.
  const char* source = R"(
    __qel_bridge('nope', JSON.stringify({s: 'x'.repeat(113)}));
    __qel_bridge('nope', JSON.stringify({s: 'y'.repeat(112)}));
    __qel_bridge('appVersion', 'not json');
    qel.result(1);
    __qel_bridge('offsetTrace', '{}');
    try { qel.__bridge('eval', {}); } catch (e) { qel.log(e.message); }
    try { qel.__bridge('beep', {}); } catch (e) { qel.log(e.message); })";
  ASSERT_FALSE(run(source).failed);
  const auto info = texts("info");
  std::vector<std::string> executing;
  for (const std::string& t : info) {
    if (t.rfind("Executing: ", 0) == 0) executing.push_back(t);
  }
  // Seven ops are called, but qel.result and offsetTrace write no Executing line, which leaves
  // five.
  ASSERT_EQ(executing.size(), 5u);
  const std::string json121 = "{\"s\":\"" + std::string(113, 'x') + "\"}";
  ASSERT_EQ(json121.size(), 121u);
  auto ends_with_ms = [](const std::string& t) {
    return std::regex_search(t, std::regex(R"( \(\d+ ms\)$)"));
  };
  // One character over the limit: the first 120 are kept and an ellipsis follows, so the closing
  // brace is lost.
  EXPECT_EQ(executing[0].rfind("Executing: qel nope " + json121.substr(0, 120) + "… (", 0), 0u)
      << executing[0];
  EXPECT_TRUE(ends_with_ms(executing[0]));
  EXPECT_EQ(
      executing[1].rfind("Executing: qel nope {\"s\":\"" + std::string(112, 'y') + "\"} (", 0), 0u)
      << executing[1];
  EXPECT_TRUE(ends_with_ms(executing[1]));
  // Arguments that are not valid JSON are logged as an empty object, and the run goes on.
  EXPECT_TRUE(
      std::regex_match(executing[2], std::regex(R"(Executing: qel appVersion \{\} \(\d+ ms\))")));
  EXPECT_EQ(executing[3].rfind("Executing: qel eval {} (", 0), 0u);
  EXPECT_EQ(executing[4].rfind("Executing: qel beep {} (", 0), 0u);
  const auto echoes = texts("echo");
  ASSERT_EQ(echoes.size(), 2u);
  // Refused and unknown ops are timed and logged like the others, and their texts reach the script
  // as the message of the error it catches.
  EXPECT_EQ(echoes[0], browser_refusal_text("qel.evaluate", false));
  EXPECT_EQ(echoes[1], unknown_op_text("beep"));
}

TEST_F(MacroRunTest, CallArgumentsContextAndNativesShape) {
  // The lengths are the declared parameter counts of the natives. Calling log through a plain
  // variable shows that it needs no receiver. qel.app.run checks its arguments before it refuses:
  // the array gets the argument error, while the call without arguments gets the refusal, of which
  // the first 40 characters are compared.
  const char* source = R"(
    qel.result({
      args: qel.args, context: qel.context,
      lengths: [__qel_bridge.length, __qel_pause.length, __qel_exit.length, __qel_get.length,
                __qel_set.length, __qel_log.length, __qel_now.length],
      now: typeof __qel_now(), main: qel.main,
      detached: (function () { var log = qel.log; log('alone'); return true; })(),
      badArgs: (function () { try { qel.app.run('x', []); } catch (e) { return e.message; } })(),
      appRun: (function () { try { qel.app.run('x'); } catch (e) { return e.message.slice(0, 40); } })()
    });)";
  // Uses start_macro_run directly because the plain variant takes neither arguments nor a context.
  ASSERT_TRUE(start_macro_run(state, "call.d.js", source, Json{{"n", 1}}, Json{{"from", "test"}},
                              std::nullopt));
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(state->last_result.get()->failed) << state->last_result.get()->error;
  EXPECT_EQ(state->run_result.get(),
            Json::parse(R"({"appRun":"qel.app.run(...) is a browser-to-desktop",)"
                        R"("args":{"n":1},"badArgs":"Macro arguments must be a plain object",)"
                        R"("context":{"from":"test"},"detached":true,)"
                        R"("lengths":[2,1,1,2,2,2,0],"main":true,"now":"number"})"));
}

// The prelude's own checks, each thrown before anything reaches the bridge.
TEST_F(MacroRunTest, PreludeChecksThrowTheirTexts) {
  // msg turns each throw into its text, so the run itself completes and hands all the answers back
  // in one array. The inputs go just past their limits: 65 pushes build 66 nested arrays, and
  // 1048577 characters are one more than 1 MB.
  const char* source = R"(
    function msg(f) { try { f(); return 'no throw'; } catch (e) { return e.message; } }
    var deep = []; var d = deep; for (var i = 0; i < 65; i++) { d.push([]); d = d[0]; }
    var cyc = {}; cyc.me = cyc;
    function K() {}
    qel.result([
      msg(function () { qel.__callData(deep); }),
      msg(function () { qel.__callData({a: NaN}); }),
      msg(function () { qel.__callData(cyc); }),
      msg(function () { qel.__callData(new K()); }),
      msg(function () { qel.__callData('x'.repeat(1048577)); }),
      msg(function () { qel.browser.run('b', {}, {timeoutMs: 0}); }),
      msg(function () { qel.browser.run(5); }),
      qel.__button({button: 'RIGHT'}, 'f'), qel.__button({button: 'Left'}, 'f'),
      msg(function () { qel.__button({button: 'side'}, 'qel.desktop.mouse.click'); }),
      msg(function () { qel.__xy(null, 0, 'qel.desktop.mouse.click'); }).slice(0, 71),
      msg(function () { qel.__xy(1, Infinity, 'qel.desktop.mouse.click'); }),
      msg(function () { qel.__requireScope({scope: 'browser'}, 'desktop', 'qel.desktop.mouse.click'); }),
      qel.__xy({x: 3, y: 4, scope: 'desktop', offscreen: true}, 99, 'f'),
      msg(function () { qel.findText('a'); }).slice(0, 30),
      msg(function () { prompt('q'); }).slice(0, 30),
      typeof document.title,
      msg(function () { qel.requireAppVersion('2.1'); })
    ]);)";
  ASSERT_FALSE(run(source).failed) << state->last_result.get()->error;
  const Json v = state->run_result.get();
  ASSERT_TRUE(v.is_array());
  // These stand in the order of the calls in the source. __button ignores case and answers an
  // empty string for the left button. __xy, given a match object, takes both coordinates from it,
  // so y is 4 and the 99 is ignored, and it fills absent fields with defaults.
  const std::vector<Json> expected = {
      "Macro data is nested too deeply",
      "Macro data must contain only JSON values (no functions, undefined or non-finite numbers)",
      "Macro data cannot contain circular references",
      "Macro data must use plain objects or arrays",
      "Macro data exceeds 1 MB",
      "timeoutMs must be an integer between 1 and 3600000",
      "Macro name must be a string",
      "right",
      "",
      "qel.desktop.mouse.click: {button: 'side'} is not a mouse button - use 'left', 'middle' or "
      "'right'",
      "qel.desktop.mouse.click: the finder found no match, so there is nothing",
      "qel.desktop.mouse.click: need finite (x, y) numbers or a match object from a finder",
      "qel.desktop.mouse.click: that match is in browser coordinates, but qel.desktop.mouse.click "
      "needs desktop coordinates - find it with qel.findImage(file, {scope: 'desktop'}) for "
      "desktop clicks",
      Json::parse(R"({"elementId":null,"elementSignature":null,"frameId":0,"frameLocal":false,)"
                  R"("offscreen":true,"scope":"desktop","tag":"","x":3,"y":4})"),
      "qel.findText does not exist - ",
      "prompt() dialogs do not exist ",
      "undefined",
      "qel.requireAppVersion: use a minimum version such as 2.1.10",
  };
  // The sizes must agree before the loop indexes both arrays.
  ASSERT_EQ(v.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The index in the trace tells which call failed, since the loop has one assertion for all of
    // them.
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i], expected[i]);
  }
}

// Throws a C++ exception instead of returning an error result, so it takes the road of a crash and
// not that of an ordinary refusal.
BridgeResult op_test_panic(EngineContext&, const Json&) {
  throw std::runtime_error("broken invariant");
}
// Puts the op into the bridge under the name "testPanic", so that a macro can call it through
// qel.__bridge.
QEL_BRIDGE_OPS(engine_run_test_ops, {{"testPanic", op_test_panic}});

// A crash inside an op ends the run with the internal error even when the script catches what
// the native turned it into.
TEST_F(MacroRunTest, APanicInsideAnOpEndsTheRunWithTheInternalError) {
  // The script catches the error and then loops forever, and nobody requests a stop. The run can
  // therefore end only if the panic itself ends it.
  LastResult r =
      run("try { qel.__bridge('testPanic', {}); } catch (e) {} qel.log('goes on');"
          "while (true) { qel.log('spin'); }");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "internal error (panic): broken invariant");
  EXPECT_FALSE(state->running_flag.load());
  // After the panic no native serves the script any more.
  EXPECT_TRUE(texts("echo").empty());
  // The panic belongs to the run it happened in: a new run on the same state logs and completes.
  LastResult next = run("qel.log('fresh')");
  EXPECT_FALSE(next.failed) << next.error;
}

// A run started by a browser macro leaves its completion for the calling connection.
TEST_F(MacroRunTest, CalledRunQueuesItsCompletionForALiveCaller) {
  // The connection number 4 is what ties this peer to the call below, whose origin names the same
  // number.
  state->extension_peers.lock()->push_back(ExtensionPeer{"panel v1", 4, true});
  ASSERT_TRUE(start_macro_run(state, "called.d.js", "qel.result({total: qel.args.a + 1})",
                              Json{{"a", 2}}, Json::object(),
                              MacroCallOrigin{"call-9", "called.d.js", 4}));
  ASSERT_TRUE(wait_idle());
  const auto pending = state->pending_calls.get();
  ASSERT_EQ(pending.count("call-9"), 1u);
  // The completion is stored under the call's id. Its value is built from the arguments, 2 + 1 =
  // 3, and lastSeq equals log_seq as it stands after the run, so no line was counted after the
  // message was made.
  const Json& m = pending.at("call-9").message;
  EXPECT_EQ(pending.at("call-9").connection_id, 4u);
  EXPECT_EQ(m["type"], "macro_call_done");
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["error"], "");
  EXPECT_EQ(m["value"], (Json{{"total", 3}}));
  EXPECT_EQ(m["lastSeq"], state->log_seq.load());
  // The caller is cleared with the end of the run, so a later run cannot answer to it.
  EXPECT_FALSE(state->caller.get().has_value());

  // The caller's connection is gone: nothing is queued.
  ASSERT_TRUE(start_macro_run(state, "called.d.js", "1", Json::object(), Json::object(),
                              MacroCallOrigin{"call-10", "called.d.js", 99}));
  // The run itself still starts and ends with the unknown connection 99; only its completion is
  // dropped.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state->pending_calls.get().count("call-10"), 0u);
}

}  // namespace
}  // namespace qel
