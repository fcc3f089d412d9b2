// The messages of an admitted peer, sent by a real WebSocket client on 127.0.0.1.
#include "ext/ext_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "ext/fake_extension_client.h"
#include "ext/visual_chart_link.h"
#include "host/settings.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ExtClient;

using ExtMessages = test::LinkFixture;

// Counts entries whose text is exactly equal, adding each comparison as 0 or 1; a line that merely
// contains the text does not count.
size_t count_lines(const AppState& s, const std::string& text) {
  size_t n = 0;
  for (const auto& e : s.run_log.get()) n += e.text == text;
  return n;
}

// An unknown type is answered and logged but leaves the connection open: all the cases run over
// the same client.
TEST_F(ExtMessages, PingUnknownTypesAndALaterHello) {
  auto c = admitted();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send({{"type", "ping"}}));
  auto pong = c->next_of("pong");
  ASSERT_TRUE(pong);
  // The whole object is compared, so an extra member in the reply would fail too.
  EXPECT_EQ(*pong, (Json{{"type", "pong"}}));
  struct Case {
    std::string sent;
    std::string type;
  };
  // Types are matched by case, so "Ping" and "PING" are unknown. Text that is no JSON, a numeric
  // type and an absent type all read as the empty type.
  const Case cases[] = {{R"({"type":"Ping"})", "Ping"},
                        {R"({"type":"PING"})", "PING"},
                        {"not json", ""},
                        {R"({"type":7})", ""},
                        {R"({"kind":"x"})", ""},
                        {json_text(test::hello("tok-1")), "hello"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent);
    ASSERT_TRUE(c->send_text(k.sent));
    auto err = c->next_of("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err,
              (Json{{"type", "error"}, {"message", "unknown message type '" + k.type + "'"}}));
    EXPECT_TRUE(test::wait_log(*state_, "extension: unknown message type '" + k.type + "'"));
  }
  // Three of the six cases have the empty type, and each leaves its own log line.
  EXPECT_EQ(count_lines(*state_, "extension: unknown message type ''"), 3u);
  // The later hello was not taken as a new admission, which would have added a second peer.
  EXPECT_EQ(state_->extension_peers.get().size(), 1u);
}

TEST_F(ExtMessages, GetSaveAndListMacrosStayInsideTheFolder) {
  auto c = admitted();
  ASSERT_TRUE(c);
  const fs::path dir = macros_dir();
  // The slash becomes an underscore and the suffix is added, so the file lies in the folder itself
  // and not in a subfolder "web".
  ASSERT_TRUE(c->send({{"type", "save_macro"}, {"name", "web/login"}, {"script", "log(1)"}}));
  auto saved = c->next_of("macros");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["saved"], "web_login.js");
  // "saved" and "dir" exclude each other: a save does not repeat the folder, and the listing below
  // carries no saved name.
  EXPECT_FALSE(saved->contains("dir"));
  std::ifstream in(dir / "web_login.js");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "log(1)");

  // The C++ literal holds one backslash, which is replaced as the slash was. The name already ends
  // in ".js", so no second suffix is added.
  ASSERT_TRUE(c->send({{"type", "save_macro"}, {"name", "x\\y.js"}, {"script", "2"}}));
  saved = c->next_of("macros");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["saved"], "x_y.js");
  // Each name is searched for instead of comparing the whole list, so other macros in the folder
  // do not matter.
  auto names = (*saved)["names"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(names.begin(), names.end(), "web_login.js"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "x_y.js"), names.end());

  // A read uses the name that the save reported, not the "web/login" that was asked for.
  ASSERT_TRUE(c->send({{"type", "get_macro"}, {"name", "web_login.js"}}));
  auto got = c->next_of("macro");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Json{{"type", "macro"}, {"name", "web_login.js"}, {"script", "log(1)"}}));

  // A missing file names the macro and carries the system's text; no ".js" is added.
  ASSERT_TRUE(c->send({{"type", "get_macro"}, {"name", "web_login"}}));
  auto missing = c->next_of("error");
  ASSERT_TRUE(missing);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE((*missing)["message"].get<std::string>().starts_with("get_macro web_login: "))
      << *missing;

  // Names that climb out stay inside; a link that leads out is refused.
  std::ofstream(dir.parent_path() / "secret.js") << "secret";
  // The file exists one level up, so a lookup that followed the ".." would answer with a macro
  // message and no error would come.
  ASSERT_TRUE(c->send({{"type", "get_macro"}, {"name", "../secret.js"}}));
  auto inside = c->next_of("error");
  ASSERT_TRUE(inside);
  // The link makes up/secret.js a real path to the file outside, although the name holds no "..".
  // A check of the text of the name alone would let it through.
  fs::create_directory_symlink(dir.parent_path(), dir / "up");
  ASSERT_TRUE(c->send({{"type", "get_macro"}, {"name", "up/secret.js"}}));
  auto refused = c->next_of("error");
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["message"].get<std::string>().starts_with("get_macro up/secret.js: "));
  // The search includes the quotes because the error itself names up/secret.js. Only the file's
  // content sent as a JSON string would match.
  EXPECT_FALSE(refused->dump().find("\"secret\"") != std::string::npos);

  ASSERT_TRUE(c->send({{"type", "list_macros"}}));
  auto list = c->next_of("macros");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["dir"], dir.string());
  EXPECT_FALSE(list->contains("saved"));
}

// A save replaces the macro through a new file (a reader of the old one keeps it whole), writes
// nothing outside the folder through a link that leads out, dangling or not, and refuses a name
// with a line break rather than saving under another name.
TEST_F(ExtMessages, SaveMacroReplacesWholeAndRefusesWhatReadsRefuse) {
  auto c = admitted();
  ASSERT_TRUE(c);
  const fs::path dir = macros_dir();
  const fs::path outside = dir.parent_path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(dir / "big.js", std::ios::binary) << std::string(3 << 20, 'o'); }
  // Opened before the save, so this handle stays on the old file while the name moves on to the
  // new one. At 3 MiB the content is far larger than a stream buffer, so most of it is still
  // unread when the save happens.
  std::ifstream held(dir / "big.js", std::ios::binary);
  const std::string fresh(2 << 20, 'n');
  ASSERT_TRUE(c->send({{"type", "save_macro"}, {"name", "big"}, {"script", fresh}}));
  auto saved = c->next_of("macros");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["saved"], "big.js");
  // Read only after the save was confirmed. A file overwritten in place would now give 2 MiB, or
  // some 'n' bytes.
  std::string old((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old.size(), size_t(3 << 20));
  EXPECT_EQ(old.find_first_not_of('o'), std::string::npos) << "the old file was cut in place";
  std::ifstream now(dir / "big.js", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()),
            fresh);
  // The new file must not stay behind under a temporary name once it has taken the place of the
  // old one.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".big.js.")) << e.path();
  }

  // The third member is a prefix, so a case does not depend on how the message goes on.
  struct Case {
    const char* name;
    fs::path link_target;  // empty: no link
    std::string want;      // the start of the error message
  };
  // The first two links dangle, one with an absolute and one with a relative target, and the third
  // leads to a file that exists. The last two names need no link, since the line break alone
  // refuses them.
  const Case cases[] = {
      {"dl.js", outside / "dl.js", "save_macro: macro name refused: dl.js leads outside"},
      {"rel.js", "../outside/rel.js", "save_macro: macro name refused: rel.js leads outside"},
      {"out.js", outside / "existing.js", "save_macro: macro name refused: out.js leads outside"},
      {"inside\n", "", "save_macro: macro name refused: it holds a control character"},
      {"in\rside.js", "", "save_macro: macro name refused: it holds a control character"},
  };
  // Written before any save is tried, so its content can show afterwards whether one went through
  // the link.
  std::ofstream(outside / "existing.js") << "keep";
  for (const Case& k : cases) {
    if (!k.link_target.empty()) fs::create_symlink(k.link_target, dir / k.name);
  }
  // The save and the read share one loop, so both are tried on the same name in the same state of
  // the folder.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->send({{"type", "save_macro"}, {"name", k.name}, {"script", "evil()"}}));
    auto err = c->next_of("error");
    ASSERT_TRUE(err);
    EXPECT_TRUE((*err)["message"].get<std::string>().starts_with(k.want)) << *err;
    // The read refuses the same names.
    ASSERT_TRUE(c->send({{"type", "get_macro"}, {"name", k.name}}));
    ASSERT_TRUE(c->next_of("error"));
  }
  // fs::exists follows links, so the targets are checked under their own paths in the outside
  // folder.
  EXPECT_FALSE(fs::exists(outside / "dl.js"));
  EXPECT_FALSE(fs::exists(outside / "rel.js"));
  // These are the names that would appear if the line break were stripped from "inside\n", with
  // and without the added suffix.
  EXPECT_FALSE(fs::exists(dir / "inside.js"));
  EXPECT_FALSE(fs::exists(dir / "inside"));
  // The link to an existing file is the case where a write would destroy data, so the content is
  // compared and not just the presence of the file.
  std::ifstream kept(outside / "existing.js");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            "keep");
}

// Follows one changed setting from the message to the reply, the memory and the file.
TEST_F(ExtMessages, SettingsAreReadAndSaved) {
  auto c = admitted();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send({{"type", "get_settings"}}));
  auto s = c->next_of("settings");
  ASSERT_TRUE(s);
  // In this fixture the extension link listens one port above the bridge port, so the setting is
  // port_ - 1.
  EXPECT_EQ((*s)["settings"]["mcpBridgePort"], port_ - 1);
  for (const char* key : {"qelvaneAi", "openrouter", "anthropic", "local", "ocrSpace"}) {
    // Tests that each provider has a member, not that a key is set.
    EXPECT_TRUE((*s)["keys"].contains(key)) << key;
  }
  EXPECT_TRUE((*s)["installId"].is_string());
  EXPECT_TRUE((*s)["paths"].is_object()) << (*s)["paths"];

  // The port is sent with its present value, so only failsafeCorner changes.
  ASSERT_TRUE(c->send({{"type", "set_settings"},
                       {"settings", {{"failsafeCorner", "off"}, {"mcpBridgePort", port_ - 1}}}}));
  // The confirmation comes first and the status after it, and the test reads them in that order.
  auto ok = c->next_of("set_settings_ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Json{{"type", "set_settings_ok"}}));
  auto status = c->next_of("status");
  ASSERT_TRUE(status);
  // The same value is checked in the status, in the shared settings and in the file below, since
  // any one of them could lag behind the others.
  EXPECT_EQ((*status)["settings"]["failsafeCorner"], "off");
  EXPECT_EQ(settings_snapshot(*state_).failsafeCorner, "off");
  EXPECT_TRUE(test::wait_log(*state_, "settings updated by the browser extension"));
  auto file = read_json_file(settings_json_path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->value("failsafeCorner", ""), "off");

  // Without "settings" the unchanged settings are saved.
  ASSERT_TRUE(c->send({{"type", "set_settings"}}));
  ok = c->next_of("set_settings_ok");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(c->next_of("status"));
}

TEST_F(ExtMessages, RunScriptAnswersRunDoneLaterAndRefusesWhileBusy) {
  auto c = admitted();
  ASSERT_TRUE(c);
  // The script is four characters of white space, so it is logged with its length and then
  // refused. No name was sent, hence "extension" in the log line.
  ASSERT_TRUE(c->send({{"type", "run_script"}, {"id", 7}, {"script", " \n\t "}}));
  auto empty = c->next_of("error");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"type", "error"}, {"id", 7}, {"message", "run_script: empty script"}}));
  EXPECT_TRUE(test::wait_log(*state_, "extension: run_script \"extension\" (4 chars)"));

  // An object as id shows that the id is carried as any JSON value and not as text or a number.
  ASSERT_TRUE(c->send({{"type", "run_script"},
                       {"id", {{"k", 1}}},
                       {"name", "quick"},
                       {"script", "qel.log('from the extension');"}}));
  auto done = c->next_of("run_done", 30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Json{{"type", "run_done"}, {"id", {{"k", 1}}}, {"ok", true}, {"error", ""}}));
  bool saw_line = false;
  // The messages that next_of passed over while looking for run_done are kept in skipped. Finding
  // the script's line there shows that it came before the end of the run, tagged with the run's
  // name.
  for (const Json& m : c->skipped) {
    saw_line |= m["type"] == "log" && m["text"] == "from the extension" && m["run"] == "quick";
  }
  EXPECT_TRUE(saw_line);

  // Sleeps for 20 s, long enough to be still running when the second script arrives, and has no id
  // on purpose for the check of null below.
  ASSERT_TRUE(c->send({{"type", "run_script"}, {"name", "long"}, {"script", "qel.sleep(20000);"}}));
  // Without this wait the second request could arrive before the first run is marked as running.
  ASSERT_TRUE(test::wait_until([&] { return state_->running_flag.load(); }));
  ASSERT_TRUE(c->send({{"type", "run_script"}, {"id", "x"}, {"name", "second"}, {"script", "1"}}));
  auto busy = c->next_of("error");
  ASSERT_TRUE(busy);
  // The refusal carries the id of the second request; the first run goes on and has yet to be
  // answered.
  EXPECT_EQ(*busy,
            (Json{{"type", "error"}, {"id", "x"}, {"message", "a macro is already running"}}));
  EXPECT_TRUE(test::wait_log(
      *state_, "extension: run_script \"second\" refused \xE2\x80\x94 a macro is already running"));

  // Stop from the extension: the run ends stopped; run_done without an id has id null.
  ASSERT_TRUE(c->send({{"type", "stop"}}));
  auto stopped = c->next_of("run_done", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE((*stopped)["id"].is_null());
  // A stopped run counts as failed, and its error says who stopped it.
  EXPECT_EQ((*stopped)["ok"], false);
  EXPECT_NE((*stopped)["error"].get<std::string>().find("stopped by the user"), std::string::npos)
      << *stopped;
  EXPECT_EQ(stop_reason(*state_), "Stop in the browser extension");
  EXPECT_TRUE(test::log_has(*state_, "Stop requested by the browser extension"));
}

// The panel connection plays the run and the other one only sends the stop, so the path from one
// connection to another is covered.
TEST_F(ExtMessages, StopErrorAndRunDoneReachTheBrowserPlayedRun) {
  auto panel = admitted(/*runner=*/true);
  auto other = admitted();
  ASSERT_TRUE(panel && other);
  auto peer = side_panel_peer(*state_);
  ASSERT_TRUE(peer);
  start_browser_run(*state_, *peer, "web.js", std::nullopt);
  auto run_macro = panel->next_of("run_macro");
  ASSERT_TRUE(run_macro);
  // This id is chosen by the application and is a string, which is what makes on_error and
  // on_run_done apply to the run.
  const std::string run_id = (*run_macro)["id"];

  // A stop from another connection reaches the playing one through its outbox.
  ASSERT_TRUE(other->send({{"type", "stop"}}));
  EXPECT_TRUE(panel->next_of("stop"));

  // An error with a numeric id is only logged; run_done of another id changes nothing.
  ASSERT_TRUE(panel->send({{"type", "error"}, {"id", 5}, {"message", "boom"}}));
  EXPECT_TRUE(test::wait_log(*state_, "browser extension: boom"));
  ASSERT_TRUE(panel->send({{"type", "run_done"}, {"id", "app-other"}, {"ok", true}}));
  ASSERT_TRUE(panel->send({{"type", "get_status"}}));
  auto status = panel->next_of("status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(browser_run_active(*state_));
  // A run played in the browser counts as running while the engine in this process is idle, so the
  // two members differ.
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["engineRunning"], false);

  // With the id of the run the same message type now ends it and leaves its text as the error of
  // the last result.
  ASSERT_TRUE(panel->send({{"type", "error"}, {"id", run_id}, {"message", "tab closed"}}));
  EXPECT_TRUE(test::wait_until([&] { return !browser_run_active(*state_); }));
  auto last = state_->last_result.get();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->failed);
  EXPECT_EQ(last->error, "tab closed");

  // A second run is needed because the first has ended; its id is read afresh from the new
  // run_macro.
  start_browser_run(*state_, *peer, "web2.js", std::nullopt);
  run_macro = panel->next_of("run_macro");
  ASSERT_TRUE(run_macro);
  ASSERT_TRUE(panel->send({{"type", "run_done"}, {"id", (*run_macro)["id"]}, {"ok", true}}));
  EXPECT_TRUE(test::wait_until([&] { return !browser_run_active(*state_); }));
  // The success replaces the failed result of the run before.
  EXPECT_FALSE(state_->last_result.get()->failed);

  ASSERT_TRUE(panel->send({{"type", "log"}, {"kind", "warning"}, {"text", "careful"}}));
  EXPECT_TRUE(test::wait_log(*state_, "[browser] careful"));
}

TEST_F(ExtMessages, VisualChartRequestsGoToTheChartHandler) {
  auto c = admitted();
  ASSERT_TRUE(c);
  // No handler is installed yet. The request is still answered, with an error that carries its id.
  ASSERT_TRUE(c->send({{"type", "visual_chart"}, {"id", 1}, {"action", "status"}}));
  auto none = c->next_of("error");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["id"], 1);

  uint64_t asked_by = 0;
  // The handler holds references to locals of this test, so it has to be taken out again before
  // they go out of scope.
  install_visual_chart_handler(
      [&](const AppStateHandle&, uint64_t conn, const Json& m) -> Result<Json> {
        asked_by = conn;
        if (m.value("action", "") == "status") return Json{{"ready", false}};
        return error("visual_chart: supported actions are show, status, capture, hide");
      });
  ASSERT_TRUE(c->send({{"type", "visual_chart"}, {"id", "v1"}, {"action", "status"}}));
  auto result = c->next_of("visual_chart_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            (Json{{"type", "visual_chart_result"}, {"id", "v1"}, {"result", {{"ready", false}}}}));
  // The handler is told the connection that asked, by the id under which the peer is listed.
  EXPECT_EQ(asked_by, state_->extension_peers.get().at(0).connection_id);
  // A handler's error reaches the peer word for word, and a request without an id gets null in its
  // place.
  ASSERT_TRUE(c->send({{"type", "visual_chart"}, {"action", "spin"}}));
  auto refused = c->next_of("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            (Json{{"type", "error"},
                  {"id", nullptr},
                  {"message", "visual_chart: supported actions are show, status, capture, hide"}}));
  install_visual_chart_handler(nullptr);
}

}  // namespace
}  // namespace qel
