/*
 * Turns the loaded settings into a single AI provider configuration, and that configuration into a
 * short text naming it. The provider name selects the key, address and model; the rules for key,
 * label and version that follow are shared by the branches, apart from one key fallback for the
 * built-in service.
 */
#include "config/user_settings.h"
#include "host/settings.h"

namespace qel {

AiProviderConfig effective_ai_provider(const Settings& s) {
  AiProviderConfig c;
  if (s.aiProvider.empty()) return c;
  const std::string& kind = s.aiProvider;
  const std::string* key = &s.keys.qelvaneAi;
  std::string default_label;
  bool qelvane = false;
  if (kind == "local") {
    key = &s.keys.local;
    c.baseURL = s.localAIBaseURL.empty() ? std::string(kLocalAiBaseUrl) : s.localAIBaseURL;
    c.model = s.localAIModel;
    default_label = "Local AI";
  } else if (kind == "anthropic") {
    key = &s.keys.anthropic;
    c.model = s.anthropicModel;
    default_label = "Anthropic";
  } else if (kind == "openrouter") {
    key = &s.keys.openrouter;
    c.baseURL = std::string(kOpenRouterBaseUrl);
    c.model = s.openRouterModel;
    default_label = "OpenRouter";
  } else {
    // A provider name not matched above lands here, while c.provider still keeps the text as
    // given.
    qelvane = true;
    c.baseURL = std::string(kQelvaneAiBaseUrl);
    c.model = "qelvane-free";
    default_label = std::string("Qelvane AI (") +
                    (is_free_tier_key(s.keys.qelvaneAi) ? "free" : "PRO") + " tier)";
  }
  // A free-tier key counts as no key; any other key goes out as it stands.
  c.apiKey = is_free_tier_key(*key) ? std::string() : *key;
  // Without a key of its own this service gets the install id instead, so s.installId has to be
  // filled in before the call.
  if (qelvane && c.apiKey.empty()) c.apiKey = s.installId;
  c.label = s.aiLabel.empty() ? default_label : s.aiLabel;
  c.installId = s.installId;
  c.version = s.extVersion.empty() ? "app-" + std::string(kVersion) : s.extVersion;
  c.provider = kind;
  return c;
}

std::string provider_label(const AiProviderConfig& config) {
  if (config.provider.empty()) return "not configured";
  return config.label + " (" +
         (config.model.empty() ? std::string("default model") : config.model) + ")";
}

}  // namespace qel
