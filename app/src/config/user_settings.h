// The user's configuration: the Settings record behind settings.json and keys.json, how JSON is
// read into it and written back, start-up loading with its repairs and migrations, the AI provider
// in force, and the MCP token file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/json.h"
#include "platform/result.h"
#include "qel/version.h"

namespace qel {

// The five API keys of keys.json; the JSON member names are the field names.
struct ApiKeys {
  std::string qelvaneAi;  // the maker's AI service
  std::string openrouter;
  std::string anthropic;
  std::string local;
  std::string ocrSpace;  // the OCR.space service; no AI request uses it
  bool operator==(const ApiKeys&) const = default;
};

// Texts are stored trimmed of Unicode white space at both ends.
struct Settings {
  std::string storageMode = "browser";  // 'browser' | 'zfile' documented; any string is taken
  std::string macroDir;                 // absolute macro folder; empty: <home>/macros
  std::string aiProvider = "qelvane";   // "qelvane", "openrouter", "anthropic", "local"
  std::string qelvaneTier = "free";
  std::string anthropicModel;
  std::string openRouterModel;
  std::string localAIBaseURL;
  std::string localAIModel;
  std::string failsafeCorner = "top-left";  // "top-left" or "off"
  ApiKeys keys;                             // keys.json (and a "keys" object of settings.json)
  std::string installId;                    // config.json "installId"
  std::string extVersion;                   // read only
  std::string aiLabel;                      // read only
  std::vector<std::string> warnings;        // what load_settings created, repaired or migrated
  uint16_t mcpBridgePort = 50888;           // 1..65535; the extension link listens on port + 1
  bool mcpBridgeEnabled = true;
  bool desktopAppEnabled = true;
  bool playDesktopAnimations =
      true;  // border, search areas, match marks, input cues, corner marker
  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// One setting of settings.json: its key and its field of the record. A text is stored trimmed;
// with `choices`, a text that is none of them becomes the first. A port is a plain integer within
// [min, max]. A setting not `saved` is read but never written back (the extension's). `label` is
// what the Settings tab calls a setting it edits, empty for the others.
struct SettingField {
  std::string_view key;
  std::variant<std::string Settings::*, bool Settings::*, uint16_t Settings::*> field;
  std::span<const std::string_view> choices = {};
  uint32_t min = 0;
  uint32_t max = 0;
  bool saved = true;
  std::string_view label = {};
  // Whether a port of `n` is within [min, max].
  bool admits(uint64_t n) const { return n >= min && n <= max; }
};
// Every setting of settings.json, once; loading and saving read and write the record from it.
std::span<const SettingField> setting_fields();
// The setting of `key`; every key the program names is in the table.
const SettingField& setting_field(std::string_view key);

// Applies the settings keys of a JSON object; anything but an object changes nothing. Wrong types
// and out-of-range values are ignored without a warning.
void read_settings_json(Settings& s, const Json& v);
// Applies the aiProvider object form {"provider", "model", "baseURL", "apiKey", "tier",
// "installId", "label", "extVersion"}.
void read_ai_provider(Settings& s, const Json& v);
// read_settings_json, then read_ai_provider of an "aiProvider" object. The caller holds the
// settings lock when `s` is the state's record.
void apply_settings_json(Settings& s, const Json& v);
// The thirteen settings.json keys (never keys, installId, extVersion, aiLabel or warnings).
Json settings_to_json(const Settings& s);

ApiKeys read_api_keys(const Json& v);
Json api_keys_to_json(const ApiKeys& k);

// Sets the macro-folder override, merges settings_to_json into settings.json and the five keys
// into keys.json (owner-only). Errors are the merge's texts unchanged.
VoidResult save_settings(const Settings& s);
// Merges only the named keys of settings_to_json into settings.json (and sets the macro-folder
// override when macroDir is among them); keys.json is not touched. For a writer that edits a few
// settings: everything else in the file stays as it is, an aiProvider object with its label
// included, even where the record in memory holds a plainer form of it. Errors as save_settings.
VoidResult save_settings_keys(const Settings& s, std::span<const std::string_view> keys);
VoidResult save_settings_keys(const Settings& s, std::initializer_list<std::string_view> keys);

// Reads, repairs and migrates; never fails, problems become `warnings` in the order they arose.
Settings load_settings();

// Explanation texts of the files load_settings creates.
std::string keys_json_comment();
Json settings_example_json();

// A new 20-character install id: 8 characters, the fixed digit group, 8 characters.
inline constexpr std::string_view kInstallIdAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::string_view kInstallIdDigits = "2026";
std::string make_install_id();
// The same from a given 64-bit seed (the generator's whole input), for tests.
std::string make_install_id_from_seed(uint64_t seed);

// Copies a folder tree; adds the number of files copied to `counter`. Failures of single entries
// are skipped.
void copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                        uint64_t& counter);
// True when an entry of the folder (files and folders alike) has the extension "js".
bool folder_has_js(const std::filesystem::path& folder);

// The text of ".qelvane_mcp_token" in the profile folder, trimmed; empty when there is none.
// Read afresh at every call.
std::string mcp_token();

// The AI provider in force: seven texts, all empty when no provider is configured.
struct AiProviderConfig {
  std::string provider;
  std::string apiKey;
  std::string baseURL;  // OpenAI-compatible base; empty for Anthropic
  std::string model;
  std::string label;
  std::string installId;
  std::string version;
  bool operator==(const AiProviderConfig&) const = default;
};

inline constexpr std::string_view kQelvaneAiBaseUrl = "https://ai.qelvane.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kLocalAiBaseUrl = "http://127.0.0.1:11434/v1";

AiProviderConfig effective_ai_provider(const Settings& s);
// "not configured", else "<label> (<model or 'default model'>)".
std::string provider_label(const AiProviderConfig& config);

}  // namespace qel
