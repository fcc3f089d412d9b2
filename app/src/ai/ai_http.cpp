/*
 * Sends a request with libcurl and returns the status, the body and the coordinate-space header.
 * post_json follows redirects itself, with a new handle for each hop, so that it can check the
 * target before the headers and their key are sent again. While a transfer runs, on_header and
 * on_body fill the HttpExchange inside the outcome. An HTTP error status is still a successful
 * result here; callers test for it and pass the outcome to request_error_text, then to
 * without_secret.
 */
#include "ai/ai_http.h"

#include <cstring>

#include "ai/ai_text.h"

namespace qel {
namespace {

constexpr size_t kErrorBodyCap = 10485760;  // 10 MiB
constexpr size_t kQuotedBodyChars = 300;
constexpr int kMaxRedirects = 10;

// Owns the handle and its header list for one hop. libcurl does not copy the list, so it must live
// until the transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  size_t len = size * n;
  long status = 0;
  // The outcome's status is set only after the transfer, so during it the code is asked from the
  // handle.
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  // The cap applies to error replies, whose body serves only as a short quote.
  if (status >= 400 && ex->body.size() + len > kErrorBodyCap) {
    // An error body past the cap is not read further; the text then quotes nothing.
    ex->body_over_cap = true;
    // Accepting fewer bytes than offered makes libcurl abort with a write error; post_json tells
    // this from a real failure by body_over_cap.
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or 100-continue) starts afresh.
    ex->have_coord_space = false;
    // Without the reset, a value from an earlier response would be taken for the final one's.
    ex->coord_space.clear();
  }
  auto colon = line.find(':');
  // Header names are case-insensitive in HTTP, so the name is lower-cased; the value keeps its
  // case.
  if (colon != std::string_view::npos && lower_ascii(line.substr(0, colon)) == "x-coord-space") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // libcurl passes the line with its line ending, which would defeat the exact comparison of the
    // value later.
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

}  // namespace

std::string without_secret(std::string text, const std::string& secret) {
  // The mask has three characters, so with a secret of four or more each replacement shortens the
  // text and the loop must end.
  if (secret.size() < 4) return text;
  for (size_t p; (p = text.find(secret)) != std::string::npos;)
    text.replace(p, secret.size(), "***");
  return text;
}

// POSTs `body` to `url`, following redirects only within the same host and never from https to
// http: a key sent as a custom header must not travel to another server.
Result<HttpOutcome> post_json(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, const AiTransport& transport) {
  // A static initialiser runs once, even with several threads calling, and before the first handle
  // is made.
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
    // on_body needs the handle to ask for the status. It is freed with `c` at the end of the hop,
    // so a caller must not use it from the returned outcome.
    out.ex.handle = c.h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    for (const auto& h : headers) c.headers = curl_slist_append(c.headers, h.c_str());
    // libcurl would add "Expect: 100-continue" for large bodies; servers differ in how they answer.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    if (post) {
      curl_easy_setopt(c.h, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so `body` must stay unchanged during the transfer. The
      // explicit size lets it hold zero bytes.
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // Redirects are left to the loop below, where host and scheme are checked before anything is
    // sent on.
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
    // Set on each hop's new handle, so the time starts again after a redirect.
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, transport.timeout_ms);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, transport.connect_timeout_ms);
    // Keeps libcurl from using signals for timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &out.ex);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &out.ex);
    CURLcode rc = curl_easy_perform(c.h);
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
    if (rc != CURLE_OK) {
      // The abort was on_body's own. The status is known, so this counts as a reply with an empty
      // body.
      if (out.ex.body_over_cap) {
        out.ex.body.clear();
        return out;
      }
      return error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    if (out.status >= 300 && out.status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(c.h, CURLINFO_REDIRECT_URL, &location);
      // A 3xx reply without a target is not followed but returned as it is.
      if (location != nullptr) {
        std::string next = location;
        // Hop 0 is the original request, so ten redirects are followed and the eleventh is an
        // error.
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
  // Expects a failed transfer or an error status; the caller has to rule out success first.
  if (!r.ok()) return "E353: " + label + " request failed: " + r.error();
  return "E353: " + label + " API returned HTTP " + std::to_string(r->status) + ". " +
         utf8_prefix(r->ex.body, kQuotedBodyChars);
}

std::string url_host(std::string_view url) {
  auto p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  // The path is cut off before the "@" search, so an "@" in a path or query is not taken for the
  // end of a user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons, so it is cut at its bracket and not at the first colon:
  // "[::1]:8080" gives "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return lower_ascii(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return lower_ascii(rest.substr(0, rest.find(':')));
}

}  // namespace qel
