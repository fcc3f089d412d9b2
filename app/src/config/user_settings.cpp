/*
 * Turns settings and API keys into JSON and back, and saves them to settings.json and keys.json.
 * One table of fields drives reading, writing and lookup, so a setting is described in a single
 * place; each entry holds a pointer to its member, whose type selects how it is read. Reading
 * changes an existing Settings object and leaves alone what the JSON does not validly give. Saving
 * merges into the files, and also moves the process-wide macro folder override, so the running
 * program follows a new folder.
 */
#include "config/user_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include "config/macro_folder.h"
#include "host/settings.h"
#include "host/utf8.h"
#include "platform/fd_io.h"
#include "platform/folders.h"

namespace qel {
namespace {

// The trimmed text of a string member, or nothing for a missing member or another type.
std::optional<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return trim_unicode_ws(it->get_ref<const std::string&>());
}

// A trimmed string member, empty otherwise.
std::string text_member(const Json& obj, const char* key) {
  return string_member(obj, key).value_or(std::string());
}

// Answers null for an unknown name. The callers use the result without a check, which holds
// because they pass only names from kKeyNames; a name added there needs a branch here as well.
std::string* key_slot(ApiKeys& k, std::string_view name) {
  if (name == "qelvaneAi") return &k.qelvaneAi;
  if (name == "openrouter") return &k.openrouter;
  if (name == "anthropic") return &k.anthropic;
  if (name == "local") return &k.local;
  if (name == "ocrSpace") return &k.ocrSpace;
  return nullptr;
}

constexpr const char* kKeyNames[] = {"qelvaneAi", "openrouter", "anthropic", "local", "ocrSpace"};

// The first choice is the fallback for a value that is not in the list.
constexpr std::string_view kCornerChoices[] = {"top-left", "off"};

// Every setting of settings.json, once.
constexpr SettingField kSettingFields[] = {
    {"storageMode", &Settings::storageMode},
    {.key = "macroDir", .field = &Settings::macroDir, .label = "Macro folder"},
    {"aiProvider", &Settings::aiProvider},
    {"qelvaneTier", &Settings::qelvaneTier},
    {"anthropicModel", &Settings::anthropicModel},
    {"openRouterModel", &Settings::openRouterModel},
    {"localAIBaseURL", &Settings::localAIBaseURL},
    {"localAIModel", &Settings::localAIModel},
    {.key = "mcpBridgeEnabled",
     .field = &Settings::mcpBridgeEnabled,
     .label = "Connect to the MCP bridge"},
    {.key = "mcpBridgePort",
     .field = &Settings::mcpBridgePort,
     .min = 1,
     .max = 65535,
     .label = "Bridge port"},
    {"desktopAppEnabled", &Settings::desktopAppEnabled},
    {.key = "failsafeCorner",
     .field = &Settings::failsafeCorner,
     .choices = kCornerChoices,
     .label = "Failsafe corner"},
    {.key = "playDesktopAnimations",
     .field = &Settings::playDesktopAnimations,
     .label = "Play desktop animations (border, search area, match marks, input cues)"},
    {"extVersion", &Settings::extVersion, {}, 0, 0, false},
    {"aiLabel", &Settings::aiLabel, {}, 0, 0, false},
};

}  // namespace

std::span<const SettingField> setting_fields() { return kSettingFields; }

const SettingField& setting_field(std::string_view key) {
  for (const SettingField& f : kSettingFields) {
    if (f.key == key) return f;
  }
  // Keys are written into the program, so an unknown one is a programming error, and a reference
  // has no way to say "not found".
  std::abort();
}

Settings default_settings() { return Settings{}; }

// Overlays the JSON on what is already in the object: a missing member, or one of the wrong type,
// keeps the value it had.
void read_settings_json(Settings& s, const Json& v) {
  if (!v.is_object()) return;
  for (const SettingField& f : setting_fields()) {
    auto it = v.find(std::string(f.key));
    if (it == v.end()) continue;
    if (auto text = std::get_if<std::string Settings::*>(&f.field)) {
      if (!it->is_string()) continue;
      std::string value = trim_unicode_ws(it->get_ref<const std::string&>());
      // An unknown choice does not keep the old value but becomes the first one: "bottom" for
      // failsafeCorner is stored as "top-left", even if "off" was set before.
      if (!f.choices.empty() &&
          std::find(f.choices.begin(), f.choices.end(), value) == f.choices.end()) {
        value = std::string(f.choices.front());
      }
      s.*(*text) = std::move(value);
    } else if (auto flag = std::get_if<bool Settings::*>(&f.field)) {
      if (it->is_boolean()) s.*(*flag) = it->get<bool>();
    } else if (auto port = std::get_if<uint16_t Settings::*>(&f.field)) {
      // Only a plain non-negative integer: 50888.0, 5e4 and "50888" are refused.
      if (!it->is_number_unsigned()) continue;
      uint64_t n = it->get<uint64_t>();
      // The range is checked on the full 64-bit number before the cast. Cast first, 70000 would
      // turn into 4464 and pass as a valid port.
      if (f.admits(n)) s.*(*port) = static_cast<uint16_t>(n);
    }
  }
  // Keys differ from the fields above: a member that is present but not a string empties the key,
  // while a missing one leaves it as it was.
  if (auto it = v.find("keys"); it != v.end() && it->is_object()) {
    for (const char* name : kKeyNames) {
      auto m = it->find(name);
      if (m == it->end()) continue;
      *key_slot(s.keys, name) =
          m->is_string() ? trim_unicode_ws(m->get_ref<const std::string&>()) : std::string();
    }
  }
}

// Reads the nested form of the AI settings, where one "model", "baseURL" and "apiKey" belong to
// the named provider and are sorted into that provider's own fields. Without a provider there is
// no telling where they belong, so nothing is read.
void read_ai_provider(Settings& s, const Json& v) {
  if (!v.is_object()) return;
  std::string provider = text_member(v, "provider");
  if (provider.empty()) return;
  s.aiProvider = provider;
  std::string model = text_member(v, "model");
  std::string base_url = text_member(v, "baseURL");
  std::string api_key = text_member(v, "apiKey");
  if (provider == "local") {
    if (!model.empty()) s.localAIModel = model;
    if (!base_url.empty()) s.localAIBaseURL = base_url;
    if (!api_key.empty()) s.keys.local = api_key;
  } else if (provider == "openrouter") {
    if (!model.empty()) s.openRouterModel = model;
    if (!api_key.empty()) s.keys.openrouter = api_key;
  } else if (provider == "anthropic") {
    if (!model.empty()) s.anthropicModel = model;
    if (!api_key.empty()) s.keys.anthropic = api_key;
  } else {
    // Reached for every provider name not handled above. "pro" counts only together with a key;
    // without one the tier falls back to "free", whatever the JSON says.
    if (text_member(v, "tier") == "pro" && !api_key.empty()) {
      s.keys.qelvaneAi = api_key;
      s.qelvaneTier = "pro";
    } else {
      s.qelvaneTier = "free";
      // The placeholder only fills an empty slot, so a key stored earlier survives the change to
      // the free tier.
      if (s.keys.qelvaneAi.empty()) s.keys.qelvaneAi = std::string(kFreeTierKey);
    }
    std::string install_id = text_member(v, "installId");
    if (!install_id.empty()) s.installId = install_id;
  }
  std::string label = text_member(v, "label");
  if (!label.empty()) s.aiLabel = label;
  std::string ext_version = text_member(v, "extVersion");
  if (!ext_version.empty()) s.extVersion = ext_version;
}

void apply_settings_json(Settings& s, const Json& v) {
  read_settings_json(s, v);
  if (!v.is_object()) return;
  // "aiProvider" may be a string or an object. The table takes the string and skips the object,
  // which is read here; coming second, its values win over flat members such as localAIModel and
  // over "keys".
  if (auto it = v.find("aiProvider"); it != v.end() && it->is_object()) read_ai_provider(s, *it);
}

Json settings_to_json(const Settings& s) {
  Json out = Json::object();
  for (const SettingField& f : setting_fields()) {
    // extVersion and aiLabel are read from the file but marked as not saved, so they are never
    // written back from here.
    if (!f.saved) continue;
    // The visitor receives the member pointer in its real type, so text, flags and ports each keep
    // their own JSON type.
    std::visit([&](auto member) { out[std::string(f.key)] = s.*member; }, f.field);
  }
  return out;
}

// Starts from empty keys, so a missing or non-string member gives an empty key, not an earlier
// value.
ApiKeys read_api_keys(const Json& v) {
  ApiKeys k;
  if (!v.is_object()) return k;
  for (const char* name : kKeyNames) *key_slot(k, name) = text_member(v, name);
  return k;
}

Json api_keys_to_json(const ApiKeys& k) {
  return Json{{"qelvaneAi", k.qelvaneAi},
              {"openrouter", k.openrouter},
              {"anthropic", k.anthropic},
              {"local", k.local},
              {"ocrSpace", k.ocrSpace}};
}

// The two files are written one after the other, not as a unit: if settings.json fails, the keys
// are not tried, and if keys.json fails, the new settings are already on disk. The override has
// moved in either case. Keys go to a separate file that only its owner may access.
VoidResult save_settings(const Settings& s) {
  set_macros_dir_override(s.macroDir);
  auto merged = merge_settings_file(settings_json_path(), settings_to_json(s));
  if (!merged) return error(merged.error());
  auto keys =
      merge_settings_file(keys_json_path(), api_keys_to_json(s.keys), FileAccess::kOwnerOnly);
  if (!keys) return error(keys.error());
  return ok_status();
}

VoidResult save_settings_keys(const Settings& s, std::initializer_list<std::string_view> keys) {
  // The list's storage lives until the call returns, so a span over it is enough.
  return save_settings_keys(s, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// Writes just the named settings, so other values changed in memory do not reach the file.
VoidResult save_settings_keys(const Settings& s, std::span<const std::string_view> keys) {
  const Json all = settings_to_json(s);
  Json patch = Json::object();
  for (std::string_view k : keys) {
    auto it = all.find(std::string(k));
    // A name that is unknown or not saved, such as "aiLabel", is passed over without an error.
    if (it == all.end()) continue;
    patch[std::string(k)] = *it;
    // The folder moves only when macroDir is among the saved names; a changed but unsaved macroDir
    // has no effect here.
    if (k == "macroDir") set_macros_dir_override(s.macroDir);
  }
  auto merged = merge_settings_file(settings_json_path(), patch);
  if (!merged) return error(merged.error());
  return ok_status();
}

std::string keys_json_comment() {
  return "API keys for Qelvane (extension and desktop app). This file holds SECRETS: do not zip, "
         "sync or commit it. \"" +
         std::string(kFreeTierKey) +
         "\" = the Qelvane free tier (same as no key); replace it with your PRO key to move up.";
}

Json settings_example_json() {
  Json ex = settings_to_json(default_settings());
  // Reading looks up known names only, so this member does no harm when the example is copied
  // whole.
  ex["_comment"] = Json::array({
      "settings.json \xE2\x80\x94 shared by the Qelvane browser extension and the desktop app "
      "(Qelvane for Desktop).",
      "Copy the keys you want to change into settings.json next to this file; unknown keys are "
      "kept, invalid JSON is reported and left alone.",
      "Both programs reload the file when it changes and write it back atomically; the file wins "
      "over the extension's browser-storage copy when it is newer.",
      "Secrets (API keys) never go here \xE2\x80\x94 see keys.json.",
      "storageMode: 'browser' | 'zfile' (hard-drive mode: macros live in <home>/macros).",
      "macroDir: absolute path of the macro folder; empty = <home>/macros.",
      "ocrEngine: 1 | 2 | 3 (OCR.space engines) | 'local'.",
      "aiProvider: {provider: 'qelvane' | 'openrouter' | 'anthropic' | 'local', baseURL, model, "
      "label} \xE2\x80\x94 the key comes from keys.json.",
      "mcpBridgeEnabled / mcpBridgePort: the Claude Code MCP bridge (default port 50888).",
      "failsafeCorner: 'top-left' | 'off' \xE2\x80\x94 mouse into the top-left screen corner "
      "aborts a run.",
      "playDesktopAnimations: overlay border, search areas, match marks, input cues.",
      "displayHint: which display desktop captures follow when the browser is not visible (empty "
      "= primary).",
  });
  return ex;
}

// An empty answer covers each way of having no token: no profile folder, a file that cannot be
// read, or text that is not UTF-8.
std::string mcp_token() {
  auto profile = platform::known_folders().profile;
  if (!profile || profile->empty()) return {};
  std::filesystem::path path = *profile / ".qelvane_mcp_token";
  // Read at every extension connection: a token path that names a FIFO must not hold it.
  std::string text;
  // A true answer means the read failed; text is used only after a false one.
  if (platform::read_regular_file(path, text)) return {};
  if (!is_valid_utf8(text)) return {};
  // Editors and shell redirection tend to leave a line break at the end, which would otherwise
  // become part of the token.
  return trim_unicode_ws(text);
}

}  // namespace qel
