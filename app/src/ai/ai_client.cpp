#include "ai/ai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "host/host.h"
#include "host/image.h"
#include "vision/resize.h"

namespace qel {
namespace {

constexpr size_t kErrorBodyCap = 10485760;  // 10 MiB
constexpr size_t kQuotedBodyChars = 300;
constexpr int kMaxRedirects = 10;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Replaces invalid UTF-8 by U+FFFD and cuts after `max_chars` code points.
std::string utf8_prefix(std::string_view s, size_t max_chars) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < max_chars) {
    unsigned char c = s[i];
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = 0;
    if (ok && n > 1) {
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
                 cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
        ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
    ++chars;
  }
  return out;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct Exchange {
  std::string body;
  std::string coord_space;
  bool have_coord_space = false;
  bool body_over_cap = false;
  CURL* handle = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && ex->body.size() + len > kErrorBodyCap) {
    // An error body past the cap is not read further; the text then quotes nothing.
    ex->body_over_cap = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or 100-continue) starts afresh.
    ex->have_coord_space = false;
    ex->coord_space.clear();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && lower_ascii(line.substr(0, colon)) == "x-coord-space") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    ex->coord_space = std::string(v);
    ex->have_coord_space = true;
  }
  return size * n;
}

std::string url_scheme(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? "" : lower_ascii(url.substr(0, p));
}

// The key must never reach a message, even where a library echoes what it was given.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  for (size_t p; (p = text.find(secret)) != std::string::npos;)
    text.replace(p, secret.size(), "***");
  return text;
}

struct HttpOutcome {
  long status = 0;
  Exchange ex;
};

// POSTs `body` to `url`, following redirects only within the same host and never from https to
// http: a key sent as a custom header must not travel to another server.
Result<HttpOutcome> post_json(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, const AiTransport& transport) {
  static const bool global_init = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)global_init;
  std::string current = url;
  bool post = true;
  for (int hop = 0;; ++hop) {
    CurlHandle c;
    if (!c.h) return error("cannot create an HTTP client");
    HttpOutcome out;
    out.ex.handle = c.h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    for (const auto& h : headers) c.headers = curl_slist_append(c.headers, h.c_str());
    // libcurl would add "Expect: 100-continue" for large bodies; servers differ in how they answer.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    if (post) {
      curl_easy_setopt(c.h, CURLOPT_POST, 1L);
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, transport.timeout_ms);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, transport.connect_timeout_ms);
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &out.ex);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &out.ex);
    CURLcode rc = curl_easy_perform(c.h);
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
    if (rc != CURLE_OK) {
      if (out.ex.body_over_cap) {
        out.ex.body.clear();
        return out;
      }
      return error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    if (out.status >= 300 && out.status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(c.h, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        std::string next = location;
        if (hop >= kMaxRedirects) return error("too many redirects");
        if (url_host(next) != url_host(current)) {
          return error("redirect to another host refused");
        }
        if (url_scheme(current) == "https" && url_scheme(next) != "https") {
          return error("redirect from https to http refused");
        }
        // 307 and 308 repeat the request as it was; the others continue with a GET, as browsers do.
        if (out.status != 307 && out.status != 308) post = false;
        current = next;
        continue;
      }
    }
    return out;
  }
}

std::string request_error_text(const std::string& label, const Result<HttpOutcome>& r) {
  if (!r.ok()) return "E353: " + label + " request failed: " + r.error();
  return "E353: " + label + " API returned HTTP " + std::to_string(r->status) + ". " +
         utf8_prefix(r->ex.body, kQuotedBodyChars);
}

struct PreparedImage {
  std::string base64;
  SentImage sent;
};

Result<PreparedImage> prepare_image(const std::vector<uint8_t>& bytes) {
  uint64_t w = 0, h = 0;
  std::optional<RgbImage> decoded;
  auto info = read_png_info(bytes.data(), bytes.size());
  if (info.ok()) {
    w = info->width;
    h = info->height;
  } else {
    auto pic = decode_picture(bytes.data(), bytes.size());
    if (!pic.ok()) return error("image decode: " + pic.error());
    w = pic->width;
    h = pic->height;
    decoded = std::move(pic).value();
  }
  PreparedImage out;
  if (w * h <= kAiPixelLimit) {
    out.base64 = base64_encode(bytes);
    out.sent = {1.0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return out;
  }
  if (!decoded) {
    auto pic = decode_picture(bytes.data(), bytes.size());
    if (!pic.ok()) return error("image decode: " + pic.error());
    decoded = std::move(pic).value();
  }
  double scale = std::sqrt(static_cast<double>(kAiPixelLimit) / static_cast<double>(w * h));
  auto side = [&](uint64_t v) {
    double s = std::round(static_cast<double>(v) * scale);
    return static_cast<uint32_t>(std::clamp(s, 0.0, 4294967295.0));
  };
  uint32_t nw = side(w), nh = side(h);
  RgbImage small = vision::resize(*decoded, nw, nh, vision::ResizeFilter::kTriangle);
  auto png = encode_png(small, std::nullopt);
  if (!png.ok()) return error(png.error());
  out.base64 = base64_encode(*png);
  out.sent = {scale, nw, nh};
  return out;
}

Result<Json> read_body_json(const std::string& body) {
  auto v = parse_json(body);
  if (!v.ok()) return error("Failed to read JSON: " + v.error());
  return v;
}

}  // namespace

const AiTransport& default_ai_transport() {
  static const AiTransport t;
  return t;
}

std::string url_host(std::string_view url) {
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return lower_ascii(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return lower_ascii(rest.substr(0, rest.find(':')));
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

bool model_uses_normalized_coords(std::string_view model) {
  std::string m = lower_ascii(model);
  return m.find("gemini") != std::string::npos || m.find("qwen3") != std::string::npos;
}

std::string coordinate_prompt(const std::string& description, const std::string& model,
                              uint32_t width, uint32_t height) {
  std::string instruction =
      model_uses_normalized_coords(model)
          ? "Reply with ONLY the x,y coordinates of that element normalized to a 0-1000 scale, "
            "where 0,0 is the top-left and 1000,1000 the bottom-right of the image, in the format "
            "x,y \xE2\x80\x94 no words, no units, no explanation."
          : "Reply with ONLY the x,y pixel coordinates of that element in the image, in the format "
            "x,y \xE2\x80\x94 no words, no units, no explanation.";
  return description + ". Analyze the provided image (" + std::to_string(width) + " x " +
         std::to_string(height) + " pixels). " + instruction;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 5 ASCII digits at the start of `s`.
std::optional<double> leading_number(std::string_view s, size_t& used) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0 || n >= 6) return std::nullopt;
  double v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  used = n;
  return v;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::pair<double, double>> parse_xy_answer(std::string_view answer) {
  std::string text(answer);
  for (size_t p; (p = text.find("|||")) != std::string::npos;) text.replace(p, 3, " ");

  // Labelled form: "x: 1, y: 2" in any letter case.
  std::string low = lower_ascii(text);
  if (size_t i = low.find('x'); i != std::string::npos) {
    ++i;
    while (i < low.size() && (low[i] == ' ' || low[i] == ':' || low[i] == '=')) ++i;
    size_t used = 0;
    if (auto x = leading_number(std::string_view(low).substr(i), used)) {
      i += used;
      while (i < low.size() && (low[i] == ',' || low[i] == ' ')) ++i;
      if (i < low.size() && low[i] == 'y') {
        ++i;
        while (i < low.size() && (low[i] == ' ' || low[i] == ':' || low[i] == '=')) ++i;
        if (auto y = leading_number(std::string_view(low).substr(i), used))
          return std::pair{*x, *y};
      }
    }
  }

  // Bare form: the first "a,b" pair of numbers.
  std::string_view t(text);
  size_t i = 0;
  while (i < t.size()) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    size_t used = 0;
    auto first = leading_number(t.substr(i), used);
    if (!first) {
      ++i;
      continue;
    }
    size_t after = i + used;
    size_t j = after;
    while (j < t.size() && is_ws(t[j])) ++j;
    if (j < t.size() && t[j] == ',') {
      ++j;
      while (j < t.size() && is_ws(t[j])) ++j;
      if (auto second = leading_number(t.substr(j), used)) return std::pair{*first, *second};
    }
    i = after;
  }
  return std::nullopt;
}

Result<Json> parse_json_answer(std::string_view answer) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(answer);
  if (s.rfind("```json", 0) == 0) {
    s.remove_prefix(7);
  } else if (s.rfind("```", 0) == 0) {
    s.remove_prefix(3);
  }
  if (s.size() >= 3 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  s = trim(s);
  auto whole = parse_json(s);
  if (whole.ok()) return whole;
  size_t open = s.find_first_of("[{");
  size_t close = s.find_last_of("]}");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return error(whole.error());
  }
  return parse_json(s.substr(open, close - open + 1));
}

Result<AiAnswer> request_ai_answer(const AiProviderConfig& config, const std::string& prompt,
                                   const std::vector<std::vector<uint8_t>>& images,
                                   const std::string& task, uint32_t max_tokens,
                                   const AiTransport& transport) {
  if (config.provider.empty()) {
    return error(
        "qel.ai: no AI provider configured \xE2\x80\x94 enable the desktop app in the extension's "
        "Settings > Desktop App and apply its AI settings, or set one in the app");
  }
  std::vector<PreparedImage> prepared;
  for (const auto& img : images) {
    auto p = prepare_image(img);
    if (!p.ok()) return error(p.error());
    prepared.push_back(std::move(p).value());
  }
  AiAnswer answer;
  for (const auto& p : prepared) answer.sent_images.push_back(p.sent);

  if (config.provider == "anthropic") {
    if (config.apiKey.empty()) return error("qel.ai: no Anthropic API key");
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
    if (!r.ok() || r->status >= 400)
      return error(without_secret(request_error_text("Anthropic", r), config.apiKey));
    auto parsed = read_body_json(r->ex.body);
    if (!parsed.ok()) return error("E353: Anthropic returned unreadable JSON: " + parsed.error());
    const Json& content = parsed->contains("content") ? (*parsed)["content"] : Json();
    if (content.is_array()) {
      for (const auto& block : content) {
        if (block.is_object() && block.contains("text") && block["text"].is_string()) {
          answer.text = block["text"].get<std::string>();
          break;
        }
      }
    }
    if (answer.text.empty()) return error("E353: Anthropic returned no answer.");
    answer.normalized = false;
    return answer;
  }

  std::string service_host = url_host(transport.service_base_url);
  bool service = !service_host.empty() && config.baseURL.find(service_host) != std::string::npos;
  std::string url = chat_completions_url(config.baseURL);
  if (service) url += "?gui=desktop-app&version=" + config.version;
  Json parts = Json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto& p : prepared) {
    parts.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + p.base64}}}});
  }
  Json body = {{"model", config.model},
               {"max_tokens", max_tokens},
               {"messages", Json::array({{{"role", "user"}, {"content", parts}}})}};
  std::vector<std::string> headers = {"Content-Type: application/json", "X-QEL-Task: " + task,
                                      "X-Title: Qelvane RPA", "X-QEL-Client: desktop-app"};
  if (!config.apiKey.empty()) headers.push_back("Authorization: Bearer " + config.apiKey);
  if (service) {
    if (!config.installId.empty()) headers.push_back("X-QEL-Install: " + config.installId);
    if (!config.version.empty()) headers.push_back("X-QEL-Version: " + config.version);
    headers.push_back(std::string("X-QEL-Nalvor-Version: ") + kVersion);
  }
  auto r = post_json(url, headers, json_text(body), transport);
  if (!r.ok() || r->status >= 400) {
    return error(without_secret(request_error_text(config.label, r), config.apiKey));
  }
  auto parsed = read_body_json(r->ex.body);
  if (!parsed.ok())
    return error("E353: " + config.label + " returned unreadable JSON: " + parsed.error());
  const Json& b = *parsed;
  if (b.is_object() && b.contains("choices") && b["choices"].is_array() && !b["choices"].empty() &&
      b["choices"][0].is_object() && b["choices"][0].contains("message") &&
      b["choices"][0]["message"].is_object() && b["choices"][0]["message"].contains("content") &&
      b["choices"][0]["message"]["content"].is_string()) {
    answer.text = b["choices"][0]["message"]["content"].get<std::string>();
  }
  if (answer.text.empty()) return error("E353: " + config.label + " returned no answer.");
  if (r->ex.have_coord_space && r->ex.coord_space == "absolute") {
    answer.normalized = false;
  } else if (r->ex.have_coord_space && r->ex.coord_space == "normalized-1000") {
    answer.normalized = true;
  } else if (b.contains("model") && b["model"].is_string() &&
             !b["model"].get<std::string>().empty()) {
    answer.normalized = model_uses_normalized_coords(b["model"].get<std::string>());
  } else {
    answer.normalized = model_uses_normalized_coords(config.model);
  }
  return answer;
}

}  // namespace qel
