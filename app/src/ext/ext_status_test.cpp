// The pure pieces of the link: origins, hello admission, status, browser log lines, release.
#include "ext/ext_status.h"

#include <gtest/gtest.h>

#include "config/user_settings.h"
#include "ext/ext_endpoint.h"
#include "ext/ext_release.h"
#include "ext/ext_session.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

// The Firefox scheme is matched in lower case only and takes whatever follows it, even nothing. A
// false here is no refusal yet: judge_hello can still admit such a peer by its token.
TEST(ExtOrigin, AllowedOriginsAndPrintableHeaders) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"moz-extension://", true},
      {"moz-extension://4b1d6e1c-0000-4000-8000-000000000000", true},
      {"moz-extension://anything/at/all", true},
      // No Chromium build id is configured: every chrome-extension origin goes by the token.
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop//", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmno", false},
      {"chrome-extension://", false},
      {"https://example.com", false},
      {"MOZ-EXTENSION://x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_allowed_extension_origin(c.origin), c.allowed);
  }
  // A tab survives, but one byte outside ASCII or one NUL turns the whole header into an empty
  // string rather than dropping just that byte.
  EXPECT_EQ(printable_origin("moz-extension://a\tb"), "moz-extension://a\tb");
  EXPECT_EQ(printable_origin("moz-extension://\xC3\xA9"), "");
  // The length is given because the text holds a NUL: 16 characters of scheme, then a, NUL and b
  // make 19. Built from the literal alone, the string would end after the a and the case would
  // test nothing.
  EXPECT_EQ(printable_origin(std::string("moz-extension://a\0b", 19)), "");
}

// The two verdicts are independent: a hello can be recognised as a development build and still be
// refused, as the first row shows. dev needs both the extension's client name and devBrowser as a
// JSON true; the text "true" does not count.
TEST(ExtHello, AdmissionNeedsTokenOrOriginEvenForDevelopmentBuilds) {
  Json dev = {{"type", "hello"}, {"client", "qelvane-extension"}, {"devBrowser", true}};
  Json dev_token = dev;
  dev_token["token"] = "t";
  Json other_client = dev_token;
  other_client["client"] = "someone";
  Json dev_text = dev;
  dev_text["devBrowser"] = "true";
  struct Case {
    const char* name;
    Json hello;
    bool origin_allowed;
    std::string token;
    bool accepted, dev;
  };
  // A token counts only as a JSON string equal to the expected one, so "T" against "t" and the
  // number 1 against "1" both fail. An empty expected token matches nothing, otherwise an empty
  // token file would open the link to a hello with an empty token. The last row shows that an
  // allowed origin does not rescue a hello that is not an object.
  const Case cases[] = {
      {"development hello alone", dev, false, "t", false, true},
      {"development hello with token", dev_token, false, "t", true, true},
      {"development hello from an allowed origin", dev, true, "", true, true},
      {"another client is no development build", other_client, false, "t", true, false},
      {"devBrowser as text", dev_text, false, "t", false, false},
      {"token differs", Json{{"token", "T"}}, false, "t", false, false},
      {"empty token file admits no empty token", Json{{"token", ""}}, false, "", false, false},
      {"token as number", Json{{"token", 1}}, false, "1", false, false},
      {"not an object", Json(nullptr), true, "t", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloVerdict v = judge_hello(c.hello, c.origin_allowed, c.token);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.dev, c.dev);
  }
  // An empty version is kept as it is, while a missing one becomes a question mark; the browser
  // name falls back to "browser" in both cases.
  EXPECT_EQ(hello_label(Json{{"browser", ""}, {"version", ""}}), "browser v");
  EXPECT_EQ(hello_label(Json::object()), "browser v?");
  EXPECT_EQ(connected_line(true, true, "Edge v2", false), "browser extension connected (Edge v2)");
}

// The link listens one port above the given one. Port 65535 has no successor in 16 bits and would
// wrap to 0, so it stays where it is.
TEST(ExtLinkPort, SaturatesAtTheTopPort) {
  EXPECT_EQ(extension_link_port(50888), 50889);
  EXPECT_EQ(extension_link_port(65534), 65535);
  EXPECT_EQ(extension_link_port(65535), 65535);
}

// Each test gets its own application state, so the run log, the outbox and the last result carry
// nothing over from another test.
class ExtState : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    state_ = make_app_state(default_settings(), std::nullopt);
  }
  AppStateHandle state_;
};

// Kind and colour are set separately: "error" keeps its kind and turns red, whereas "warning" is
// logged as kind info in orange. An unknown kind, including "Warning" with a capital, becomes
// plain info. A missing text or time counts as empty, which leaves the space before the bracket in
// "[browser c7 ]".
TEST_F(ExtState, BrowserLogLinesTakeKindColourAndPrefix) {
  struct Case {
    Json message;
    std::string kind, colour, text;
  };
  const Case cases[] = {
      {{{"type", "log"}, {"text", "abc"}}, "info", "", "[browser] abc"},
      {{{"type", "log"}}, "info", "", "[browser] "},
      {{{"type", "log"}, {"kind", "echo"}, {"text", "e"}}, "echo", "", "[browser] e"},
      {{{"type", "log"}, {"kind", "error"}, {"text", "e"}}, "error", "red", "[browser] e"},
      {{{"type", "log"}, {"kind", "status"}, {"text", "s"}}, "status", "", "[browser] s"},
      {{{"type", "log"}, {"kind", "warning"}, {"text", "w"}}, "info", "orange", "[browser] w"},
      {{{"type", "log"}, {"kind", "Warning"}, {"text", "w"}}, "info", "", "[browser] w"},
      {{{"type", "browser_call_log"}, {"id", "c7"}, {"time", "12:00:01"}, {"text", "abc"}},
       "info",
       "",
       "[browser c7 12:00:01] abc"},
      {{{"type", "browser_call_log"}, {"id", "c7"}, {"text", "abc"}},
       "info",
       "",
       "[browser c7 ] abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    log_extension_line(*state_, c.message);
    // The cases share one state and its log grows with each of them, so the entry to check is the
    // last one.
    LogEntry e = state_->run_log.get().back();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.color, c.colour);
    EXPECT_EQ(e.text, c.text);
  }
}

TEST_F(ExtState, StatusBeforeAnyRunAndItsFingerprint) {
  Json m = build_status_message(*state_);
  EXPECT_EQ(m["type"], "status");
  EXPECT_EQ(m["appVersion"], "2.1.43");
  EXPECT_EQ(m["hostVersion"], "2.1.43");
  EXPECT_EQ(m["running"], false);
  EXPECT_EQ(m["engineRunning"], false);
  EXPECT_EQ(m["lastResult"], "");
  EXPECT_EQ(m["runtimeS"], 0.0);
  EXPECT_EQ(m["mcp"], (Json{{"status", "off"}, {"tool", ""}}));
  EXPECT_EQ(m["settings"], settings_to_json(settings_snapshot(*state_)));
  EXPECT_TRUE(m["permissions"].is_object());
  for (const char* key : {"dataDir", "homeDir", "settingsPath", "keysPath", "macroDir"}) {
    EXPECT_TRUE(m[key].is_string() && !m[key].get<std::string>().empty()) << key;
  }
  // Each part is JSON text, so strings keep their quotes: an empty lastResult shows as two quote
  // characters, which differs from the bare null of a missing field.
  EXPECT_EQ(status_fingerprint(m), "false|\"\"|\"off\"|\"\"");

  state_->editor.lock()->name = "a.d.js";
  state_->last_result.set(LastResult{true, "x"});
  // Running calls are joined in list order with a middle dot, the UTF-8 bytes C2 B7. The
  // fingerprint takes mcp.status and not mcp.tool, so these calls leave its third part at "off".
  state_->mcp_calls.lock()->calls = {McpCall{1, "agent: run_macro"}, McpCall{2, "agent: list"}};
  Json after = build_status_message(*state_);
  EXPECT_EQ(after["lastResult"], "failed");
  EXPECT_EQ(after["mcp"]["tool"], "agent: run_macro \xC2\xB7 agent: list");
  EXPECT_EQ(after["editor"], (Json{{"name", "a.d.js"}, {"dirty", false}}));
  EXPECT_EQ(status_fingerprint(after), "false|\"failed\"|\"off\"|\"a.d.js\"");
  EXPECT_EQ(status_fingerprint(Json::object()), "null|null|null|null");
}

// Records of connections 1 and 2 are mixed in the shared state, then connection 1 is released.
// What it owned must go or end with an error, and what connection 2 owned must stay.
TEST_F(ExtState, ReleaseLetsGoOfOneConnectionOnly) {
  AppState& s = *state_;
  // Connection 1 has two peer entries, so a release that stopped at the first match would leave
  // one behind.
  s.extension_peers.set({ExtensionPeer{"A v1", 1, true}, ExtensionPeer{"B v1", 2, true},
                         ExtensionPeer{"A2 v1", 1, false}});
  // The owners alternate to show that removal keeps the order of the remaining messages: n = 2,
  // then n = 4.
  s.outbox.set({OutboxMessage{1, Json{{"n", 1}}}, OutboxMessage{2, Json{{"n", 2}}},
                OutboxMessage{1, Json{{"n", 3}}}, OutboxMessage{2, Json{{"n", 4}}}});
  s.pending_calls.lock()->emplace("c1", PendingCallResult{1, Json::object()});
  s.pending_calls.lock()->emplace("c2", PendingCallResult{2, Json::object()});
  s.caller.set(MacroCallOrigin{"c1", "m.d.js", 1});
  // The call already holds a successful result, and the release still has to replace it with the
  // disconnect error.
  s.browser_call.set(BrowserCall{"b1", Json{{"ok", true}}, 1});
  {
    // The inner block gives the lock back before the release, which clears the deadline in this
    // same record.
    auto lease = s.visual_check.lock();
    lease->owner_connection = 1;
    lease->until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    lease->nonce = 9;
  }
  start_browser_run(s, ExtensionPeer{"A v1", 1, true}, "web.js", std::nullopt);

  release_extension_connection(s, 1);

  EXPECT_EQ(s.extension_peers.get(), (std::vector<ExtensionPeer>{ExtensionPeer{"B v1", 2, true}}));
  auto outbox = s.outbox.get();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].message["n"], 2);
  EXPECT_EQ(outbox[1].message["n"], 4);
  auto pending = s.pending_calls.get();
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.count("c2"));
  EXPECT_TRUE(s.stop_flag.load());
  EXPECT_EQ(stop_reason(s), "calling browser disconnected");
  EXPECT_TRUE(s.caller.get().has_value());  // stays until the run ends
  EXPECT_EQ(s.browser_call.get()->result,
            (Json{{"ok", false}, {"error", "browser extension disconnected"}}));
  EXPECT_FALSE(s.visual_check.get().until.has_value());
  // Only the deadline is cleared; the nonce keeps its value of 9.
  EXPECT_EQ(s.visual_check.get().nonce, 9u);
  EXPECT_FALSE(browser_run_active(s));
  auto last = s.last_result.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->error, "the browser extension disconnected");

  // Another connection's records are not touched.
  s.stop_flag = false;
  // The flag was lowered first because the earlier release had raised it. The caller record still
  // names connection 1, so a release that ignored the id would raise it again here.
  release_extension_connection(s, 3);
  EXPECT_FALSE(s.stop_flag.load());
  EXPECT_EQ(s.outbox.get().size(), 2u);
}

}  // namespace
}  // namespace qel
