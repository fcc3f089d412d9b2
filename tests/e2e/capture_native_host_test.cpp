// Screen capture and image search through the built program in native-messaging mode, on two
// virtual monitors with the pattern shown on the right one.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

// Drives one native host process through a fixed series of JSON requests and checks each answer
// against a random colour pattern shown in a probe window. The pattern's raw RGB bytes go to the
// window and, base64-encoded, into the search requests, so the expected match is known exactly.
// The order of requests matters, because capture ids are compared from one call to the next.
std::string b64(const std::vector<uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  // One or two bytes are left over and padded to four characters: the single byte 0x4D gives
  // indices 19 and 16, so "TQ==".
  if (i < in.size()) {
    uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Failures are recorded without stopping the test, and a null result comes back, so callers assert
// on size or type before they index into it.
Json result_of(AppProcess& app, int id, const std::string& method, const Json& params) {
  Json req = {{"id", id}, {"method", method}, {"params", params}};
  auto reply = app.call(json_text(req));
  EXPECT_TRUE(reply) << method;
  if (!reply) return nullptr;
  auto parsed = parse_json(*reply);
  EXPECT_TRUE(parsed) << *reply;
  if (!parsed) return nullptr;
  EXPECT_EQ((*parsed)["id"], id);
  EXPECT_TRUE(parsed->contains("result")) << *reply;
  return parsed->value("result", Json(nullptr));
}

TEST(CaptureNativeHost, FindsThePatternOnTheSecondMonitorAndWritesCaptures) {
  DisplayOptions o;
  o.two_monitors = true;
  TestDisplay::shared(o);
  std::mt19937 rng(21);
  std::vector<uint8_t> px(48 * 40 * 3);
  // The fixed seed repeats the same picture on every run. 12 bytes are 4 RGB pixels, so each
  // 48-pixel row holds 12 colour runs.
  for (size_t i = 0; i < px.size(); i += 12) {  // 4-pixel runs
    uint8_t r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng());
    for (size_t k = i; k < i + 12 && k < px.size(); k += 3) {
      px[k] = r;
      px[k + 1] = g;
      px[k + 2] = b;
    }
  }
  ProbeWindow probe({.x = 1400, .y = 500, .width = 48, .height = 40});
  probe.show_rgb(px, 48, 40);
  const Json pattern = {{"data", b64(px)}, {"width", 48}, {"height", 40}};
  // The hint lies on the right monitor, which starts at x = 960, but does not touch the pattern at
  // 1400,500: it picks a display, not a search area.
  const Json hint = {{"x", 1000}, {"y", 0}, {"width", 10}, {"height", 10}};
  const Json rect = {{"x", 1400}, {"y", 500}, {"width", 48}, {"height", 40}};

  AppProcess app({"--native-host"});
  Json list = result_of(app, 1, "get_display_list", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["x"], 960);
  EXPECT_EQ(list[1]["name"], "RIGHT");

  Json before = result_of(app, 2, "get_last_capture", Json::object());
  EXPECT_EQ(before["captureId"], 0);

  Json waited = result_of(app, 3, "wait_for_image",
                          {{"pattern", pattern}, {"displayHint", hint}, {"timeoutMs", 3000}});
  EXPECT_EQ(waited["found"], true);
  ASSERT_GE(waited["regions"].size(), 1u);
  // Matches are in whole-desktop coordinates: x is 1400, not 440 from the monitor's left edge.
  EXPECT_EQ(waited["regions"][0]["matchedRect"], rect);
  EXPECT_GT(waited["regions"][0]["score"].get<double>(), 0.99);
  const uint64_t id = waited["captureId"].get<uint64_t>();
  EXPECT_GE(id, 1u);

  Json found = result_of(app, 4, "search_desktop", {{"pattern", pattern}, {"displayHint", hint}});
  ASSERT_GE(found["regions"].size(), 1u);
  EXPECT_EQ(found["regions"][0]["matchedRect"], rect);
  Json after = result_of(app, 5, "get_last_capture", Json::object());
  // The search took exactly one new capture, and asking for the last one took none.
  EXPECT_EQ(after["captureId"].get<uint64_t>(), id + 1);

  Json path = result_of(app, 6, "capture_desktop", {{"displayHint", hint}});
  ASSERT_TRUE(path.is_string());
  std::ifstream in(path.get<std::string>(), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  Json info = result_of(app, 7, "get_image_info", {{"content", b64(bytes)}});
  // Compared as text, this also pins key order and number form (96.0, not 96). 960 by 1080 is the
  // right monitor alone.
  EXPECT_EQ(
      json_text(info),
      R"({"bitDepth":32,"color":5,"dpiX":96.0,"dpiY":96.0,"format":1,"height":1080,"width":960})");

  // Sent directly, since result_of expects a result and this request must answer with an error.
  auto bad = app.call(R"({"id":8,"method":"search_image","params":{"image":{"data":"@@"}}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad,
            R"({"error":{"message":"bad_params: base64 decode failed: invalid length 2"},"id":8})");
  // End of input is what tells the host to finish, so it comes before the wait.
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace qel::test
