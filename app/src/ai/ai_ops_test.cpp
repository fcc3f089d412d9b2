/*
 * Runs the script operations against a local HTTP server and a test display. A test queues
 * replies, calls an op and then checks its result, the run log and the request bodies the server
 * recorded. Replies must be queued before the op that uses them, as the server's handler takes
 * them from the front of the shared queue. Recorded requests add up over a test, so indexes and
 * counts go on from one op to the next. The last test makes its calls from a macro script instead
 * of the dispatcher.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ai/ai_client.h"
#include "ai/fake_http_server.h"
#include "config/macro_folder.h"
#include "host/image.h"
#include "platform/own_window.h"
#include "script_ops/dispatcher.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::TestHttpServer;

// Builds a reply whose text sits at choices[0].message.content; the optional headers let a test
// declare the coordinate space of an answer.
HttpReply answer(const std::string& content,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r{200, std::move(headers),
              json_text(Json{{"choices", Json::array({{{"message", {{"content", content}}}}})}})};
  return r;
}

class AiOps : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    server_ = std::make_unique<TestHttpServer>([this](const HttpRequest&) {
      std::lock_guard lk(mu_);
      // An empty queue still gets a valid reply, so one request too many shows up as a wrong count
      // or result and not as a failed connection.
      HttpReply r = replies_.empty() ? answer("nothing left") : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      return r;
    });
    Settings s = default_settings();
    // Sends the provider's traffic to the fake server. The model name matters too: the expected
    // log lines contain it as "Local AI (plain-model)".
    s.aiProvider = "local";
    s.localAIBaseURL = server_->base() + "/v1";
    s.localAIModel = "plain-model";
    s.playDesktopAnimations = false;
    ctx_.state = make_app_state(s, std::nullopt);
  }
  // Replaces the queue, so replies an earlier step left unused can't reach the next one.
  void reply(std::vector<HttpReply> r) {
    std::lock_guard lk(mu_);
    replies_ = std::move(r);
  }
  std::vector<LogEntry> log() { return ctx_.state->run_log.get(); }
  // Compares the full text and the colour, so a coloured entry is found only when its colour is
  // passed as well.
  bool logged(const std::string& text, const std::string& color = "") {
    for (const auto& e : log()) {
      if (e.text == text && e.color == color) return true;
    }
    return false;
  }
  // Content parts of request i, counted from the start of the test: part 0 holds the prompt text,
  // the parts after it the pictures.
  Json prompt_of(size_t i) {
    Json body = Json::parse(server_->requests().at(i).body);
    return body["messages"][0]["content"];
  }

  // Guards replies_ between the tests and the server's handler. Both are declared before server_,
  // so the server, whose handler uses them through `this`, is destroyed first.
  std::mutex mu_;
  std::vector<HttpReply> replies_;
  std::unique_ptr<TestHttpServer> server_;
  EngineContext ctx_;
};

// Takes three paths through aiAsk: a retry that succeeds, a retry that fails too, and plain mode.
TEST_F(AiOps, AskInJsonModeRetriesOnce) {
  // The first reply doesn't parse; the second does, although it is wrapped in a markdown fence.
  reply({answer("sure! here it is"), answer("```json\n{\"ok\": 1}\n```")});
  auto r = dispatch_bridge_op(ctx_, "aiAsk", {{"prompt", "give json"}, {"json", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"ok":1})"));
  ASSERT_EQ(server_->requests().size(), 2u);
  std::string p2 = prompt_of(1)[0]["text"];
  // The correction is added to the end of the first prompt, so the second one must still begin
  // with the question.
  EXPECT_EQ(p2.rfind("give json\n\nRespond with ONLY valid JSON", 0), 0u);
  EXPECT_NE(p2.find("\n\nYour previous reply was not valid JSON (parse error: "),
            std::string::npos);
  bool orange = false;
  for (const auto& e : log()) {
    orange |= e.color == "orange" && e.text.rfind("qel.ai.ask: reply was not valid JSON (", 0) == 0;
  }
  EXPECT_TRUE(orange);
  EXPECT_TRUE(logged("qel.ai.ask via Local AI (plain-model): give json (0 images)"));

  // Both replies fail to parse. The error has to quote the second one, "still no", and not the
  // first.
  reply({answer("no"), answer("still no")});
  r = dispatch_bridge_op(ctx_, "aiAsk", {{"prompt", "x"}, {"json", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().rfind(
          "qel.ai.ask({json: true}): the model did not return valid JSON, even after a retry (", 0),
      0u);
  EXPECT_NE(r.error().find("Reply started: \"still no\""), std::string::npos);

  // One reply is enough here, since without JSON mode the words come back unparsed.
  reply({answer("plain words")});
  r = dispatch_bridge_op(ctx_, "aiAsk", {{"prompt", "hi"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json("plain words"));
}

TEST_F(AiOps, AskSendsStoredImagesInOrder) {
  RgbImage img(2, 2);
  auto png = *encode_png(img, std::nullopt);
  for (const char* name : {"a.png", "b.png"}) {
    std::ofstream(files_dir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), png.size());
  }
  reply({answer("seen")});
  // The 5 is skipped, which leaves two images in the log line and three parts in the request: the
  // text and two pictures.
  auto r = dispatch_bridge_op(ctx_, "aiAsk",
                              {{"prompt", "Hi"}, {"images", Json::array({"a.png", 5, "b.png"})}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(logged("qel.ai.ask via Local AI (plain-model): Hi (2 images)"));
  EXPECT_EQ(prompt_of(0).size(), 3u);

  // A single string works in place of an array; this one names a file that doesn't exist.
  r = dispatch_bridge_op(ctx_, "aiAsk", {{"prompt", "Hi"}, {"images", "missing.png"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(
                "qel.ai.ask: cannot read image 'missing.png' from the app's files folder: ", 0),
            0u);
  EXPECT_EQ(server_->requests().size(), 1u);  // no request for the failed op
  r = dispatch_bridge_op(ctx_, "aiAsk", {{"prompt", "Hi"}, {"images", ".."}});
  EXPECT_FALSE(r.ok());
}

TEST_F(AiOps, FindMapsAbsoluteAndNormalizedAnswersToScreenPoints) {
  // 2000x1000 capture area: planned f = sqrt(1191888/2e6), sent 1544x772.
  Json area = {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1000}};
  // One reply for each of the next two searches: the first in pixels of the sent picture, the
  // second in thousandths, as its header says.
  reply({answer("728,377"), answer("500,500", {{"x-coord-space", "normalized-1000"}})});
  auto r = dispatch_bridge_op(
      ctx_, "aiFind", {{"question", "the OK button"}, {"area", area}, {"scope", "desktop"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // For 1920x1000 f is about 0.7879, so 728 / f is about 923.98 and rounds to 924, while 377 / f
  // is about 478.49 and rounds to 478.
  double f = std::sqrt(1191888.0 / (1920.0 * 1000.0));
  EXPECT_EQ((*r)["x"], std::round(728 / f));
  EXPECT_EQ((*r)["y"], std::round(377 / f));
  EXPECT_EQ((*r)["scope"], "desktop");
  std::string prompt = prompt_of(0)[0]["text"];
  EXPECT_NE(prompt.find("(" + std::to_string(int(std::round(1920 * f))) + " x " +
                        std::to_string(int(std::round(1000 * f))) + " pixels)"),
            std::string::npos)
      << prompt;

  r = dispatch_bridge_op(ctx_, "aiFind",
                         {{"question", "centre"}, {"area", area}, {"scope", "desktop"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // 500 of 1000 is the middle of each side. The sent width of 1513 is itself rounded, so the way
  // back gives about 960.16, and the final rounding brings it to 960.
  EXPECT_EQ((*r)["x"], 960.0);
  EXPECT_EQ((*r)["y"], 500.0);

  // Anything but the desktop scope is refused before the screen is read or the provider asked.
  size_t before = server_->requests().size();
  // The null entry means that no scope is passed at all, as the loop leaves it out of the
  // arguments; "Desktop" shows that case matters.
  for (const Json& scope :
       {Json(), Json("browser"), Json("Browser"), Json("Desktop"), Json(""), Json(5)}) {
    SCOPED_TRACE(scope.dump());
    Json args = {{"question", "x"}, {"area", area}};
    if (!scope.is_null()) args["scope"] = scope;
    r = dispatch_bridge_op(ctx_, "aiFind", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "qel.ai.find: the desktop app only looks at the SCREEN \xE2\x80\x94 pass {scope: "
              "'desktop'}");
  }
  EXPECT_EQ(server_->requests().size(), before);
  reply({answer("I cannot tell")});
  r = dispatch_bridge_op(ctx_, "aiFind",
                         {{"question", "ghost"}, {"area", area}, {"scope", "desktop"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().rfind("qel.ai.find: the model did not return usable coordinates for 'ghost'", 0),
      0u);
  // Exactly one more request: unlike JSON mode in aiAsk, aiFind doesn't ask again after an
  // unusable reply.
  EXPECT_EQ(server_->requests().size(), before + 1);
}

TEST_F(AiOps, OcrReadThroughTheProviderAndDarkCrops) {
  // A grey of 40 in each channel has a luma of 40, under the threshold of 110, so the crop gets
  // inverted.
  test::ProbeWindow probe({.x = 100, .y = 100, .width = 100, .height = 30}, 0x282828);
  reply({answer("  Hello world \n")});
  auto r = dispatch_bridge_op(ctx_, "ocrRead",
                              {{"area", {{"x", 100}, {"y", 100}, {"width", 100}, {"height", 30}}},
                               {"engine", "aiprovider"},
                               {"scale", 2}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json("Hello world"));
  EXPECT_TRUE(logged("ocr.read: dark crop inverted before recognition (mean luma < 110)"));
  EXPECT_TRUE(logged("ocr.read via the AI provider (Local AI (plain-model))"));
  // The crop went out scaled 2x and inverted (0x28 -> 0xd7).
  std::string url = prompt_of(0)[1]["image_url"]["url"];
  // 22 is the length of the prefix "data:image/png;base64,", which must be cut off before
  // decoding.
  auto bytes = *base64_decode(url.substr(22));
  auto sent = *decode_picture(bytes.data(), bytes.size());
  EXPECT_EQ(sent.width, 200u);
  EXPECT_EQ(sent.height, 60u);
  EXPECT_EQ(sent.pixels[0], 0xd7);
  EXPECT_EQ(prompt_of(0)[0]["text"].get<std::string>().rfind("Transcribe all text visible", 0), 0u);

  // A stored image goes out byte for byte.
  RgbImage img(3, 3);
  auto png = *encode_png(img, std::nullopt);
  std::ofstream(files_dir() / "shot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), png.size());
  reply({answer("x")});
  r = dispatch_bridge_op(ctx_, "ocrRead", {{"image", "shot.png"}, {"engine", "aiprovider"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(prompt_of(1)[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(png));
  // The file is read before an engine is chosen, so this fails without a queued reply.
  r = dispatch_bridge_op(ctx_, "ocrRead", {{"image", "nope.png"}});
  EXPECT_EQ(r.error().rfind("qel.ocr.read: cannot read 'nope.png': ", 0), 0u);
}

// The picture the model looks at holds nothing of the program's own window (its log names what
// is looked for), unless the area lies inside the window; another program's window beside it is
// sent as it shows.
TEST_F(AiOps, FindSendsNoPictureOfTheProgramsOwnWindow) {
  // The own window covers x 200 to 360 and the other one 420 to 520, both inside the backdrop.
  // They don't overlap, so each can be checked by a pixel of its own.
  constexpr int kOwnX = 200, kOwnY = 150, kOwnW = 160, kOwnH = 90;
  test::ProbeWindow backdrop({.x = 100, .y = 100, .width = 500, .height = 300}, 0x204060);
  test::ProbeWindow own({.x = kOwnX, .y = kOwnY, .width = kOwnW, .height = kOwnH}, 0xe0e0e0);
  test::ProbeWindow other({.x = 420, .y = 150, .width = 100, .height = 90}, 0xc02020);
  platform::set_own_window(own.id());
  // Clears the own window's id even when an ASSERT leaves the test early, so it isn't carried into
  // later tests. Declared after the windows, it runs before they are destroyed.
  struct Reset {
    ~Reset() { platform::set_own_window(0); }
  } reset;
  // Where the own window is left out, its middle must show the backdrop's colour 0x204060, not its
  // own 0xe0e0e0.
  struct Case {
    const char* name;
    Json area;          // where the model looks, screen pixels
    uint32_t own_seen;  // the colour the picture shows at the own window's middle
  } cases[] = {
      {"an area over both windows", Json{{"x", 100}, {"y", 100}, {"width", 500}, {"height", 300}},
       0x204060},
      {"the whole display", Json(nullptr), 0x204060},
      {"an area inside the own window",
       Json{{"x", kOwnX + 10}, {"y", kOwnY + 10}, {"width", 100}, {"height", 60}}, 0xe0e0e0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any coordinates that parse will do, since this test looks at the picture in the request and
    // not at the point returned.
    reply({answer("5,5")});
    const size_t index = server_->requests().size();
    Json args{{"question", "the Frobnicatorix button"}, {"scope", "desktop"}};
    if (!c.area.is_null()) args["area"] = c.area;
    auto r = dispatch_bridge_op(ctx_, "aiFind", args);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(server_->requests().size(), index + 1);
    std::string url = prompt_of(index)[1]["image_url"]["url"];
    auto bytes = *base64_decode(url.substr(22));
    auto sent = *decode_picture(bytes.data(), bytes.size());
    // The picture's pixel at a screen point (the whole display may go out scaled down).
    const double ox = c.area.is_null() ? 0 : c.area["x"].get<double>(),
                 oy = c.area.is_null() ? 0 : c.area["y"].get<double>();
    // The picture of the whole display is compared with its width of 1920 to find the scale. The
    // two given areas, 500x300 at most, stay below the pixel limit and go out unscaled.
    const double f = c.area.is_null() ? double(sent.width) / 1920.0 : 1.0;
    // Reads the picture at a screen point as 0xRRGGBB. For the area starting at (100, 100), the
    // own window's middle (280, 195) is column 180, row 95.
    auto at = [&](int x, int y) {
      const uint8_t* p =
          sent.row(uint32_t(std::lround((y - oy) * f))) + 3 * size_t(std::lround((x - ox) * f));
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(at(kOwnX + kOwnW / 2, kOwnY + kOwnH / 2), c.own_seen);
    // The area inside the own window doesn't reach (470, 195), so the other window is checked only
    // in the two wider cases.
    if (c.own_seen != 0xe0e0e0) {
      EXPECT_EQ(at(470, 195), 0xc02020u) << "the other window is not in the picture";
    }
  }
}

}  // namespace
}  // namespace qel

#include "engine/run.h"

namespace qel {
namespace {

// The same operations as a macro calls them through the qel API.
TEST_F(AiOps, MacrosAskFindAndReadThroughTheScriptApi) {
  test::ProbeWindow probe({.x = 300, .y = 200, .width = 120, .height = 40}, 0xf0f0f0);
  // Five replies for four calls: the ask takes the first two, because "not json at all" forces its
  // retry.
  reply({answer("not json at all"), answer("{\"items\": [1, 2]}"),
         answer("60,20", {{"x-coord-space", "absolute"}}),
         answer("500,500", {{"x-coord-space", "normalized-1000"}}), answer("  Total: 42\n")});
  // Both searches must reach the same point: 60,20 in absolute pixels added to the area's origin
  // gives (360, 220), and so does half of 120x40.
  std::string script = R"JS(
    const r = qel.ai.ask('list items', {json: true});
    const p = qel.ai.find('the panel', {scope: 'desktop', area: {x: 300, y: 200, width: 120, height: 40}});
    const q = qel.ai.find('its centre', {scope: 'desktop', area: {x: 300, y: 200, width: 120, height: 40}});
    const t = qel.ocr.read({area: {x: 300, y: 200, width: 120, height: 40}, engine: 'aiprovider'});
    qel.result({items: r.items, p: [p.x, p.y, p.scope], q: [q.x, q.y], t: t});
  )JS";
  ASSERT_TRUE(start_macro_run_plain(ctx_.state, "ai.d.js", script));
  // The script runs on after the start call returns, so the result may be read only once `running`
  // is false; the wait gives up after 60 seconds.
  ASSERT_TRUE(
      test::wait_until([&] { return !ctx_.state->running.load(); }, std::chrono::seconds(60)));
  auto last = ctx_.state->last_result.get();
  ASSERT_TRUE(last.has_value());
  ASSERT_FALSE(last->failed) << last->error;
  EXPECT_EQ(
      ctx_.state->run_result.get(),
      Json::parse(
          R"({"items":[1,2],"p":[360.0,220.0,"desktop"],"q":[360.0,220.0],"t":"Total: 42"})"));
  // The orange entry comes from the retry, which the script itself can't see in its result.
  bool orange = false;
  for (const auto& e : log()) orange |= e.color == "orange";
  EXPECT_TRUE(orange);
  // The run's threads let go of the state before the fixture ends.
  test::wait_until([&] { return ctx_.state.use_count() == 1; }, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qel
