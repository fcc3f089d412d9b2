// Desktop-to-browser calls against the state alone: the test plays the side panel's connection
// by answering through the same entry points its messages reach.
#include "calls/browser_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "config/user_settings.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh state with no peers. Nothing here drains the outbox, so queued messages
// stay there to be inspected until a test clears them.
class BrowserCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    state_ = make_app_state(default_settings(), std::nullopt);
  }
  // The last field marks the peer as a side panel; a peer with false there is not asked to play
  // macros.
  void add_panel(uint64_t id) {
    state_->extension_peers.lock()->push_back(ExtensionPeer{"P v1", id, true});
  }
  // The first queued message of this type, once it is there.
  std::optional<Json> queued(const std::string& type) {
    std::optional<Json> found;
    // The call under test runs on another thread, so its message may not be queued yet. If it
    // never appears the answer stays empty, and callers assert on that.
    test::wait_until([&] {
      for (const auto& m : state_->outbox.get()) {
        if (m.message.value("type", "") == type) {
          found = m.message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  AppStateHandle state_;
};

// Checks the form of the id and the boundary between options that fall back to the default and
// those that are refused.
TEST_F(BrowserCalls, CallIdAndTimeOutRules) {
  std::string id = new_browser_call_id();
  // The fraction is optional because the time is a double, which may or may not be a whole number
  // of milliseconds.
  EXPECT_TRUE(std::regex_match(id, std::regex("browser-call-[0-9]+-[0-9]+(\\.[0-9]+)?"))) << id;
  struct Case {
    Json options;
    std::optional<uint64_t> ms;
  };
  // An empty ms stands for the range error. Both ends of the range are tried with the value just
  // outside: 1 and 0, 3600000 and 3600001. Values that are no unsigned integer (-5, 2.5, "9") give
  // the default instead of an error.
  const Case cases[] = {
      {Json(nullptr), 900000},
      {Json::object(), 900000},
      {Json{{"timeoutMs", 1}}, 1},
      {Json{{"timeoutMs", 3600000}}, 3600000},
      {Json{{"timeoutMs", 0}}, {}},
      {Json{{"timeoutMs", 3600001}}, {}},
      {Json{{"timeoutMs", -5}}, 900000},
      {Json{{"timeoutMs", 2.5}}, 900000},
      {Json{{"timeoutMs", "9"}}, 900000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    auto t = browser_call_timeout(c.options);
    if (c.ms) {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(*t, *c.ms);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), "timeoutMs must be between 1 and 3600000");
    }
  }
}

// Each step removes the cause of the previous refusal or adds a new one, so the checks are met one
// by one. The state is shared across the steps, which makes their order matter.
TEST_F(BrowserCalls, RefusalsBeforeTheCallIsRecordedLeaveNothing) {
  auto r = call_browser_macro(state_, Json{{"name", "web"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No browser extension side panel is connected. Open Qelvane in the browser first.");
  // A connected peer that is no side panel must not change the outcome.
  state_->extension_peers.lock()->push_back(ExtensionPeer{"not a panel", 1, false});
  EXPECT_FALSE(call_browser_macro(state_, Json{{"name", "web"}}));
  add_panel(2);
  // A name that is not a string is treated as an empty name, which the name check refuses.
  r = call_browser_macro(state_, Json{{"name", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Macro name must be a folder-relative JavaScript macro name");
  r = call_browser_macro(state_, Json{{"name", "web"}, {"options", {{"timeoutMs", 0}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeoutMs must be between 1 and 3600000");
  // Fills the slot as if another call were waiting. The refused call must leave that record alone,
  // which the look at its id below confirms.
  state_->browser_call.set(BrowserCall{"other", std::nullopt, 2});
  r = call_browser_macro(state_, Json{{"name", "web"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A browser submacro is already running");
  EXPECT_EQ(state_->browser_call.get()->call_id, "other");
  // Logging and queueing come after the slot is claimed, so none of the refusals above may have
  // left a trace in either.
  EXPECT_TRUE(state_->outbox.get().empty());
  EXPECT_TRUE(state_->run_log.get().empty());
}

// Plays whole calls, with the test thread answering as the side panel while the call blocks on a
// second thread.
TEST_F(BrowserCalls, AnswersOfTheSidePanel) {
  add_panel(3);
  add_panel(4);  // the most recent side panel is asked
  struct Case {
    const char* name;
    Json done;  // without type and id
    std::optional<Json> value;
    std::string error;
  };
  // A success without a value answers null, and a failure without a text reads "failed". The last
  // case shows that a text in "ok" is a failure even though a value came with it.
  const Case cases[] = {
      {"value", {{"ok", true}, {"value", {1, 2}}}, Json{1, 2}, ""},
      {"no value", {{"ok", true}}, Json(nullptr), ""},
      {"error text",
       {{"ok", false}, {"error", "no tab"}},
       std::nullopt,
       "Browser macro 'w.js': no tab"},
      {"no error text", {{"ok", false}}, std::nullopt, "Browser macro 'w.js': failed"},
      {"ok as text", {{"ok", "yes"}, {"value", 1}}, std::nullopt, "Browser macro 'w.js': failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, queued() would find the message of the previous case, and the answer would
    // carry an id that no longer matches.
    state_->outbox.set({});
    auto pending = std::async(std::launch::async, [&] {
      return call_browser_macro(state_, Json{{"name", "w"}, {"args", {{"q", 1}}}});
    });
    auto call = queued("browser_call");
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["args"], (Json{{"q", 1}}));
    // The script gave no options; the message still carries the key, with null.
    EXPECT_TRUE((*call)["options"].is_null());
    EXPECT_EQ(state_->outbox.get().front().connection_id, 4u);
    // The id is only known once the call is made, so it is copied from the queued message into the
    // prepared answer.
    Json done = c.done;
    done["type"] = "browser_call_done";
    done["id"] = (*call)["id"];
    // Another connection's answer is ignored.
    accept_browser_call_done(*state_, 3, done);
    // The id was right and only the connection was wrong, so this shows that the connection is
    // compared too.
    EXPECT_FALSE(state_->browser_call.get()->result.has_value());
    accept_browser_call_done(*state_, 4, done);
    // Waits for the call to return, so the log line and the emptied slot are in place before they
    // are checked.
    auto r = pending.get();
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(state_->run_log.get().back().text, "[browser: w.js] returned");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(state_->run_log.get().back().text, "[browser: w.js] failed");
      EXPECT_EQ(state_->run_log.get().back().kind, "error");
    }
    EXPECT_FALSE(state_->browser_call.get().has_value());
  }
}

// Covers the two ways a call ends without an answer; in both the side panel has to be told to give
// up.
TEST_F(BrowserCalls, TimeOutAndStopCancelTheCall) {
  add_panel(1);
  // No one answers. The loop sleeps 20 ms between looks, so the 1 ms limit has passed by the
  // second look at the latest.
  auto r = call_browser_macro(state_, Json{{"name", "w"}, {"options", {{"timeoutMs", 1}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Browser macro 'w.js' timed out after 1 ms");
  auto cancel = queued("cancel_browser_call");
  ASSERT_TRUE(cancel);
  // Both messages are still in the outbox, and the cancel must name the call that was started.
  EXPECT_EQ((*cancel)["id"], queued("browser_call").value()["id"]);

  // Removes the first call's messages, so the checks below can only find those of the second.
  state_->outbox.set({});
  auto pending = std::async(std::launch::async, [&] {
    return call_browser_macro(state_, Json{{"name", "w"}});
  });
  // Once this message is there the call has passed its early checks, so the stop reaches it in the
  // waiting loop.
  auto call = queued("browser_call");
  ASSERT_TRUE(call);
  request_stop(*state_, "Stop button");
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "__qel_stop__: stopped by the user");
  EXPECT_TRUE(queued("cancel_browser_call"));
  EXPECT_FALSE(state_->browser_call.get().has_value());
}

}  // namespace
}  // namespace qel
