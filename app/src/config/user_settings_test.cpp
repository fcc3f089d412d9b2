/*
 * Checks the settings code at two levels: conversions done in memory, and loading or saving
 * against real files. The table tests start from a default Settings, run one conversion and
 * compare the result, with a trace naming the row that failed. The SettingsFiles tests plant files
 * under a temporary home, call load_settings or save_settings, then compare the record, the
 * warnings and what is left on disk. Warning texts and their order are compared literally, so
 * rewording or reordering a message breaks these tests.
 */
#include "config/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "config/private_home.h"
#include "host/settings.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded with its text but does not stop the test: the caller goes on with a
// default Json value instead of dereferencing a failed result.
Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

TEST(ReadSettingsJson, AppliesOnlyValidValues) {
  struct Case {
    const char* json;
    Settings want;
  };
  // Builds an expected record from the defaults plus the changes made by f. An empty f therefore
  // states that the input must leave the whole record as it was.
  auto with = [](auto f) {
    Settings s;
    f(s);
    return s;
  };
  // The port rows pin both ends of the range: 1 and 65535 are taken, 0 and 65536 are not. 50900.0
  // and 5e4 are refused although their values are whole, because the number must be written as an
  // integer. Choices are compared after trimming but with case: " off " gives "off", while "OFF"
  // matches nothing and ends as the first choice, "top-left".
  const Case cases[] = {
      {R"({"failsafeCorner": "OFF"})", with([](Settings&) {})},
      {R"({"failsafeCorner": " off "})", with([](Settings& s) { s.failsafeCorner = "off"; })},
      {R"({"failsafeCorner": 0})", with([](Settings&) {})},
      {R"({"failsafeCorner": ""})", with([](Settings&) {})},
      {R"({"mcpBridgePort": 65535})", with([](Settings& s) { s.mcpBridgePort = 65535; })},
      {R"({"mcpBridgePort": 1})", with([](Settings& s) { s.mcpBridgePort = 1; })},
      {R"({"mcpBridgePort": 65536})", with([](Settings&) {})},
      {R"({"mcpBridgePort": 0})", with([](Settings&) {})},
      {R"({"mcpBridgePort": -1})", with([](Settings&) {})},
      {R"({"mcpBridgePort": 50900.0})", with([](Settings&) {})},
      {R"({"mcpBridgePort": 5e4})", with([](Settings&) {})},
      {R"({"mcpBridgePort": "50900"})", with([](Settings&) {})},
      {R"({"storageMode": ""})", with([](Settings& s) { s.storageMode = ""; })},
      {R"({"storageMode": 3})", with([](Settings&) {})},
      {"{\"macroDir\": \"\\u3000 /m/x \\t\"}", with([](Settings& s) { s.macroDir = "/m/x"; })},
      {R"({"aiLabel": " L ", "extVersion": "3.0", "qelvaneTier": "gold"})", with([](Settings& s) {
         s.aiLabel = "L";
         s.extVersion = "3.0";
         // The tier is stored as any text here; "gold" is not checked against a list, unlike
         // failsafeCorner.
         s.qelvaneTier = "gold";
       })},
      {R"({"mcpBridgeEnabled": false, "desktopAppEnabled": 0, "playDesktopAnimations": "no"})",
       with([](Settings& s) { s.mcpBridgeEnabled = false; })},
      {R"({"keys": "x", "ocrEngine": 2, "displayHint": "a"})", with([](Settings&) {})},
      {R"({"aiProvider": {"provider": "anthropic", "model": "m", "apiKey": "k"}})",
       with([](Settings&) {})},
      {R"([1, 2])", with([](Settings&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Settings s;
    // Calls the plain reader, not apply_settings_json, so the row with an aiProvider object must
    // change nothing: that form is left to read_ai_provider.
    read_settings_json(s, parse(c.json));
    EXPECT_EQ(s, c.want);
  }
}

TEST(ReadSettingsJson, KeysObjectReplacesOnlyTheNamedKeys) {
  Settings s;
  s.keys = ApiKeys{"q", "o", "a", "l", "c"};
  // A key that is absent keeps its old value, but one present with a wrong type is cleared:
  // "local": 5 turns "l" into "", while "q", "o" and "c" stay.
  read_settings_json(s, parse(R"({"keys": {"anthropic": " k ", "local": 5}})"));
  EXPECT_EQ(s.keys, (ApiKeys{"q", "o", "k", "", "c"}));
}

TEST(ReadAiProvider, ByProviderKind) {
  struct Case {
    const char* json;
    void (*expect)(const Settings&);
  };
  // The provider text decides which model and key fields are filled. For qelvane, the pro tier
  // needs both the exact text "pro" and an apiKey; otherwise the record falls back to tier "free"
  // with the placeholder key.
  const Case cases[] = {
      {R"({"aiProvider": {"provider": "anthropic", "model": " m ", "apiKey": "k"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.aiProvider, "anthropic");
         EXPECT_EQ(s.anthropicModel, "m");
         EXPECT_EQ(s.keys.anthropic, "k");
       }},
      {R"({"aiProvider": {"provider": "local", "model": "llama", "baseURL": "http://h:1/v1", "apiKey": "lk"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.aiProvider, "local");
         EXPECT_EQ(s.localAIModel, "llama");
         EXPECT_EQ(s.localAIBaseURL, "http://h:1/v1");
         EXPECT_EQ(s.keys.local, "lk");
       }},
      {R"({"aiProvider": {"provider": "openrouter", "model": "", "apiKey": ""}})",
       [](const Settings& s) {
         EXPECT_EQ(s.aiProvider, "openrouter");
         // An empty model in the object does not overwrite the stored one, so the value seeded
         // before the call survives.
         EXPECT_EQ(s.openRouterModel, "old-or");
         EXPECT_EQ(s.keys.openrouter, "");
       }},
      {R"({"aiProvider": {"provider": "qelvane", "tier": "pro", "installId": " id1 "}})",
       [](const Settings& s) {
         EXPECT_EQ(s.qelvaneTier, "free");
         EXPECT_EQ(s.keys.qelvaneAi, kFreeTierKey);
         EXPECT_EQ(s.installId, "id1");
       }},
      {R"({"aiProvider": {"provider": "qelvane", "tier": "PRO", "apiKey": "pk"}})",
       [](const Settings& s) {
         // The tier is compared with case, so "PRO" counts as not pro and even the supplied key
         // "pk" gives way to the placeholder.
         EXPECT_EQ(s.qelvaneTier, "free");
         EXPECT_EQ(s.keys.qelvaneAi, kFreeTierKey);
       }},
      {R"({"aiProvider": {"provider": "qelvane", "tier": "pro", "apiKey": "pk"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.qelvaneTier, "pro");
         EXPECT_EQ(s.keys.qelvaneAi, "pk");
       }},
      {R"({"aiProvider": {"provider": "", "model": "m", "label": "L"}})",
       [](const Settings& s) {
         // An empty provider makes the whole object void: the label beside it is dropped too, and
         // the default provider stays.
         EXPECT_EQ(s.aiProvider, "qelvane");
         EXPECT_EQ(s.aiLabel, "");
       }},
      {R"({"aiProvider": {"provider": "Local", "label": " Mine ", "extVersion": "9"}})",
       [](const Settings& s) {
         // A provider of unknown spelling is kept as written, and the label and extVersion are
         // still taken from the object.
         EXPECT_EQ(s.aiProvider, "Local");
         EXPECT_EQ(s.localAIModel, "");
         EXPECT_EQ(s.aiLabel, "Mine");
         EXPECT_EQ(s.extVersion, "9");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Settings s;
    s.openRouterModel = "old-or";
    apply_settings_json(s, parse(c.json));
    c.expect(s);
  }
}

TEST(ReadApiKeys, TrimsTextsAndEmptiesTheRest) {
  // Builds a new record from nothing, so absent and non-text keys both come out empty. This
  // differs from the "keys" object of settings.json, which is merged over existing keys.
  ApiKeys k = read_api_keys(parse(R"({"anthropic": "  a \n", "local": 7, "extra": "x"})"));
  EXPECT_EQ(k, (ApiKeys{"", "", "a", "", ""}));
  EXPECT_EQ(read_api_keys(parse("[\"a\"]")), ApiKeys{});
  Json j = api_keys_to_json(ApiKeys{"q", "", "", "", "o"});
  EXPECT_EQ(json_text(j),
            R"({"anthropic":"","local":"","ocrSpace":"o","openrouter":"","qelvaneAi":"q"})");
}

TEST(SettingsToJson, DefaultsInKeyOrderWithTheirTypes) {
  Settings s;
  // These four fields are filled to prove that they stay out of the output, which must not carry
  // keys into settings.json.
  s.keys.anthropic = "secret";
  s.installId = "id";
  s.aiLabel = "label";
  s.warnings = {"w"};
  EXPECT_EQ(json_text(settings_to_json(s)),
            R"({"aiProvider":"qelvane","anthropicModel":"","desktopAppEnabled":true,)"
            R"("failsafeCorner":"top-left","localAIBaseURL":"","localAIModel":"","macroDir":"",)"
            R"("mcpBridgeEnabled":true,"mcpBridgePort":50888,"openRouterModel":"",)"
            R"("playDesktopAnimations":true,"qelvaneTier":"free","storageMode":"browser"})");
}

TEST(SettingsToJson, ReadsBackToTheSameRecord) {
  Settings s;
  s.storageMode = "zfile";
  s.macroDir = "/x";
  s.failsafeCorner = "off";
  s.mcpBridgePort = 1234;
  s.playDesktopAnimations = false;
  Settings back;
  // Comparing whole records works because the fields that are not written were left at their
  // defaults on both sides. A test value set in one of them would be lost on the way.
  read_settings_json(back, settings_to_json(s));
  EXPECT_EQ(back, s);
}

TEST(AiProvider, SelectionTable) {
  struct Case {
    const char* name;
    void (*setup)(Settings&);
    AiProviderConfig want;
  };
  // The version reported when the record has no extVersion; the anthropic row sets one and gets
  // "3.1" instead.
  const std::string app_version = "app-" + std::string(kVersion);
  const Case cases[] = {
      {"capital Local is the maker's service",
       [](Settings& s) {
         // Provider names are matched with case. "Local" is not "local", so it gets the maker's
         // address and the free-tier label, while the provider text itself is passed on unchanged.
         s.aiProvider = "Local";
         s.installId = "ID";
       },
       {"Local", "ID", std::string(kQelvaneAiBaseUrl), "qelvane-free", "Qelvane AI (free tier)",
        "ID", app_version}},
      {"local default endpoint",
       [](Settings& s) { s.aiProvider = "local"; },
       {"local", "", std::string(kLocalAiBaseUrl), "", "Local AI", "", app_version}},
      {"local own endpoint and key",
       [](Settings& s) {
         s.aiProvider = "local";
         s.localAIBaseURL = "http://box:8080/v1";
         s.localAIModel = "m";
         // The local key is handed on with its spaces; trimming is the readers' work, and this
         // record was filled directly.
         s.keys.local = " lk ";
       },
       {"local", " lk ", "http://box:8080/v1", "m", "Local AI", "", app_version}},
      {"free tier uses the install id",
       [](Settings& s) { s.installId = "INST"; },
       {"qelvane", "INST", std::string(kQelvaneAiBaseUrl), "qelvane-free", "Qelvane AI (free tier)",
        "INST", app_version}},
      {"placeholder in any case",
       [](Settings& s) {
         s.installId = "INST";
         // The placeholder is recognized after trimming and without regard to case, and the
         // install id then takes the place of the key.
         s.keys.qelvaneAi = " QELVANE-Free-TIER ";
       },
       {"qelvane", "INST", std::string(kQelvaneAiBaseUrl), "qelvane-free", "Qelvane AI (free tier)",
        "INST", app_version}},
      {"blank key",
       [](Settings& s) {
         s.installId = "INST";
         s.keys.qelvaneAi = "   ";
       },
       {"qelvane", "INST", std::string(kQelvaneAiBaseUrl), "qelvane-free", "Qelvane AI (free tier)",
        "INST", app_version}},
      {"pro key",
       [](Settings& s) {
         s.installId = "INST";
         s.keys.qelvaneAi = "pk-1";
         // A real key outweighs the tier field: with "pk-1" the label says PRO although
         // qelvaneTier is "free".
         s.qelvaneTier = "free";
       },
       {"qelvane", "pk-1", std::string(kQelvaneAiBaseUrl), "qelvane-free", "Qelvane AI (PRO tier)",
        "INST", app_version}},
      {"anthropic",
       [](Settings& s) {
         s.aiProvider = "anthropic";
         s.anthropicModel = "claude";
         s.keys.anthropic = "ak";
         s.extVersion = "3.1";
       },
       {"anthropic", "ak", "", "claude", "Anthropic", "", "3.1"}},
      {"openrouter with label",
       [](Settings& s) {
         s.aiProvider = "openrouter";
         // The free-tier placeholder is no credential for another provider, so it is turned into
         // an empty key rather than sent.
         s.keys.openrouter = "qelvane-free-tier";
         s.aiLabel = "Mine";
       },
       {"openrouter", "", std::string(kOpenRouterBaseUrl), "", "Mine", "", app_version}},
      {"no provider",
       [](Settings& s) {
         // Without a provider even the install id and the version stay empty, which lets callers
         // compare with a default AiProviderConfig.
         s.aiProvider = "";
         s.installId = "x";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.setup(s);
    EXPECT_EQ(effective_ai_provider(s), c.want);
  }
}

TEST(AiProvider, Label) {
  EXPECT_EQ(provider_label(AiProviderConfig{}), "not configured");
  Settings s;
  s.aiProvider = "local";
  EXPECT_EQ(provider_label(effective_ai_provider(s)), "Local AI (default model)");
  s.localAIModel = "llama3";
  EXPECT_EQ(provider_label(effective_ai_provider(s)), "Local AI (llama3)");
}

TEST(InstallId, FormAndSpread) {
  std::set<std::string> seen;
  for (uint64_t seed : {1ULL, 3ULL, 0x123456789ULL, ~0ULL}) {
    std::string id = make_install_id_from_seed(seed);
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(8, 4), kInstallIdDigits);
    for (size_t i = 0; i < id.size(); ++i) {
      // Positions 8 to 11 hold the fixed group, whose '0' is not in the alphabet, so they are left
      // out of the alphabet check.
      if (i >= 8 && i < 12) continue;
      EXPECT_NE(kInstallIdAlphabet.find(id[i]), std::string_view::npos) << i;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(make_install_id_from_seed(77), make_install_id_from_seed(77));
  std::string fresh = make_install_id();
  EXPECT_EQ(fresh.size(), 20u);
  // The prefix "app-" marks an old id that load_settings replaces. A new id cannot start with it,
  // since the alphabet has no '-'; otherwise a fresh id could be replaced at the next start.
  EXPECT_NE(fresh.rfind("app-", 0), 0u);
}

// Gives the file tests their paths. settings.json and keys.json lie in app_home(), config.json in
// the profile's .config folder; paths are worked out at each call, so they follow the temporary
// home.
class SettingsFiles : public test::TempHome {
 protected:
  fs::path settings_path() const { return app_home() / "settings.json"; }
  fs::path keys_path() const { return app_home() / "keys.json"; }
  fs::path config_path() const { return home_ / ".config" / "Qelvane RPA" / "config.json"; }
};

TEST_F(SettingsFiles, FirstStartCreatesTheFilesAndSecondCreatesNothing) {
  Settings s = load_settings();
  // Two warnings exactly: making the install id, the example file and the macros folder is silent.
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0],
            "created " + settings_path().string() + " (migrated from the app's config.json)");
  EXPECT_EQ(s.warnings[1], "created " + keys_path().string() + " with the free-tier placeholder");
  EXPECT_EQ(s.keys.qelvaneAi, kFreeTierKey);

  auto settings = read_json_file(settings_path());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, settings_to_json(default_settings()));

  auto keys = read_json_file(keys_path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)["_comment"], keys_json_comment());
  EXPECT_EQ((*keys)["qelvaneAi"], kFreeTierKey);
  // The five keys plus "_comment".
  EXPECT_EQ(keys->size(), 6u);
  struct stat st {};
  ASSERT_EQ(stat(keys_path().c_str(), &st), 0);
  // The mask leaves the permission bits; keys.json must be readable and writable by its owner
  // alone from the moment a first start has made it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto example = read_json_file(app_home() / "settings.example.json");
  ASSERT_TRUE(example.ok());
  EXPECT_EQ((*example)["_comment"].size(), 12u);
  EXPECT_EQ((*example)["mcpBridgePort"], 50888);

  auto cfg = read_json_file(config_path());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)["installId"], s.installId);
  EXPECT_EQ(s.installId.size(), 20u);
  EXPECT_TRUE(fs::is_directory(app_home() / "macros"));

  // The texts are kept so that the second load can be shown to leave both files byte for byte
  // alone, not just equal in meaning.
  std::string before_settings = read(settings_path()), before_keys = read(keys_path());
  Settings again = load_settings();
  // The streamed front() is evaluated only when the check fails, and then the list has an entry,
  // so an empty list is no problem here.
  EXPECT_TRUE(again.warnings.empty()) << again.warnings.front();
  EXPECT_EQ(again.installId, s.installId);
  EXPECT_EQ(read(settings_path()), before_settings);
  EXPECT_EQ(read(keys_path()), before_keys);
}

TEST_F(SettingsFiles, MigratesSettingsFromConfigJson) {
  write(config_path(), R"({"mcpBridgePort": 50999, "failsafeCorner": "off", "installId": "abc"})");
  Settings s = load_settings();
  EXPECT_EQ(s.mcpBridgePort, 50999);
  EXPECT_EQ(s.failsafeCorner, "off");
  EXPECT_EQ(s.installId, "abc");
  auto written = read_json_file(settings_path());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["mcpBridgePort"], 50999);
  // The whole record is written, not just the two settings found in config.json. The install id is
  // not among the thirteen keys and stays in config.json.
  EXPECT_EQ(written->size(), 13u);
}

TEST_F(SettingsFiles, BrokenFilesGiveWarningsAndKeepFiles) {
  write(settings_path(), "[1, 2]");
  write(keys_path(), "not json");
  write(config_path(), R"({"installId": "  spaced  "})");
  Settings s = load_settings();
  ASSERT_EQ(s.warnings.size(), 2u);
  // A file that parses but holds no object gets its own message, apart from the one for invalid
  // JSON. The escaped bytes are the UTF-8 form of a long dash.
  EXPECT_EQ(s.warnings[0],
            settings_path().string() + " is not a JSON object \xE2\x80\x94 using defaults");
  // rfind with position 0 is a prefix test. The parser's own message follows the colon, so only
  // the start and the end of the warning are fixed.
  EXPECT_EQ(s.warnings[1].rfind("invalid JSON in " + keys_path().string() + ": ", 0), 0u)
      << s.warnings[1];
  EXPECT_NE(s.warnings[1].find(" \xE2\x80\x94 keys unavailable until it is fixed"),
            std::string::npos);
  // A user's damaged file must be left as it is, so that it can still be repaired by hand.
  EXPECT_EQ(read(settings_path()), "[1, 2]");
  EXPECT_EQ(read(keys_path()), "not json");
  // The id from config.json is used untrimmed, unlike one that arrives in an aiProvider object.
  EXPECT_EQ(s.installId, "  spaced  ");
  Settings defaults = default_settings();
  EXPECT_EQ(s.mcpBridgePort, defaults.mcpBridgePort);
}

TEST_F(SettingsFiles, InvalidSettingsKeepDefaultsAndKeysFromSettingsSurviveBrokenKeys) {
  write(settings_path(), R"({"mcpBridgePort": 5, "keys": {"anthropic": "from-settings"}})");
  write(keys_path(), "{oops");
  Settings s = load_settings();
  EXPECT_EQ(s.mcpBridgePort, 5);
  // An unreadable keys.json contributes nothing, so it does not wipe the key already read from
  // settings.json.
  EXPECT_EQ(s.keys.anthropic, "from-settings");

  write(settings_path(), "{\"mcpBridgePort\": 7,");
  Settings broken = load_settings();
  // At least one, because keys.json is still broken and may add its own warning after this one.
  ASSERT_GE(broken.warnings.size(), 1u);
  EXPECT_EQ(broken.warnings[0].rfind("invalid JSON in " + settings_path().string(), 0), 0u);
  EXPECT_NE(broken.warnings[0].find(" \xE2\x80\x94 keeping defaults until it is fixed"),
            std::string::npos);
  // Nothing carries over from the earlier load: the port is the default again, neither the 5 read
  // before nor the 7 in the cut-off text.
  EXPECT_EQ(broken.mcpBridgePort, 50888);
}

TEST_F(SettingsFiles, OldInstallIdIsReplaced) {
  // homeDir stands for any other member of config.json: replacing the id must merge into the file,
  // not rewrite it from the record.
  write(config_path(), R"({"installId": "app-123", "homeDir": ""})");
  Settings s = load_settings();
  ASSERT_FALSE(s.warnings.empty());
  // The files created at this first start are reported earlier, so the id message is looked for at
  // the end.
  EXPECT_EQ(s.warnings.back(),
            "install id app-123 replaced by " + s.installId + " (the AI proxy's free-tier format)");
  EXPECT_EQ(s.installId.size(), 20u);
  auto cfg = read_json_file(config_path());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)["installId"], s.installId);
  EXPECT_EQ((*cfg)["homeDir"], "");
}

TEST_F(SettingsFiles, OldMacroFolderIsCopiedOnce) {
  fs::path old_dir = home_ / ".config" / "Qelvane RPA" / "macros";
  write(old_dir / "a.js", "a");
  // The count covers files of every kind in subfolders too: a.js and sub/b.txt make 2, and the
  // folder "sub" is not counted.
  write(old_dir / "sub" / "b.txt", "b");
  Settings s = load_settings();
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_EQ(s.warnings.back(), "copied 2 macro files from " + old_dir.string() + " to " +
                                   (app_home() / "macros").string() + " (the old folder is kept)");
  EXPECT_EQ(read(app_home() / "macros" / "a.js"), "a");
  EXPECT_EQ(read(app_home() / "macros" / "sub" / "b.txt"), "b");
  EXPECT_TRUE(fs::exists(old_dir / "a.js"));
  // The second load finds a.js in the current folder, so it does not copy or report again.
  EXPECT_TRUE(load_settings().warnings.empty());
}

TEST_F(SettingsFiles, CurrentFolderWithScriptsGetsNothingCopied) {
  write(home_ / ".config" / "Qelvane RPA" / "macros" / "a.js", "a");
  // One script in the current folder is enough to stop the copy, which protects the user's present
  // macros from being mixed with old ones.
  write(app_home() / "macros" / "mine.js", "m");
  load_settings();
  EXPECT_FALSE(fs::exists(app_home() / "macros" / "a.js"));
  EXPECT_TRUE(folder_has_js(app_home() / "macros"));
  // A name that is just ".js" has no extension in std::filesystem terms, so it does not count as a
  // script. An absent folder answers false as well.
  write(home_ / "dotonly" / ".js", "");
  EXPECT_FALSE(folder_has_js(home_ / "dotonly"));
  EXPECT_FALSE(folder_has_js(home_ / "absent"));
}

TEST_F(SettingsFiles, SaveMergesAndKeepsUnknownKeys) {
  // One case of each kind for the merge: a key the program does not know, an object where the
  // record holds a text, and a value to overwrite.
  write(settings_path(),
        R"({"ocrEngine": 2, "aiProvider": {"provider": "local"}, "mcpBridgePort": 1})");
  write(keys_path(), R"({"_comment": "mine", "anthropic": "old"})");
  Settings s;
  s.mcpBridgePort = 50900;
  s.aiProvider = "local";
  s.keys.anthropic = "new";
  // The spaces test that the macro folder is trimmed before it becomes the override read by
  // macros_dir().
  s.macroDir = "  " + (home_ / "elsewhere").string() + " ";
  ASSERT_TRUE(save_settings(s).ok());
  auto settings = read_json_file(settings_path());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["ocrEngine"], 2);
  // A full save replaces the object by the plain provider text. Code that must keep the object
  // uses save_settings_keys without naming aiProvider.
  EXPECT_EQ((*settings)["aiProvider"], "local");
  EXPECT_EQ((*settings)["mcpBridgePort"], 50900);
  // Thirteen written keys plus the kept ocrEngine.
  EXPECT_EQ(settings->size(), 14u);
  auto keys = read_json_file(keys_path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)["_comment"], "mine");
  EXPECT_EQ((*keys)["anthropic"], "new");
  EXPECT_EQ((*keys)["ocrSpace"], "");
  struct stat st {};
  ASSERT_EQ(stat(keys_path().c_str(), &st), 0);
  // The file was planted by an ordinary write, so this shows that saving sets the owner-only mode
  // on an existing file too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(macros_dir(), home_ / "elsewhere");
}

TEST_F(SettingsFiles, SaveReportsTheMergeErrorAndLeavesKeys) {
  write(settings_path(), "{bad");
  write(keys_path(), R"({"anthropic": "old"})");
  Settings s;
  s.keys.anthropic = "new";
  auto st = save_settings(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("invalid JSON in " + settings_path().string(), 0), 0u) << st.error();
  // settings.json is merged first and its error ends the save, so keys.json keeps its old text.
  // Swapping the two steps would store half of a failed save.
  EXPECT_EQ(read(keys_path()), R"({"anthropic": "old"})");
}

TEST_F(SettingsFiles, McpTokenIsTrimmedAndReadAfresh) {
  EXPECT_EQ(mcp_token(), "");
  write(home_ / ".qelvane_mcp_token", "\n  tok-1 \r\n");
  EXPECT_EQ(mcp_token(), "tok-1");
  write(home_ / ".qelvane_mcp_token", "tok-2");
  EXPECT_EQ(mcp_token(), "tok-2");
  // Bytes that are not valid UTF-8 count as no token, just like an absent file.
  write(home_ / ".qelvane_mcp_token", "\xFF\xFE");
  EXPECT_EQ(mcp_token(), "");
  // The token belongs to the profile folder itself; reading it must not create a copy in
  // app_home().
  EXPECT_FALSE(fs::exists(app_home() / ".qelvane_mcp_token"));
}

}  // namespace
}  // namespace qel
