/*
 * Checks the client from the outside: most tests start a local HTTP server with a scripted reply,
 * call request_ai_answer, then compare the returned answer or error and the requests the server
 * recorded. The helpers below build a valid chat reply, a configuration, a transport with short
 * timeouts and a test image. The tests for URLs, prompts and answer parsing call those functions
 * directly and need no server. Tables hold the variants, and each failing row prints its input or
 * the error it got.
 */
#include "ai/ai_client.h"

#include <gtest/gtest.h>

#include "ai/fake_http_server.h"
#include "host/image.h"

namespace qel {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::TestHttpServer;

// A complete chat-completions reply with one choice. The default model "m" matches no name with
// normalized coordinates, so such answers count as pixels.
HttpReply ok_answer(const std::string& content, const std::string& model = "m") {
  return {200,
          {{"Content-Type", "application/json"}},
          json_text(Json{{"model", model},
                         {"choices", Json::array({{{"message", {{"content", content}}}}})}})};
}

// The values follow the field order of AiProviderConfig: provider, key, base URL, model, label,
// install and version. A provider other than "anthropic" selects the chat-completions path, and
// the label is what the error texts name.
AiProviderConfig openai_config(const std::string& base) {
  return {"openrouter", "sk-test-key", base, "some-model", "OpenRouter", "inst-1", "app-2.1.43"};
}

// The default service host ends in the reserved name "invalid" and does not occur in a local
// server's address, so requests count as ordinary ones unless a test passes its own base. The
// short timeouts let a hanging test fail soon.
AiTransport local_transport(const std::string& service_base = "https://service.invalid/v1") {
  AiTransport t;
  t.service_base_url = service_base;
  t.timeout_ms = 5000;
  t.connect_timeout_ms = 2000;
  return t;
}

std::vector<uint8_t> png_of(uint32_t w, uint32_t h) {
  RgbImage img(w, h);
  // The cast wraps modulo 256, which gives a repeating pattern instead of a single flat colour.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7);
  return *encode_png(img, std::nullopt);
}

// The row with both the full path and a final slash fixes the order of work: slashes are removed
// before the path is looked for.
TEST(AiClient, ChatCompletionsUrlTable) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://h/v1/", "http://h/v1/chat/completions"},
      {"http://h/v1", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h///", "http://h/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;
  // User, port, path and query must all be dropped and the name lower-cased, because hosts are
  // compared as plain text when a redirect is checked.
  EXPECT_EQ(url_host("https://user@Api.Example.com:8443/v1"), "api.example.com");
  EXPECT_EQ(url_host("http://127.0.0.1:9/x?y"), "127.0.0.1");
}

TEST(AiClient, OpenAiRequestShapeWithoutKeyOrServiceHeaders) {
  TestHttpServer server([](const HttpRequest&) { return ok_answer("hello"); });
  AiProviderConfig cfg = openai_config(server.base() + "/v1/");
  // Key and model are emptied to show how they differ: without a key the Authorization header
  // disappears, while an empty model is still sent as "".
  cfg.apiKey = "";
  cfg.model = "";
  auto r = request_ai_answer(cfg, "what is this?", {}, "ai.ask", 1024, local_transport());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "hello");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  // The base URL ended in a slash, yet the target has no double one.
  EXPECT_EQ(q.target, "/v1/chat/completions");
  // The recorded headers are looked up by lower-case name, although the client sends
  // "Authorization" and "X-Title".
  EXPECT_EQ(q.headers.count("authorization"), 0u);
  EXPECT_EQ(q.headers.at("x-qel-task"), "ai.ask");
  EXPECT_EQ(q.headers.at("x-title"), "Qelvane RPA");
  EXPECT_EQ(q.headers.at("x-qel-client"), "desktop-app");
  EXPECT_EQ(q.headers.at("content-type"), "application/json");
  // These three belong to service requests, and the configuration does hold an install and a
  // version, so their absence shows that the host decides.
  for (const char* h : {"x-qel-install", "x-qel-version", "x-qel-nalvor-version"}) {
    EXPECT_EQ(q.headers.count(h), 0u) << h;
  }
  // Parsed values are compared, so key order and spacing do not matter. Without images the content
  // is a single text part.
  Json body = Json::parse(q.body);
  EXPECT_EQ(body, Json::parse(R"({"model":"","max_tokens":1024,"messages":[{"role":"user",
      "content":[{"type":"text","text":"what is this?"}]}]})"));
}

// The transport's service base and the configured base are the same local address, which makes
// this a service request. The key and the install share the value "inst-9" but go out in separate
// headers.
TEST(AiClient, ServiceHostGetsItsQueryAndHeaders) {
  TestHttpServer server([](const HttpRequest&) { return ok_answer("fine"); });
  AiProviderConfig cfg = {
      "qelvane", "inst-9",    server.base() + "/v1", "qelvane-free", "Qelvane AI (free tier)",
      "inst-9",  "app-2.1.43"};
  auto r =
      request_ai_answer(cfg, "p", {}, "ocr.read", 1024, local_transport(server.base() + "/v1"));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto q = server.requests().at(0);
  EXPECT_EQ(q.target, "/v1/chat/completions?gui=desktop-app&version=app-2.1.43");
  EXPECT_EQ(q.headers.at("authorization"), "Bearer inst-9");
  EXPECT_EQ(q.headers.at("x-qel-install"), "inst-9");
  EXPECT_EQ(q.headers.at("x-qel-version"), "app-2.1.43");
  // This value comes from the build's kVersion, not from the configuration, so the expectation has
  // to follow when that constant changes.
  EXPECT_EQ(q.headers.at("x-qel-nalvor-version"), "2.1.43");
}

TEST(AiClient, ErrorStatusQuotesTheFirst300Characters) {
  std::string long_body(2000, 'a');
  // Letters repeating every 26 positions make a quote that starts at the wrong offset visible,
  // which 2000 equal characters would not.
  for (size_t i = 0; i < long_body.size(); ++i) long_body[i] = static_cast<char>('a' + i % 26);
  TestHttpServer server([&](const HttpRequest&) { return HttpReply{429, {}, long_body}; });
  auto r =
      request_ai_answer(openai_config(server.base()), "p", {}, "ai.ask", 1024, local_transport());
  ASSERT_FALSE(r.ok());
  // Only 300 of the 2000 characters may appear, right after the status.
  EXPECT_EQ(r.error(), "E353: OpenRouter API returned HTTP 429. " + long_body.substr(0, 300));
  EXPECT_EQ(r.error().find("sk-test-key"), std::string::npos);
}

// The body is 100 bytes longer than the 10485760-byte cap, so reading is broken off. The status
// must still be reported, with nothing quoted after it.
TEST(AiClient, ErrorBodyOverTheCapIsNotQuoted) {
  std::string huge(10485760 + 100, 'z');
  TestHttpServer server([&](const HttpRequest&) { return HttpReply{500, {}, huge}; });
  auto r =
      request_ai_answer(openai_config(server.base()), "p", {}, "ai.ask", 1024, local_transport());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "E353: OpenRouter API returned HTTP 500. ");
}

TEST(AiClient, FailuresWithoutAnAnswer) {
  TestHttpServer silent([](const HttpRequest&) {
    HttpReply r;
    r.never_answer = true;
    return r;
  });
  AiTransport t = local_transport();
  // Shortened from 5000 ms because this server never replies and the test has to sit out the whole
  // timeout.
  t.timeout_ms = 300;
  auto r = request_ai_answer(openai_config(silent.base()), "p", {}, "ai.ask", 1024, t);
  ASSERT_FALSE(r.ok());
  // Only the start is compared; the rest is libcurl's own wording.
  EXPECT_EQ(r.error().rfind("E353: OpenRouter request failed: ", 0), 0u) << r.error();

  // All of these replies have status 200, so the failure must come from reading the body. An empty
  // choices list, an empty content and a numeric content all end as "no answer", while text that
  // is not JSON is reported as unreadable.
  struct Case {
    HttpReply reply;
    std::string error_prefix;
  } cases[] = {
      {{200, {}, "not json"}, "E353: OpenRouter returned unreadable JSON: Failed to read JSON: "},
      {{200, {}, R"({"choices":[]})"}, "E353: OpenRouter returned no answer."},
      {{200, {}, R"({"choices":[{"message":{"content":""}}]})"},
       "E353: OpenRouter returned no answer."},
      {{200, {}, R"({"choices":[{"message":{"content":5}}]})"},
       "E353: OpenRouter returned no answer."},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const HttpRequest&) { return c.reply; });
    auto rr =
        request_ai_answer(openai_config(server.base()), "p", {}, "ai.ask", 1024, local_transport());
    ASSERT_FALSE(rr.ok()) << c.reply.body;
    EXPECT_EQ(rr.error().rfind(c.error_prefix, 0), 0u) << rr.error();
  }

  // A default configuration has no provider, so the call returns before any request is made.
  AiProviderConfig none;
  auto no_provider = request_ai_answer(none, "p", {}, "ai.ask", 1024, local_transport());
  ASSERT_FALSE(no_provider.ok());
  EXPECT_EQ(no_provider.error().rfind("qel.ai: no AI provider configured \xE2\x80\x94 enable", 0),
            0u);
}

// The rows follow the order of precedence. "absolute" beats a gemini model and "normalized-1000"
// beats gpt; without a header the reply's "Org/QWEN3-VL" beats the configured "plain", and a reply
// naming no model falls back to "gemini-pro". In the last row the unknown header value is ignored
// and the reply's "plain" wins over "gemini".
TEST(AiClient, CoordinateSpaceFromHeaderOrModel) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer_model;
    std::string config_model;
    bool normalized;
  } cases[] = {
      {{{"X-Coord-Space", "absolute"}}, "", "gemini-2.5", false},
      {{{"x-coord-space", "normalized-1000"}}, "gpt", "gpt", true},
      {{}, "Org/QWEN3-VL", "plain", true},
      {{}, "", "gemini-pro", true},
      {{{"x-coord-space", "other"}}, "plain", "gemini", false},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const HttpRequest&) {
      HttpReply rep = ok_answer("1,2", c.answer_model);
      // An empty answer_model stands for a reply with no model field at all, so the body is
      // replaced.
      if (c.answer_model.empty()) rep.body = R"({"choices":[{"message":{"content":"1,2"}}]})";
      for (const auto& h : c.headers) rep.headers.push_back(h);
      return rep;
    });
    AiProviderConfig cfg = openai_config(server.base());
    cfg.model = c.config_model;
    auto r = request_ai_answer(cfg, "p", {}, "ai.find", 256, local_transport());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->normalized, c.normalized) << c.answer_model << "/" << c.config_model;
  }
}

// The sizes sit around kAiPixelLimit, 1191888. 1920 x 1080 is far above it; 1092 x 1092 is 1192464
// pixels, 576 too many; 1091 x 1092 is 1191372 and fits.
TEST(AiClient, ImagesOverThePixelLimitAreScaledDown) {
  TestHttpServer server([](const HttpRequest&) { return ok_answer("ok"); });
  auto big = png_of(1920, 1080);
  auto square = png_of(1092, 1092);
  auto fits = png_of(1091, 1092);
  auto r = request_ai_answer(openai_config(server.base()), "p", {big, square, fits}, "ai.ask", 1024,
                             local_transport());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->sent_images.size(), 3u);
  EXPECT_EQ(r->sent_images[0].width, 1456u);
  EXPECT_EQ(r->sent_images[0].height, 819u);
  // The image is just over the limit, so its scale drops below 1.0 although the rounded width is
  // still 1092.
  EXPECT_LT(r->sent_images[1].scale, 1.0);
  EXPECT_EQ(r->sent_images[1].width, 1092u);
  EXPECT_EQ(r->sent_images[2], (SentImage{1.0, 1091, 1092}));

  Json body = Json::parse(server.requests().at(0).body);
  const Json& parts = body["messages"][0]["content"];
  // The prompt is part 0 and the three images are parts 1 to 3, which is why sent_png counts from
  // 1.
  ASSERT_EQ(parts.size(), 4u);
  auto sent_png = [&](int i) {
    std::string url = parts[i]["image_url"]["url"];
    EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    // 22 is the length of the "data:image/png;base64," prefix checked above.
    return *base64_decode(url.substr(22));
  };
  auto first = sent_png(1);
  // The sizes are read from the PNG that was really sent, so the reported SentImage cannot drift
  // from the bytes on the wire.
  auto info = read_png_info(first.data(), first.size());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->width, 1456u);
  EXPECT_EQ(info->height, 819u);
  // Re-encoded although the size stays (the same pixels may encode to the same bytes).
  auto second = sent_png(2);
  auto second_info = read_png_info(second.data(), second.size());
  ASSERT_TRUE(second_info.ok());
  EXPECT_EQ(second_info->width, 1092u);
  EXPECT_EQ(sent_png(3), fits);  // byte for byte

  // Three bytes are no image. The preparation error is passed on as it is, without a provider name
  // in front.
  std::vector<uint8_t> junk = {1, 2, 3};
  auto bad = request_ai_answer(openai_config(server.base()), "p", {junk}, "ai.ask", 1024,
                               local_transport());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("image decode: ", 0), 0u);
}

TEST(AiClient, AnthropicRequestAndAnswerBlocks) {
  // The handler captures this string by reference, so one server can give a different reply to
  // each request; set it before the call.
  std::string reply_body;
  TestHttpServer server([&](const HttpRequest&) { return HttpReply{200, {}, reply_body}; });
  AiTransport t = local_transport();
  t.anthropic_messages_url = server.base() + "/v1/messages";
  // Base URL and model are empty: this path posts to the transport's Anthropic URL and fills in a
  // default model.
  AiProviderConfig cfg = {"anthropic", "ak-secret", "", "", "Anthropic", "", "app-2.1.43"};

  // The tool_use block has no text and must be skipped to reach "42".
  reply_body = R"({"content":[{"type":"tool_use"},{"type":"text","text":"42"}]})";
  auto r = request_ai_answer(cfg, "q", {png_of(4, 4)}, "ai.ask", 1024, t);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "42");
  EXPECT_FALSE(r->normalized);
  auto q = server.requests().at(0);
  EXPECT_EQ(q.target, "/v1/messages");
  EXPECT_EQ(q.headers.at("x-api-key"), "ak-secret");
  EXPECT_EQ(q.headers.at("anthropic-version"), "2023-06-01");
  Json body = Json::parse(q.body);
  EXPECT_EQ(body["model"], "claude-opus-4-8");
  // Index 1, because the prompt's text part comes before the image.
  EXPECT_EQ(body["messages"][0]["content"][1]["source"]["media_type"], "image/png");

  // In the first row the empty text block ends the search, so "later" must not be returned. In the
  // second, content is a string and not a list of blocks.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":""},{"text":"later"}]})",
       "E353: Anthropic returned no answer."},
      {R"({"content":"text"})", "E353: Anthropic returned no answer."},
  };
  for (const auto& c : cases) {
    reply_body = c.body;
    auto rr = request_ai_answer(cfg, "q", {}, "ai.ask", 1024, t);
    ASSERT_FALSE(rr.ok());
    EXPECT_EQ(rr.error(), c.error);
  }
  // The message nests two prefixes, the provider's outside and read_body_json's inside; the
  // parser's own words after them are not compared.
  reply_body = "<html>";
  auto unreadable = request_ai_answer(cfg, "q", {}, "ai.ask", 1024, t);
  EXPECT_EQ(unreadable.error().rfind(
                "E353: Anthropic returned unreadable JSON: Failed to read JSON: ", 0),
            0u);

  cfg.apiKey = "";
  EXPECT_EQ(request_ai_answer(cfg, "q", {}, "ai.ask", 1024, t).error(),
            "qel.ai: no Anthropic API key");
}

// The first server redirects every path except "/moved/chat/completions" to whatever `target`
// holds at that moment; the second only records whether anything reaches it.
TEST(AiClient, RedirectsStayOnTheSameHost) {
  TestHttpServer elsewhere([](const HttpRequest&) { return ok_answer("leaked"); });
  std::string target;
  TestHttpServer server([&](const HttpRequest& q) {
    if (q.target == "/moved/chat/completions") return ok_answer("followed");
    return HttpReply{307, {{"Location", target}}, ""};
  });
  AiTransport t = local_transport();
  t.anthropic_messages_url = server.base() + "/v1/messages";

  target = server.base() + "/moved/chat/completions";
  auto same = request_ai_answer(openai_config(server.base()), "p", {}, "ai.ask", 1024, t);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->text, "followed");
  // The last recorded request is the one after the redirect. A 307 must repeat the POST, and on
  // the same host the key goes along again.
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer sk-test-key");

  // Another host ("localhost" is a different name than 127.0.0.1): refused before any byte goes.
  target = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/messages";
  // The Anthropic path is used here because its key travels in the custom x-api-key header, which
  // must not reach the other host.
  AiProviderConfig anth = {"anthropic", "ak-secret", "", "", "Anthropic", "", "v"};
  auto other = request_ai_answer(anth, "q", {}, "ai.ask", 1024, t);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "E353: Anthropic request failed: redirect to another host refused");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The rows cover both forms. "1234567,8" loses its first two digits because a number has at most
// five, giving 34567. "x: -5, y: 3" fails twice: the minus breaks the labelled form, and in the
// bare form the 5 is followed by a comma and then "y". In "7 then 8,9" the 7 has no comma and is
// passed over.
TEST(AiParse, XyAnswers) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      {"512,384", std::pair{512.0, 384.0}},
      {"x: 512, y: 384", std::pair{512.0, 384.0}},
      {"X=512 Y=384", std::pair{512.0, 384.0}},
      {"about (512 , 384)", std::pair{512.0, 384.0}},
      {"1234567,8", std::pair{34567.0, 8.0}},
      {"x: -5, y: 3", std::nullopt},
      {"no digits here", std::nullopt},
      {"512|||,|||384", std::pair{512.0, 384.0}},
      {"The button is at 10, 20.", std::pair{10.0, 20.0}},
      {"7 then 8,9", std::pair{8.0, 9.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_xy_answer(c.text), c.want) << c.text;
  }
}

// Covers both fences, prose around a value and a bare number, which must parse although it has no
// brackets to cut at.
TEST(AiParse, JsonAnswers) {
  struct Case {
    const char* text;
    std::optional<Json> want;  // nullopt: an error
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", Json::parse(R"({"a":1})")},
      {"```\n[1, 2]\n```", Json::parse("[1,2]")},
      {"Here you go: {\"b\": [2]} hope that helps", Json::parse(R"({"b":[2]})")},
      {"  42  ", Json(42)},
      {"} then {", std::nullopt},
      {"plain words", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_json_answer(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // With the brackets out of order the message is the first parse's.
  auto first = parse_json("} then {");
  EXPECT_EQ(parse_json_answer("} then {").error(), first.error());
}

TEST(AiParse, CoordinatePrompt) {
  EXPECT_EQ(
      coordinate_prompt("the OK button", "gpt-4o", 1456, 819),
      "the OK button. Analyze the provided image (1456 x 819 pixels). Reply with ONLY the x,y "
      "pixel coordinates of that element in the image, in the format x,y \xE2\x80\x94 no words, "
      "no units, no explanation.");
  // The capital letter shows that the model name is matched in any case.
  EXPECT_NE(coordinate_prompt("d", "Gemini-2", 1, 1).find("0-1000 scale"), std::string::npos);
}

}  // namespace
}  // namespace qel
