// Macro calls in both directions through the link: the test client plays the side panel and the
// browser macro that calls a desktop macro.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "calls/browser_calls.h"
#include "calls/macro_calls.h"
#include "config/macro_folder.h"
#include "engine/run.h"
#include "ext/fake_extension_client.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the browser's end of the link while the desktop macro runs on its own thread. Each test
// therefore synchronises on a message from the app or on a state flag before it checks results.
class ExtCalls : public test::LinkFixture {
 protected:
  // The temporary stream closes at the end of its statement, so the file is complete before a test
  // asks for the macro.
  void write_macro(const std::string& name, const std::string& text) {
    fs::path p = macros_dir() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // start_macro_run sets running_flag before it returns, so a wait right after a start cannot
  // mistake "not yet begun" for idle. The run clears the flag after storing last_result and
  // resetting the caller, so both are final once this returns true.
  bool wait_idle() {
    return test::wait_until([&] { return !state_->running_flag.load(); }, 30s);
  }
  // A start empties last_result, so "<no result>" means that no run has finished since. A run that
  // ended normally without an exit reason gives an empty text.
  std::string last_error() {
    auto r = state_->last_result.get();
    return r ? r->error : "<no result>";
  }
};

// qel.browser.run blocks the macro until the panel answers, so the test can feed log lines and
// results in between. The value sent with the answer comes back as the call's return value, which
// the macro logs for the final check.
TEST_F(ExtCalls, DesktopMacroRunsABrowserMacroOnTheSidePanel) {
  auto panel = admitted(/*runner=*/true);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(start_macro_run_plain(state_, "caller.d.js",
                                    "var r = qel.browser.run('web/page', {a: 1});\n"
                                    "qel.log('got ' + JSON.stringify(r));"));
  auto call = panel->next_of("browser_call", 20s);
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["name"], "web/page.js");
  EXPECT_EQ((*call)["args"], (Json{{"a", 1}}));
  // The app makes up the id, and the replies must repeat it to be matched with the waiting call.
  const std::string id = (*call)["id"];
  EXPECT_TRUE(id.starts_with("browser-call-")) << id;
  ASSERT_TRUE(panel->send(
      {{"type", "browser_call_log"}, {"id", id}, {"time", "10:00:00"}, {"text", "in the page"}}));
  // A line for a call nobody made must be dropped without disturbing the one that waits.
  ASSERT_TRUE(panel->send({{"type", "browser_call_log"}, {"id", "other"}, {"text", "stray"}}));
  ASSERT_TRUE(panel->send(
      {{"type", "browser_call_done"}, {"id", id}, {"ok", true}, {"value", {{"title", "Home"}}}}));
  // The first answer decides: this late failure for the same id must not turn the finished call
  // into an error.
  ASSERT_TRUE(panel->send({{"type", "browser_call_done"}, {"id", id}, {"ok", false}}));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(test::log_has(*state_, "[browser: web/page.js] called"));
  EXPECT_TRUE(test::log_has(*state_, "[browser " + id + " 10:00:00] in the page"));
  // The message had no time, so an accepted line would show nothing between the id's blank and the
  // bracket.
  EXPECT_FALSE(test::log_has(*state_, "[browser other ] stray"));
  EXPECT_TRUE(test::log_has(*state_, "[browser: web/page.js] returned"));
  EXPECT_TRUE(test::log_has(*state_, "got {\"title\":\"Home\"}"));
  EXPECT_FALSE(state_->browser_call.get().has_value());
}

// The panel never answers here, so the call can end only by its own 300 ms limit or by a stop.
// Both ways must tell the panel to cancel, with the id of the call it was given.
TEST_F(ExtCalls, BrowserCallTimesOutAndIsCancelledOnStop) {
  auto panel = admitted(/*runner=*/true);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(
      start_macro_run_plain(state_, "t.d.js", "qel.browser.run('slow', {}, {timeoutMs: 300});"));
  auto call = panel->next_of("browser_call", 20s);
  ASSERT_TRUE(call);
  auto cancel = panel->next_of("cancel_browser_call", 20s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["id"], (*call)["id"]);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(last_error().find("Browser macro 'slow.js' timed out after 300 ms"), std::string::npos)
      << last_error();
  EXPECT_TRUE(test::log_has(*state_, "[browser: slow.js] failed"));

  // This start succeeds only because the first run is idle by now; it would return false
  // otherwise. No limit is passed this time, so that the stop is what ends the wait.
  ASSERT_TRUE(start_macro_run_plain(state_, "s.d.js", "qel.browser.run('wait');"));
  call = panel->next_of("browser_call", 20s);
  ASSERT_TRUE(call);
  // Requested after the call has reached the panel, so the stop meets a macro that is already
  // waiting.
  request_stop(*state_, "Stop button");
  cancel = panel->next_of("cancel_browser_call", 20s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["id"], (*call)["id"]);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(last_error().find("stopped by the user"), std::string::npos) << last_error();
  EXPECT_FALSE(state_->browser_call.get().has_value());
}

// Losing the panel must fail the waiting call at once, since no answer can come any more. The
// error names the macro with the ".js" that the script left out.
TEST_F(ExtCalls, SidePanelThatLeavesFailsTheWaitingCall) {
  auto panel = admitted(/*runner=*/true);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(start_macro_run_plain(state_, "d.d.js", "qel.browser.run('gone');"));
  ASSERT_TRUE(panel->next_of("browser_call", 20s));
  panel->close();
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(last_error().find("Browser macro 'gone.js': browser extension disconnected"),
            std::string::npos)
      << last_error();
  EXPECT_TRUE(test::log_has(*state_, "[browser: gone.js] failed"));
  // Nothing may stay queued for the closed connection, a cancel message included.
  EXPECT_TRUE(state_->outbox.get().empty());
}

TEST_F(ExtCalls, MacroCallRunsTheDesktopMacroAndAnswersAfterItsLog) {
  // The 300 lines build up a backlog, so an answer that overtook the log would be noticed.
  write_macro("tools/add.d.js",
              "for (var i = 0; i < 300; i++) qel.log('step ' + i);\n"
              "qel.log('sum ' + (qel.args.a + qel.args.b) + ' ' + qel.context.scope);\n"
              "qel.result({sum: qel.args.a + qel.args.b});");
  auto c = admitted();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", "c1"},
                       {"name", "tools/add.d"},
                       {"args", {{"a", 2}, {"b", 3}}},
                       {"context", {{"scope", "desktop"}, {"x", 1}}}}));
  auto done = c->next_of("macro_call_done", 30s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["id"], "c1");
  EXPECT_EQ((*done)["ok"], true) << *done;
  EXPECT_EQ((*done)["error"], "");
  EXPECT_EQ((*done)["value"], (Json{{"sum", 5}}));
  // The run reads log_seq for this field after appending its completion line, so the number covers
  // the whole log of the run.
  const uint64_t last_seq = (*done)["lastSeq"];
  uint64_t max_seen = 0;
  bool saw_sum = false;
  // Here skipped serves as the record of what arrived before the answer; other message types are
  // passed over.
  for (const Json& m : c->skipped) {
    if (m["type"] != "log") continue;
    max_seen = std::max<uint64_t>(max_seen, m["seq"]);
    if (m["text"] == "sum 5 desktop") {
      saw_sum = true;
      // The line carries the call's id and the resolved file name, "tools/add.d.js" for the
      // requested "tools/add.d".
      EXPECT_EQ(m["callId"], "c1");
      EXPECT_EQ(m["run"], "tools/add.d.js");
    }
  }
  EXPECT_TRUE(saw_sum);
  // At least, not equal: entries logged after the run took its number may also have arrived.
  EXPECT_GE(max_seen, last_seq);
  EXPECT_TRUE(state_->pending_calls.get().empty());

  // The call is over: the same connection may call again.
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", "c2"},
                       {"name", "tools/add.d.js"},
                       {"args", {{"a", 1}, {"b", 1}}},
                       {"context", {{"scope", "desktop"}}}}));
  // The full file name reaches the same macro. A sum of 2 also shows that the 5 of the first call
  // was not carried over, as each start resets run_result.
  done = c->next_of("macro_call_done", 30s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["value"], (Json{{"sum", 2}}));
}

// Refused calls must be answered on the same connection and leave the application idle. The last
// part uses the 20 s sleep of long.d.js to hold a run open while a second call and two cancels
// arrive.
TEST_F(ExtCalls, MacroCallRefusals) {
  write_macro("tools/click.js", "qel.log(1);");
  write_macro("web.d.js", "'use browser';\nqel.log(1);");
  write_macro("long.d.js", "qel.sleep(20000);");
  auto c = admitted();
  ASSERT_TRUE(c);
  const Json desktop = {{"scope", "desktop"}};
  // One byte over the longest id that is accepted.
  const std::string id161(161, 'i');
  // The loop adds the message type. reply_id is what the refusal must carry: the overlong id comes
  // back whole, the numeric one as an empty string.
  struct Case {
    const char* name;
    Json message;
    Json reply_id;
    std::string error;
  };
  // The first seven cases have no context either, yet each reports its own error, so id,
  // arguments, name and macro kind are checked before the browser area. web.d.js shows that a
  // directive outweighs the .d.js ending.
  const Case cases[] = {
      {"id too long",
       {{"id", id161}, {"name", "long.d"}, {"args", Json::object()}},
       id161,
       "Invalid macro call id"},
      {"numeric id",
       {{"id", 5}, {"name", "long.d"}, {"args", Json::object()}},
       "",
       "Invalid macro call id"},
      {"args missing",
       {{"id", "a"}, {"name", "long.d"}},
       "a",
       "Macro arguments must be a plain object"},
      {"args an array",
       {{"id", "a"}, {"name", "long.d"}, {"args", Json::array()}},
       "a",
       "Macro arguments must be a plain object"},
      {"bad name",
       {{"id", "a"}, {"name", "../x"}, {"args", Json::object()}},
       "a",
       "Macro name must be a folder-relative JavaScript macro name"},
      {"browser macro by name",
       {{"id", "a"}, {"name", "tools/click"}, {"args", Json::object()}},
       "a",
       "'tools/click.js' is a browser macro; qel.app.run needs a .d.js macro or a use desktop-app "
       "directive"},
      {"browser directive",
       {{"id", "a"}, {"name", "web.d"}, {"args", Json::object()}},
       "a",
       "'web.d.js' is a browser macro; qel.app.run needs a .d.js macro or a use desktop-app "
       "directive"},
      {"no context",
       {{"id", "a"}, {"name", "long.d"}, {"args", Json::object()}},
       "a",
       "Missing measured browser area"},
      {"empty area",
       {{"id", "a"},
        {"name", "long.d"},
        {"args", Json::object()},
        {"context", {{"area", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}}},
       "a",
       "Browser area must have positive dimensions"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json m = k.message;
    m["type"] = "macro_call";
    ASSERT_TRUE(c->send(m));
    auto done = c->next_of("macro_call_done");
    ASSERT_TRUE(done);
    // Comparing the whole object also proves that a refusal has no value or lastSeq, unlike the
    // answer of a finished run.
    EXPECT_EQ(
        *done,
        (Json{{"type", "macro_call_done"}, {"id", k.reply_id}, {"ok", false}, {"error", k.error}}));
    EXPECT_FALSE(state_->running_flag.load());
  }
  // This call is well formed and has a valid context, so only the absent file is left to fail.
  // Just the start of the error is compared.
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", "missing"},
                       {"name", "nope.d"},
                       {"args", Json::object()},
                       {"context", desktop}}));
  auto missing = c->next_of("macro_call_done");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)["error"].get<std::string>().starts_with("Desktop macro 'nope.d.js': "));

  // A 160-byte id is taken; a second call while it runs is busy.
  const std::string id160(160, 'k');
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", id160},
                       {"name", "long.d"},
                       {"args", Json::object()},
                       {"context", desktop}}));
  // A completed send does not mean that the app has taken the call; waiting for the flag makes
  // sure the next one meets an active run.
  ASSERT_TRUE(test::wait_until([&] { return state_->running_flag.load(); }));
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", "b"},
                       {"name", "long.d"},
                       {"args", Json::object()},
                       {"context", desktop}}));
  auto busy = c->next_of("macro_call_done");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["id"], "b");
  EXPECT_EQ((*busy)["error"],
            "The desktop app is busy running another macro; a call back into a waiting parent is "
            "not supported");

  // Cancel with another id does nothing; with the call's id it stops the run.
  ASSERT_TRUE(c->send({{"type", "cancel_macro_call"}, {"id", "b"}}));
  ASSERT_TRUE(c->send({{"type", "cancel_macro_call"}, {"id", id160}}));
  auto stopped = c->next_of("macro_call_done", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["id"], id160);
  EXPECT_EQ((*stopped)["ok"], false);
  // The cancel works as a stop, and its reason reaches the caller inside the run's error text.
  EXPECT_NE((*stopped)["error"].get<std::string>().find("browser submacro call cancelled"),
            std::string::npos)
      << *stopped;
}

TEST_F(ExtCalls, ClosedCallerLeavesNothingBehindAndStopsItsRun) {
  write_macro("long.d.js", "qel.sleep(20000);");
  auto c = admitted();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send({{"type", "macro_call"},
                       {"id", "c9"},
                       {"name", "long.d"},
                       {"args", Json::object()},
                       {"context", {{"scope", "desktop"}}}}));
  ASSERT_TRUE(test::wait_until([&] { return state_->running_flag.load(); }));
  // The connection id has to be read now, because the peer leaves the list when the client closes.
  auto peer = state_->extension_peers.get().at(0);
  // Queued right before the close, so a message may still be waiting when the connection goes; the
  // outbox check below expects it to be discarded.
  queue_extension_message(*state_, peer.connection_id, Json{{"type", "stop"}});
  c->close();
  ASSERT_TRUE(wait_no_peers());
  // The peer is gone before its run is told why it stops: the reason follows within a bound.
  EXPECT_TRUE(test::wait_until([&] {
    return stop_reason(*state_) == "calling browser disconnected";
  })) << stop_reason(*state_);
  // The 30 s bound outlasts the macro's 20 s sleep, so it is the error text below that ties the
  // end of the run to the disconnect.
  ASSERT_TRUE(wait_idle());
  // A finished run stores its answer only if the caller's connection is still listed, so none may
  // be left here.
  EXPECT_TRUE(state_->pending_calls.get().empty());
  EXPECT_TRUE(state_->outbox.get().empty());
  EXPECT_FALSE(state_->caller.get().has_value());
  EXPECT_NE(last_error().find("calling browser disconnected"), std::string::npos) << last_error();
}

}  // namespace
}  // namespace qel
