/*
 * Sends ops through dispatch_bridge_op against a state built anew for each test, then checks the
 * answer and what the op left in that state. Refusals come back as error text, so the tests
 * compare whole messages or their beginnings. The last two tests also call the input helpers
 * directly and put a recording lambda in the state's HostRoad, which shows what would reach the
 * host. The list of held keys belongs to the process and not to the state, so a test that holds
 * keys must leave that list empty.
 */
#include "script_ops/dispatcher.h"

#include <gtest/gtest.h>

#include "script_ops/host_call.h"
#include "script_ops/input_helpers.h"

namespace qel {
namespace {

// gtest builds one fixture per test, so a stop flag, log or road set in one test is gone in the
// next. `state` has to stay declared above `ctx`: members are initialised in declaration order,
// and `ctx` is built from `state`.
struct DispatchFixture : ::testing::Test {
  AppStateHandle state = make_app_state(default_settings(), std::nullopt);
  EngineContext ctx{state, false};
};

TEST_F(DispatchFixture, StopFlagRefusesEveryNameHandledUnknownAndBrowserOnly) {
  state->stop_flag.store(true);
  // The same answer for handled, browser-only, unknown and empty names shows that the stop flag is
  // read before any lookup of the name.
  for (const char* op : {"macroResult", "appVersion", "zClick", "nope", "eval", ""}) {
    SCOPED_TRACE(op);
    BridgeResult r = dispatch_bridge_op(ctx, op, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "__qel_stop__: stopped by the user");
  }
  // The refused op did nothing.
  state->run_result.set(Json("kept"));
  (void)dispatch_bridge_op(ctx, "macroResult", Json{{"value", 1}});
  // A handler that had run would have replaced "kept" with 1.
  EXPECT_EQ(state->run_result.get(), Json("kept"));
}

TEST_F(DispatchFixture, NamesMatchExactlyAndUnknownNamesPointAtVersions) {
  // "macroresult" differs from a real op in case and "macroResult " in a trailing space; both
  // count as unknown, so the lookup neither folds case nor trims.
  for (const char* op : {"beep", "macroresult", "macroResult ", "csvRead"}) {
    SCOPED_TRACE(op);
    BridgeResult r = dispatch_bridge_op(ctx, op, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("unknown qel bridge op '") + op +
                             "' — no such qel call in this app version (update the desktop app "
                             "and the browser extension together)");
  }
}

TEST_F(DispatchFixture, BrowserOnlyOpsNameTheirApiAndTheConnectedExtension) {
  const std::string head =
      "qel.evaluate needs the browser — it is a browser call (page, DOM, tabs) and this desktop "
      "app runs the desktop tier only (qel.desktop.*, findColors/waitStill/ocr.read with scope "
      "'desktop', qel.text/files, qel.window.*). Play this macro from the Qelvane side panel in "
      "the browser";
  const std::string tail =
      "; if it carries a 'use desktop-app' directive or a .d.js name, remove that so Play picks "
      "the browser";
  // The state has no extension peer yet, so the head is followed directly by the tail.
  BridgeResult r = dispatch_bridge_op(ctx, "eval", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), head + tail);

  // One peer in the list is enough to change the text. The addition goes between head and tail,
  // not at the end.
  state->extension_peers.lock()->push_back(ExtensionPeer{"panel v1", 7, true});
  r = dispatch_bridge_op(ctx, "eval", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), head + " (the extension is connected and can play it)" + tail);

  // The name shown to the script can differ from the op name, and one op can stand for two calls
  // ("down/up"). zClick is not browser-only and gives an empty name.
  EXPECT_EQ(browser_only_api_name("domScrollIntoView"), "scrollIntoViewIfNeeded");
  EXPECT_EQ(browser_only_api_name("bKey"), "qel.browser.keyboard.down/up");
  EXPECT_EQ(browser_only_api_name("zClick"), "");
}

TEST_F(DispatchFixture, RunLevelOps) {
  ASSERT_TRUE(dispatch_bridge_op(ctx, "macroResult", Json{{"value", {{"a", 2}}}}).ok());
  EXPECT_EQ(state->run_result.get(), (Json{{"a", 2}}));
  // An array has no "value" member: the op still succeeds and overwrites the earlier {"a": 2} with
  // null.
  ASSERT_TRUE(dispatch_bridge_op(ctx, "macroResult", Json::array()).ok());
  EXPECT_EQ(state->run_result.get(), Json(nullptr));

  BridgeResult v = dispatch_bridge_op(ctx, "appVersion", Json::object());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Json("2.1.43"));

  // An op with nothing to report answers ok with a null value, which is not the same as an error.
  BridgeResult off = dispatch_bridge_op(ctx, "offsetTrace", Json{{"ax", 1}});
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->is_null());

  struct Fixed {
    const char* op;
    const char* starts;
  } fixed[] = {
      {"screenshot",
       "qel.screenshot: use qel.shot.desktop(name) / qel.shot.area(rect, name) in the desktop app"},
      {"aiComputerUse", "qel.ai.computerUse: not available in the desktop app yet (ask/find are)"},
      {"appRun",
       "qel.app.run(...) is a browser-to-desktop call, but the current macro already runs in the "
       "desktop app."},
  };
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.op);
    BridgeResult r = dispatch_bridge_op(ctx, f.op, Json::object());
    ASSERT_FALSE(r.ok());
    // rfind with start position 0 can match only at the very beginning, so 0 means "starts with"
    // and a text found further on does not pass.
    EXPECT_EQ(r.error().rfind(f.starts, 0), 0u) << r.error();
  }
}

TEST_F(DispatchFixture, BannerStripsMarkupAndLogsOnlyWhenTextRemains) {
  struct Case {
    const char* html;
    const char* logged;  // nullptr: no line
  } cases[] = {
      {"<b>Step</b>  2 of <i>5</i>", "banner: Step 2 of 5"},
      {"<br>", nullptr},
      {"   ", nullptr},
      {"a > b", "banner: a b"},
  };
  // In the first case the tags go and the two spaces after "Step" come out as one. In "a > b" the
  // lone ">" goes as well. A text with nothing left after this is not logged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    // The log is emptied for each case, so a size of 1 counts this case's line alone.
    state->run_log.set({});
    ASSERT_TRUE(dispatch_bridge_op(ctx, "banner", Json{{"html", c.html}}).ok());
    const auto log = state->run_log.get();
    if (c.logged) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].text, c.logged);
      EXPECT_EQ(log[0].kind, "info");
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// Two states in one process reach the host each over its own road: what the ops of one send
// never reaches the other state's host.
TEST_F(DispatchFixture, EachStateReachesTheHostOverItsOwnRoad) {
  // Both lambdas below keep references to these local vectors, so the roads must not be called
  // once the test body has ended.
  std::vector<std::string> mine, theirs;
  state->host = HostRoad([&](std::string_view method, const Json&) -> HostResult {
    mine.emplace_back(method);
    return Json{{"x", 1}, {"y", 2}};
  });
  AppStateHandle other = make_app_state(default_settings(), std::nullopt);
  other->host = HostRoad([&](std::string_view method, const Json&) -> HostResult {
    theirs.emplace_back(method);
    return Json{{"x", 3}, {"y", 4}};
  });
  // The two hosts answer with different numbers, so the pair shows which road was taken: (1, 2)
  // from the first, (3, 4) from the second.
  EXPECT_EQ(mouse_position(*state), std::make_pair(1.0, 2.0));
  EXPECT_EQ(mouse_position(*other), std::make_pair(3.0, 4.0));
  EngineContext other_ctx{other, false};
  (void)dispatch_bridge_op(other_ctx, "clipboardRead", Json::object());
  // The clipboard read went through `other_ctx`, so it is listed for the second state only.
  EXPECT_EQ(mine, (std::vector<std::string>{"get_mouse_position"}));
  EXPECT_EQ(theirs, (std::vector<std::string>{"get_mouse_position", "read_clipboard_text"}));
}

// A stopped run must leave no key down: what a macro pressed and never let go of is released
// before the fixed list of keys.
TEST_F(DispatchFixture, ReleaseHeldKeysLetsGoOfWhatMacrosHoldFirst) {
  std::vector<Json> sent;
  state->host = HostRoad([&](std::string_view method, const Json& params) -> HostResult {
    if (method == "send_text") sent.push_back(params);
    return Json(nullptr);
  });
  ASSERT_TRUE(desktop_send_text(*state, Json{{"text", "${KEY_SHIFT}"}, {"hold", true}}).ok());
  ASSERT_TRUE(desktop_send_text(*state, Json{{"text", "a"}, {"hold", true}}).ok());
  ASSERT_TRUE(desktop_send_text(*state, Json{{"text", "a"}, {"hold", false}}).ok());
  // "a" was pressed and let go, which takes it off the list; Shift was only pressed and stays.
  EXPECT_EQ(held_key_texts(), (std::vector<std::string>{"${KEY_SHIFT}"}));
  // Neither Shift nor "a" contains KEY_ESC, so no key time has been stored so far.
  EXPECT_FALSE(state->last_key_input.get().has_value());
  // The lower-case spelling counts as Esc too. Without "hold" the text is not added to the held
  // list.
  ASSERT_TRUE(desktop_send_text(*state, Json{{"text", "${key_esc}"}}).ok());
  EXPECT_TRUE(state->last_key_input.get().has_value());

  // Drops the four sends made above, so that only the releases are compared.
  sent.clear();
  release_held_keys(*state);
  std::vector<std::string> texts;
  for (const Json& p : sent) {
    EXPECT_EQ(p["hold"], false);
    texts.push_back(p["text"].get<std::string>());
  }
  // Ten releases: the one held text, then the nine fixed keys. Shift appears twice because the
  // fixed list is sent whole, whatever was released before it.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"${KEY_SHIFT}", "${KEY_DOWN}", "${KEY_UP}", "${KEY_LEFT}",
                                      "${KEY_RIGHT}", "${KEY_SPACE}", "${KEY_SHIFT}", "${KEY_CTRL}",
                                      "${KEY_ALT}", "${KEY_META}"}));
  EXPECT_TRUE(held_key_texts().empty());
}

}  // namespace
}  // namespace qel
