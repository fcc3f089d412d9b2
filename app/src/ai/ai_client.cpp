/*
 * Turns a prompt and its images into one provider request and the provider's reply into an
 * AiAnswer. request_ai_answer prepares the images first, records their sent sizes in the answer,
 * then hands it to the Anthropic or the chat-completions path, which adds the text and the
 * coordinate scale. Both paths post through post_json, strip the API key from request errors and
 * treat an empty text as a failure. Failures come back as error results, and nothing is kept
 * between calls.
 */
#include "ai/ai_client.h"

#include "ai/ai_http.h"
#include "ai/ai_images.h"
#include "host/host.h"

namespace qel {
namespace {

// The parser's message gets a prefix of its own; the callers put the provider's name in front of
// that.
Result<Json> read_body_json(const std::string& body) {
  auto v = parse_json(body);
  if (!v.ok()) return error("Failed to read JSON: " + v.error());
  return v;
}

// Every image as it is sent, in the order given.
Result<std::vector<PreparedImage>> prepare_images(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<PreparedImage> prepared;
  for (const auto& img : images) {
    auto p = prepare_image(img);
    // One image that cannot be prepared fails the whole question, before anything is sent.
    if (!p.ok()) return error(p.error());
    prepared.push_back(std::move(p).value());
  }
  return prepared;
}

// Anthropic's Messages API: the answer is the first text block of the reply's content, in the
// image's pixels.
Result<AiAnswer> ask_anthropic(const AiProviderConfig& config, const std::string& prompt,
                               const std::vector<PreparedImage>& prepared, uint32_t max_tokens,
                               const AiTransport& transport, AiAnswer answer) {
  if (config.apiKey.empty()) return error("qel.ai: no Anthropic API key");
  // The prompt is the first part and the images follow in order, so part i + 1 holds image i.
  Json parts = Json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto& p : prepared) {
    parts.push_back(
        {{"type", "image"},
         {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", p.base64}}}});
  }
  Json body = {{"model", config.model.empty() ? "claude-opus-4-8" : config.model},
               {"max_tokens", max_tokens},
               {"messages", Json::array({{{"role", "user"}, {"content", parts}}})}};
  std::vector<std::string> headers = {"x-api-key: " + config.apiKey,
                                      "anthropic-version: 2023-06-01",
                                      "content-type: application/json"};
  auto r = post_json(transport.anthropic_messages_url, headers, json_text(body), transport);
  // A failed transfer and an HTTP error status share one message builder. The key is masked
  // afterwards because the text can quote the reply's body, which might repeat it.
  if (!r.ok() || r->status >= 400)
    return error(without_secret(request_error_text("Anthropic", r), config.apiKey));
  auto parsed = read_body_json(r->ex.body);
  if (!parsed.ok()) return error("E353: Anthropic returned unreadable JSON: " + parsed.error());
  // The two branches differ in value category, so the expression yields a temporary copy, which
  // the const reference keeps alive to the end of the function. A reply without "content" gives a
  // null value and so ends as "no answer".
  const Json& content = parsed->contains("content") ? (*parsed)["content"] : Json();
  if (content.is_array()) {
    for (const auto& block : content) {
      // Blocks are recognised by a string "text" field, not by their "type"; a tool_use block
      // without one is passed over.
      if (block.is_object() && block.contains("text") && block["text"].is_string()) {
        answer.text = block["text"].get<std::string>();
        // The search ends at the first such block even if its text is empty, so a later block
        // never replaces it.
        break;
      }
    }
  }
  if (answer.text.empty()) return error("E353: Anthropic returned no answer.");
  answer.normalized = false;
  return answer;
}

// The headers of a chat-completions request; a request to the service also names the install,
// the configured version and this build's.
std::vector<std::string> chat_headers(const AiProviderConfig& config, const std::string& task,
                                      bool service) {
  std::vector<std::string> headers = {"Content-Type: application/json", "X-QEL-Task: " + task,
                                      "X-Title: Qelvane RPA", "X-QEL-Client: desktop-app"};
  // With no key the header is left out altogether, so a server that needs none can still be used.
  if (!config.apiKey.empty()) headers.push_back("Authorization: Bearer " + config.apiKey);
  if (service) {
    if (!config.installId.empty()) headers.push_back("X-QEL-Install: " + config.installId);
    if (!config.version.empty()) headers.push_back("X-QEL-Version: " + config.version);
    headers.push_back(std::string("X-QEL-Nalvor-Version: ") + kVersion);
  }
  return headers;
}

// Whether a chat answer's coordinates are on the 0-1000 scale: the reply's coordinate-space
// header says so, else the model the reply names, else the model asked for.
bool chat_coords_normalized(const HttpExchange& ex, const Json& b, const std::string& asked_model) {
  // The header is compared exactly, letter case included. A value other than these two is ignored
  // and the model names decide.
  if (ex.have_coord_space && ex.coord_space == "absolute") return false;
  if (ex.have_coord_space && ex.coord_space == "normalized-1000") return true;
  // The reply's model outranks the configured one, since they can differ: if "gemini" was asked
  // for and the reply names "plain", the answer counts as pixels.
  if (b.contains("model") && b["model"].is_string() && !b["model"].get<std::string>().empty()) {
    return model_uses_normalized_coords(b["model"].get<std::string>());
  }
  return model_uses_normalized_coords(asked_model);
}

// An OpenAI-compatible chat completion: the answer is the first choice's message.
Result<AiAnswer> ask_chat_completions(const AiProviderConfig& config, const std::string& prompt,
                                      const std::vector<PreparedImage>& prepared,
                                      const std::string& task, uint32_t max_tokens,
                                      const AiTransport& transport, AiAnswer answer) {
  std::string service_host = url_host(transport.service_base_url);
  // The empty check has to come first: an empty host would be found in every base URL and would
  // turn each request into a service request.
  bool service = !service_host.empty() && config.baseURL.find(service_host) != std::string::npos;
  std::string url = chat_completions_url(config.baseURL);
  if (service) url += "?gui=desktop-app&version=" + config.version;
  Json parts = Json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto& p : prepared) {
    // Images travel inside the body as data URLs, behind the prompt.
    parts.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + p.base64}}}});
  }
  Json body = {{"model", config.model},
               {"max_tokens", max_tokens},
               {"messages", Json::array({{{"role", "user"}, {"content", parts}}})}};
  auto r = post_json(url, chat_headers(config, task, service), json_text(body), transport);
  if (!r.ok() || r->status >= 400) {
    return error(without_secret(request_error_text(config.label, r), config.apiKey));
  }
  auto parsed = read_body_json(r->ex.body);
  if (!parsed.ok())
    return error("E353: " + config.label + " returned unreadable JSON: " + parsed.error());
  const Json& b = *parsed;
  // Each level is checked before it is indexed, because indexing a const Json with a missing key
  // or element is undefined. A missing or non-string content leaves the text empty and is reported
  // below.
  if (b.is_object() && b.contains("choices") && b["choices"].is_array() && !b["choices"].empty() &&
      b["choices"][0].is_object() && b["choices"][0].contains("message") &&
      b["choices"][0]["message"].is_object() && b["choices"][0]["message"].contains("content") &&
      b["choices"][0]["message"]["content"].is_string()) {
    answer.text = b["choices"][0]["message"]["content"].get<std::string>();
  }
  if (answer.text.empty()) return error("E353: " + config.label + " returned no answer.");
  // Uses the exchange as well as the body, since the scale may be announced in a response header.
  answer.normalized = chat_coords_normalized(r->ex, b, config.model);
  return answer;
}

}  // namespace

const AiTransport& default_ai_transport() {
  // Built on first use and kept until the program ends, so the reference may serve as a default
  // argument.
  static const AiTransport t;
  return t;
}

std::string chat_completions_url(std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string suffix = "/chat/completions";
  if (url.size() >= suffix.size() &&
      url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return url;
  }
  return url + suffix;
}

Result<AiAnswer> request_ai_answer(const AiProviderConfig& config, const std::string& prompt,
                                   const std::vector<std::vector<uint8_t>>& images,
                                   const std::string& task, uint32_t max_tokens,
                                   const AiTransport& transport) {
  // Checked before any image work; an empty provider would otherwise take the chat-completions
  // path.
  if (config.provider.empty()) {
    return error(
        "qel.ai: no AI provider configured \xE2\x80\x94 enable the desktop app in the extension's "
        "Settings > Desktop App and apply its AI settings, or set one in the app");
  }
  auto prepared = prepare_images(images);
  if (!prepared.ok()) return error(prepared.error());
  AiAnswer answer;
  // Kept in input order, so a caller can match sent_images[i] to images[i] when mapping
  // coordinates back.
  for (const auto& p : *prepared) answer.sent_images.push_back(p.sent);
  if (config.provider == "anthropic") {
    return ask_anthropic(config, prompt, *prepared, max_tokens, transport, std::move(answer));
  }
  // Every provider name except "anthropic" is treated as OpenAI-compatible and reached through its
  // base URL.
  return ask_chat_completions(config, prompt, *prepared, task, max_tokens, transport,
                              std::move(answer));
}

}  // namespace qel
