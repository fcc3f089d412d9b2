// The AI provider client: one question with zero or more screen images to the provider the
// settings select, answered with the provider's text. Blocking; holds no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/user_settings.h"
#include "host/json.h"
#include "platform/result.h"

namespace qel {

// Images above this many pixels are scaled down before they are sent.
inline constexpr uint64_t kAiPixelLimit = 1191888;

struct SentImage {
  double scale = 1.0;  // 1.0 when sent unchanged
  uint32_t width = 0;  // pixels of the image as sent
  uint32_t height = 0;
  bool operator==(const SentImage&) const = default;
};

struct AiAnswer {
  std::string text;  // never empty
  std::vector<SentImage> sent_images;
  bool normalized = false;  // coordinates on a 0-1000 scale of the sent image, else its pixels
};

// Where requests go and how long they may take. The defaults are the build's; tests point every
// endpoint at a local server.
struct AiTransport {
  std::string service_base_url = std::string(kQelvaneAiBaseUrl);  // its host gets the extra headers
  std::string anthropic_messages_url = "https://api.anthropic.com/v1/messages";
  long timeout_ms = 120000;         // the whole request
  long connect_timeout_ms = 30000;  // the connection alone
};
const AiTransport& default_ai_transport();

Result<AiAnswer> request_ai_answer(const AiProviderConfig& config, const std::string& prompt,
                                   const std::vector<std::vector<uint8_t>>& images,
                                   const std::string& task, uint32_t max_tokens,
                                   const AiTransport& transport = default_ai_transport());

std::string coordinate_prompt(const std::string& description, const std::string& model,
                              uint32_t width, uint32_t height);
bool model_uses_normalized_coords(std::string_view model);
std::optional<std::pair<double, double>> parse_xy_answer(std::string_view text);
Result<Json> parse_json_answer(std::string_view text);

// The URL an OpenAI-compatible request posts to (without the service's query).
std::string chat_completions_url(std::string_view base_url);
// The host part of a URL ("https://user@Host:8080/x" gives "host"), lower-cased.
std::string url_host(std::string_view url);

}  // namespace qel
