/*
 * Checks the shared app state through its free functions: first values, stop requests, browser
 * runs, queued messages, locking and the published slot. All but the text-formatting case start
 * from a fresh() state, so no writes carry over between them. A browser run follows one path:
 * start_browser_run records it and queues a message, and report_run_status ends it by the recorded
 * id.
 */
#include "shared/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qel {
namespace {

AppStateHandle fresh() { return make_app_state(default_settings(), std::nullopt); }

TEST(AppState, FirstValues) {
  auto s = fresh();
  EXPECT_EQ(s->mcp_status.get(), "off");
  EXPECT_EQ(s->mcp_label.get(), "");
  EXPECT_EQ(s->pointer.get().x, 400.0);
  EXPECT_EQ(s->pointer.get().y, 300.0);
  EXPECT_FALSE(browser_run_active(*s));
  EXPECT_EQ(run_elapsed_secs(*s), 0.0);
  EXPECT_FALSE(side_panel_peer(*s).has_value());
  EXPECT_TRUE(s->macro_result.get().is_null());
  EXPECT_TRUE(s->last_capture.get().capture_id.is_null());
  EXPECT_FALSE(s->visual_check.get().alive(std::chrono::steady_clock::now()));
  EXPECT_EQ(s->log_seq.load(), 0u);
  EXPECT_EQ(s->connection_seq.load(), 0u);
  EXPECT_FALSE(s->stop.load());
  EXPECT_FALSE(s->running.load());
  EXPECT_EQ(s->mcp_calls.get().next_seq, 0u);
  EXPECT_FALSE(s->last_result.get().has_value());
  EXPECT_EQ(settings_snapshot(*s), default_settings());
  // The other names reach the same members.
  s->running_flag = true;
  EXPECT_TRUE(s->running.load());
  s->run_result.set(Json(5));
  EXPECT_EQ(s->macro_result.get(), Json(5));
  EXPECT_EQ(&s->visual_lease, &s->visual_check);
}

TEST(AppState, RequestStopReplacesTheReasonAndReportsAnEarlierStop) {
  auto s = fresh();
  EXPECT_FALSE(request_stop(*s, "Stop button"));
  EXPECT_EQ(stop_reason(*s), "Stop button");
  EXPECT_TRUE(s->stop.load());
  EXPECT_TRUE(request_stop(*s, "Esc pressed"));
  EXPECT_EQ(stop_reason(*s), "Esc pressed");
}

TEST(AppState, SidePanelPeerIsTheLatestSidePanel) {
  struct Case {
    std::vector<ExtensionPeer> peers;
    std::optional<ExtensionPeer> want;
  };
  ExtensionPeer a{"A v1", 1, true}, b{"B v1", 2, false}, c{"C v2", 3, true};
  // The last peer in the list whose third field is true wins. In {c, b, a} that is a, although its
  // number 1 is lower than c's 3, so list order decides. In {a, b} the later b is passed over
  // because its flag is false.
  const Case cases[] = {
      {{a, b, c}, c}, {{c, b, a}, a}, {{a, b}, a}, {{b}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.peers.size());
    auto s = fresh();
    s->extension_peers.set(cs.peers);
    EXPECT_EQ(side_panel_peer(*s), cs.want);
  }
}

TEST(AppState, StartBrowserRunQueuesTheRunMessage) {
  for (bool with_script : {false, true}) {
    SCOPED_TRACE(with_script);
    auto s = fresh();
    // Leftovers of an earlier run are planted first, so the checks below can tell what a start
    // clears (result and status text) from what it leaves alone (the stop flag).
    s->last_result.set(LastResult{true, "old"});
    s->status_text.set("busy");
    s->stop = true;
    ExtensionPeer peer{"Qelvane v3.2", 7, true};
    start_browser_run(*s, peer, "web/login.js",
                      with_script ? std::optional<std::string>("qel.log(1)") : std::nullopt);

    auto run = s->browser_run.get();
    ASSERT_TRUE(run.has_value());
    // rfind with position 0 can match only at index 0, so a result of 0 means the id starts with
    // this prefix. The prefix has four characters, and the size check below asks for at least one
    // more.
    EXPECT_EQ(run->run_id.rfind("app-", 0), 0u);
    EXPECT_GT(run->run_id.size(), 4u);
    EXPECT_EQ(run->macro_name, "web/login.js");
    EXPECT_EQ(run->connection_id, 7u);
    EXPECT_TRUE(browser_run_active(*s));
    EXPECT_EQ(s->macro_name.get(), "web/login.js");
    EXPECT_TRUE(s->run_started.get().has_value());
    EXPECT_FALSE(s->last_result.get().has_value());
    EXPECT_EQ(s->status_text.get(), "");
    EXPECT_TRUE(s->stop.load());

    auto outbox = s->outbox.get();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].connection_id, 7u);
    Json want = {{"type", "run_macro"}, {"id", run->run_id}, {"name", "web/login.js"}};
    // Without a script the key must be absent: the whole message is compared, so even a null
    // script would fail.
    if (with_script) want["script"] = "qel.log(1)";
    EXPECT_EQ(outbox[0].message, want);

    auto log = s->run_log.get();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "status");
    EXPECT_EQ(log[0].color, "");
    EXPECT_EQ(log[0].run, "web/login.js");
    EXPECT_EQ(log[0].text,
              with_script
                  ? "web/login.js sent to the browser (Qelvane v3.2) \xE2\x80\x94 a browser "
                    "script: the extension plays it"
                  : "web/login.js sent to the browser (Qelvane v3.2) \xE2\x80\x94 a browser "
                    "macro: the extension plays it from the shared macro folder");
  }
}

TEST(AppState, ReportRunStatusEndsOnlyTheRecordedRun) {
  auto s = fresh();
  start_browser_run(*s, ExtensionPeer{"P v1", 2, true}, "m.js", std::nullopt);
  std::string id = s->browser_run.get()->run_id;

  // An id other than the recorded one changes nothing: the run stays active and the log keeps just
  // the line from the start.
  report_run_status(*s, "app-0", false, "other");
  EXPECT_TRUE(browser_run_active(*s));
  EXPECT_EQ(s->run_log.get().size(), 1u);

  report_run_status(*s, id, false, "boom");
  EXPECT_FALSE(browser_run_active(*s));
  auto log = s->run_log.get();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, "error");
  EXPECT_EQ(log[1].color, "red");
  EXPECT_EQ(log[1].text.rfind("m.js failed in the browser: boom (Runtime ", 0), 0u) << log[1].text;
  EXPECT_EQ(log[1].text.substr(log[1].text.size() - 2), "s)");
  auto last = s->last_result.get();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->failed);
  EXPECT_EQ(last->error, "boom");

  // A second end for the same id comes after the run is over, so the failure stays the last result
  // and no third line is logged.
  report_run_status(*s, id, true, "");
  EXPECT_EQ(s->run_log.get().size(), 2u);
  EXPECT_TRUE(s->last_result.get()->failed);

  start_browser_run(*s, ExtensionPeer{"P v1", 2, true}, "ok.js", std::nullopt);
  report_run_status(*s, s->browser_run.get()->run_id, true, "ignored");
  log = s->run_log.get();
  EXPECT_EQ(log.back().color, "green");
  EXPECT_EQ(log.back().text.rfind("ok.js completed in the browser (Runtime 0.", 0), 0u)
      << log.back().text;
  EXPECT_FALSE(s->last_result.get()->failed);
  EXPECT_EQ(s->last_result.get()->error, "");
}

TEST(AppState, RunElapsedSecondsCountsFromTheStart) {
  auto s = fresh();
  auto now = std::chrono::steady_clock::now();
  s->run_started.set(now - std::chrono::milliseconds(1500));
  double secs = run_elapsed_secs(*s);
  EXPECT_GE(secs, 1.5);
  // A start one hour ahead would give about -3600 by plain subtraction; the expected result is 0
  // instead.
  s->run_started.set(now + std::chrono::hours(1));
  EXPECT_EQ(run_elapsed_secs(*s), 0.0);
}

TEST(AppState, QueueKeepsOrderPerConnection) {
  auto s = fresh();
  queue_extension_message(*s, 1, Json{{"n", 1}});
  // This message stands between two for connection 1 and must keep that place: one list holds both
  // connections' messages in the order queued.
  queue_extension_message(*s, 2, Json{{"n", 2}});
  queue_extension_message(*s, 1, Json{{"n", 3}});
  auto out = s->outbox.get();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].message["n"], 1);
  EXPECT_EQ(out[1].connection_id, 2u);
  EXPECT_EQ(out[2].message["n"], 3);
}

TEST(AppState, McpCallsText) {
  EXPECT_EQ(mcp_calls_text({}), "");
  EXPECT_EQ(mcp_calls_text({{1, "claude: run_macro"}}), "claude: run_macro");
  EXPECT_EQ(mcp_calls_text({{1, "a: x"}, {2, "b: y"}}), "a: x \xC2\xB7 b: y");
}

TEST(AppState, AThrowUnderALockLeavesTheMemberUsable) {
  auto s = fresh();
  std::thread t([&] {
    try {
      // g belongs to the try block, so unwinding destroys it and frees the lock before the handler
      // is entered. The value written before the throw stays: nothing is rolled back.
      auto g = s->run_vars.lock();
      (*g)["A"] = Json(1);
      throw std::runtime_error("script op failed");
    } catch (const std::runtime_error&) {
    }
  });
  t.join();
  auto vars = s->run_vars.get();  // would block forever if the lock had been left held
  EXPECT_EQ(vars.at("A"), Json(1));
  // The guard is a temporary that ends with this statement, so the get() below can take the lock
  // again.
  s->run_vars.lock()->erase("A");
  EXPECT_TRUE(s->run_vars.get().empty());
}

TEST(AppState, PublishedSlot) {
  auto s = fresh();
  publish_app_state(s);
  EXPECT_EQ(published_app_state(), s);
  // The slot lies outside any one state, so it is emptied here and holds nothing for tests that
  // run later.
  publish_app_state(nullptr);
  EXPECT_EQ(published_app_state(), nullptr);
}

}  // namespace
}  // namespace qel
