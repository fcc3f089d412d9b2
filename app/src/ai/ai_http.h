// The AI client's HTTP exchange: a JSON body POSTed through libcurl under its redirect rules, the
// answer's body and coordinate-space header, and the error text of a failed request.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "ai/ai_client.h"
#include "platform/result.h"

namespace qel {

struct HttpExchange {
  std::string body;
  std::string coord_space;
  bool have_coord_space = false;
  bool body_over_cap = false;
  CURL* handle = nullptr;
};

// The key must never reach a message, even where a library echoes what it was given.
std::string without_secret(std::string text, const std::string& secret);

struct HttpOutcome {
  long status = 0;
  HttpExchange ex;
};

// POSTs `body` to `url`, following redirects only within the same host and never from https to
// http: a key sent as a custom header must not travel to another server.
Result<HttpOutcome> post_json(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, const AiTransport& transport);

std::string request_error_text(const std::string& label, const Result<HttpOutcome>& r);

}  // namespace qel
