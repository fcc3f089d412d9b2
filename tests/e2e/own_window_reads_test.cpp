// Image and colour searches, change waits and the AI finder of the desktop, played by a macro of
// the built program with its window on the searched display: what only the window shows is not
// found from the macro's first statement on, the window's log and status line changing while the
// macro runs is no change of the desktop, and the picture the model is sent holds nothing of the
// window; what another program shows is found and its change seen; an area inside the window reads
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ai/fake_http_server.h"
#include "host/base64.h"
#include "host/image.h"
#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path files_folder() { return app_data_folder() / "files"; }

// Plays `macro` (written into the macro folder as `name`) with --run and answers the log once it
// ended.
std::string play(const std::string& name, const std::string& macro, std::chrono::seconds bound) {
  fs::create_directories(macro_folder());
  const fs::path file = macro_folder() / name;
  std::ofstream(file) << macro;
  mark_machine_measured();
  use_free_ports();
  ChildProgram app({app_binary(), "--run", file.string()});
  const fs::path log = app_data_folder() / "log.txt";
  const std::regex ended(std::regex_replace(name, std::regex("\\."), "\\.") +
                         " (completed|failed)");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(file_text(log), ended); }, bound))
      << file_text(log);
  return file_text(log);
}

struct Rgb {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;
  uint32_t at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &px[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

Rgb read_png(const std::vector<uint8_t>& bytes) {
  auto pic = decode_picture(bytes.data(), bytes.size());
  EXPECT_TRUE(pic.ok()) << pic.error();
  if (!pic.ok()) return {};
  return {pic->width, pic->height, pic->pixels};
}

void write_png(const fs::path& file, const Rgb& img) {
  auto png = encode_png(img.px.data(), img.width, img.height, PngColor::kRgb, std::nullopt);
  ASSERT_TRUE(png.ok());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool holds(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

Box box_of(const Json& j) {
  return {j["x"].get<int>(), j["y"].get<int>(), j["width"].get<int>(), j["height"].get<int>()};
}

// Noise of 4 px blocks in colours with every channel below 0x80.
Rgb noise(uint32_t w, uint32_t h, unsigned seed) {
  Rgb out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  std::mt19937 rng(seed);
  for (uint32_t by = 0; by < h; by += 4)
    for (uint32_t bx = 0; bx < w; bx += 4) {
      const uint32_t c = rng() & 0x7f7f7f;
      for (uint32_t y = by; y < std::min(h, by + 4); ++y)
        for (uint32_t x = bx; x < std::min(w, bx + 4); ++x) {
          uint8_t* p = &out.px[(size_t(y) * w + x) * 3];
          p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
        }
    }
  return out;
}

// The window's picture, a cut of it and the colour it alone shows come from a first run that
// shoots the desktop once the window shows its tabs. The second run's first statement looks for
// that cut; the macro then looks for the cut, that colour and a probe window's picture and colour
// on the desktop and in the window's area, waits for a change of the whole display while its
// window logs and counts, and for a change of the probe while the test repaints it, and asks the
// model (a local fake server) where a button is on the whole screen.
TEST(OwnWindowReads, SearchesWaitsAndTheAiFinderOfTheDesktopLeaveTheProgramsWindowOut) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
  setenv("QEL_APP_WINDOW", "40,40", 1);
  Desk desk;
  ASSERT_TRUE(desk.ok());

  const std::string first_log = play("shoot.d.js", R"(var win = null;
for (var i = 0; i < 100 && !win; i++) {
  win = qel.getVar('!APP_WINDOW', null);
  if (!win) qel.sleep(100);
}
var area = {x: win.x, y: win.y, width: win.width, height: win.height};
var label = qel.ocr.findText('Files', {scope: 'desktop', area: area, timeout: 30});
qel.shot.desktop('desk.png');
qel.log('shot: ' + JSON.stringify({win: area, label: {x: label.x, y: label.y}}));
)",
                                     300s);
  const std::vector<Json> shots = logged(first_log, "shot");
  ASSERT_EQ(shots.size(), 1u) << first_log;
  const Box win = box_of(shots[0]["win"]);
  const int label_x = shots[0]["label"]["x"].get<int>(),
            label_y = shots[0]["label"]["y"].get<int>();
  std::ifstream in(files_folder() / "desk.png", std::ios::binary);
  const Rgb desktop = read_png(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(desktop.width, 1920u);
  // The window's box with its frame: what the window shows reaches a little past its client area.
  const Box framed{win.x - 12, win.y - 40, win.width + 24, win.height + 52};
  // The cut: 40 x 20 px around the tab's label.
  Rgb cut{40, 20, {}};
  for (int y = label_y - 10; y < label_y + 10; ++y)
    for (int x = label_x - 20; x < label_x + 20; ++x) {
      const uint32_t c = desktop.at(uint32_t(x), uint32_t(y));
      cut.px.insert(cut.px.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
  // The colour: the one the client area shows most that nothing outside the framed box shows.
  std::map<uint32_t, int> inside, outside;
  for (uint32_t y = 0; y < desktop.height; ++y)
    for (uint32_t x = 0; x < desktop.width; ++x)
      ++(win.holds(int(x), int(y))      ? inside
         : framed.holds(int(x), int(y)) ? inside
                                        : outside)[desktop.at(x, y)];
  uint32_t own_color = 0;
  int most = 0;
  for (const auto& [c, n] : inside)
    if (n > most && !outside.count(c) && (c & 0x808080) != 0) own_color = c, most = n;
  ASSERT_GT(most, 1000) << "no colour that only the window shows";

  // The probe: another program's window of noise and a patch of a colour of its own (#12c4a7), and
  // a picture cut from its noise.
  constexpr int kProbeX = 1400, kProbeY = 640, kProbeW = 300, kProbeH = 200;
  Rgb probe_picture = noise(kProbeW, kProbeH, 3);
  for (int y = 150; y < 180; ++y)
    for (int x = 240; x < 280; ++x) {
      uint8_t* p = &probe_picture.px[(size_t(y) * kProbeW + x) * 3];
      p[0] = 0x12, p[1] = 0xc4, p[2] = 0xa7;
    }
  ProbeWindow probe({.x = kProbeX, .y = kProbeY, .width = kProbeW, .height = kProbeH});
  probe.show_rgb(probe_picture.px, kProbeW, kProbeH);
  Rgb probe_cut{24, 24, {}};
  for (int y = 40; y < 64; ++y)
    for (int x = 60; x < 84; ++x) {
      const uint8_t* p = &probe_picture.px[(size_t(y) * kProbeW + x) * 3];
      probe_cut.px.insert(probe_cut.px.end(), p, p + 3);
    }
  write_png(files_folder() / "own.png", cut);
  write_png(files_folder() / "probe.png", probe_cut);

  // The model's stand-in: answers a point, keeps the pictures it was sent.
  TestHttpServer model([](const HttpRequest&) {
    return HttpReply{
        200, {}, Json{{"choices", Json::array({{{"message", {{"content", "5,5"}}}}})}}.dump()};
  });
  {
    const fs::path file = fs::path(std::getenv("HOME")) / "Desktop" / "qelvane" / "settings.json";
    Json settings = Json::parse(file_text(file), nullptr, false);
    if (!settings.is_object()) settings = Json::object();
    settings["aiProvider"] = "local";
    settings["localAIBaseURL"] = model.base() + "/v1";
    settings["localAIModel"] = "plain-model";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << settings.dump(2);
  }

  // Repaints the probe with fresh noise once the macro says it watches, until the run ends.
  std::atomic<bool> quit{false};
  std::thread repainter([&] {
    if (!wait_until(
            [&] { return quit || app_log_text().find("watching the probe") != std::string::npos; },
            300s) ||
        quit)
      return;
    for (unsigned seed = 10; !quit; ++seed) {
      const Rgb p = noise(kProbeW, kProbeH, seed);
      probe.show_rgb(p.px, kProbeW, kProbeH);
    }
  });
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06x", own_color);
  const std::string own_hex = std::string("#") + hex;
  const std::string macro =
      R"(var first = qel.findImage('own.png', {scope: 'desktop', timeout: 8, required: false});
qel.log('first: ' + JSON.stringify(first ? {x: first.x, y: first.y} : null));
var win = qel.getVar('!APP_WINDOW', null);
var area = {x: win.x, y: win.y, width: win.width, height: win.height};
function at(m) { return m ? {x: m.x, y: m.y} : null; }
var looks = [
  ['own image, desktop', 'image', 'own.png', {}],
  ['own image, the window', 'image', 'own.png', {area: area, timeout: 10}],
  ['probe image, desktop', 'image', 'probe.png', {}],
  ['own colour, desktop', 'color', ')" +
      own_hex + R"(', {}],
  ['own colour, the window', 'color', ')" +
      own_hex + R"(', {area: area, timeout: 10}],
  ['probe colour, desktop', 'color', '#12c4a7', {}]];
for (var i = 0; i < looks.length; i++) {
  var o = looks[i][3];
  o.scope = 'desktop';
  o.required = false;
  if (o.timeout === undefined) o.timeout = 0;
  var found = looks[i][1] === 'image' ? qel.findImages(looks[i][2], o) : qel.findColors(looks[i][2], o);
  qel.log('look: ' + JSON.stringify({name: looks[i][0], found: found.map(at)}));
}
for (var k = 0; k < 20; k++) qel.log('line ' + k + ' of the run');
var still = qel.desktop.waitChange({x: 0, y: 0, width: 1920, height: 1080}, {timeout: 4, required: false});
qel.log('whole: ' + JSON.stringify(still));
qel.ai.find('the Frobnicatorix button', {scope: 'desktop'});
qel.log('watching ' + 'the probe');
var moved = qel.desktop.waitChange({x: 1380, y: 620, width: 340, height: 240}, {timeout: 30, required: false});
qel.log('probe: ' + JSON.stringify(moved));
)";
  const std::string log = play("reads.d.js", macro, 600s);
  quit = true;
  repainter.join();
  ASSERT_NE(log.find("reads.d.js completed"), std::string::npos) << log;

  const std::vector<Json> first = logged(log, "first");
  ASSERT_EQ(first.size(), 1u) << log;
  EXPECT_TRUE(first[0].is_null()) << "the first statement found the window's picture "
                                  << first[0].dump();
  std::map<std::string, Json> looks;
  for (const Json& l : logged(log, "look")) looks[l["name"].get<std::string>()] = l["found"];
  ASSERT_EQ(looks.size(), 6u) << log;
  EXPECT_EQ(looks["own image, desktop"], Json::array());
  EXPECT_EQ(looks["own colour, desktop"], Json::array()) << own_hex;
  // The window shows both: found in its area.
  ASSERT_EQ(looks["own image, the window"].size(), 1u) << log;
  EXPECT_TRUE(win.holds(looks["own image, the window"][0]["x"].get<int>(),
                        looks["own image, the window"][0]["y"].get<int>()));
  EXPECT_GE(looks["own colour, the window"].size(), 1u) << own_hex;
  // What the probe shows is found at the probe.
  const Box probe_box{kProbeX, kProbeY, kProbeW, kProbeH};
  ASSERT_EQ(looks["probe image, desktop"].size(), 1u) << log;
  EXPECT_EQ(looks["probe image, desktop"][0], (Json{{"x", kProbeX + 72}, {"y", kProbeY + 52}}));
  ASSERT_EQ(looks["probe colour, desktop"].size(), 1u) << log;
  EXPECT_TRUE(probe_box.holds(looks["probe colour, desktop"][0]["x"].get<int>(),
                              looks["probe colour, desktop"][0]["y"].get<int>()));

  const std::vector<Json> whole = logged(log, "whole");
  ASSERT_EQ(whole.size(), 1u) << log;
  EXPECT_EQ(whole[0]["timedOut"], true)
      << "the window's own log and status line counted as a change";
  const std::vector<Json> moved = logged(log, "probe");
  ASSERT_EQ(moved.size(), 1u) << log;
  EXPECT_FALSE(moved[0].contains("timedOut")) << "the probe's change was not seen";

  // The picture sent to the model: the client area one flat colour, the probe as it shows.
  std::vector<HttpRequest> asked = model.requests();
  ASSERT_EQ(asked.size(), 1u);
  const Json body = Json::parse(asked[0].body, nullptr, false);
  const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
  auto bytes = base64_decode(url.substr(url.find(',') + 1));
  ASSERT_TRUE(bytes.ok());
  const Rgb sent = read_png(*bytes);
  ASSERT_GT(sent.width, 0u);
  const double f = double(sent.width) / 1920.0;
  auto seen = [&](int x, int y) {
    return sent.at(uint32_t(std::lround(x * f)), uint32_t(std::lround(y * f)));
  };
  std::map<uint32_t, int> in_window, in_probe;
  for (int y = win.y + 4; y < win.y + win.height - 4; y += 3)
    for (int x = win.x + 4; x < win.x + win.width - 4; x += 3) ++in_window[seen(x, y)];
  for (int y = kProbeY + 4; y < kProbeY + kProbeH - 4; y += 3)
    for (int x = kProbeX + 4; x < kProbeX + kProbeW - 4; x += 3) ++in_probe[seen(x, y)];
  EXPECT_EQ(in_window.size(), 1u) << "the picture shows the window";
  EXPECT_GT(in_probe.size(), 20u) << "the picture does not show the probe";
}

}  // namespace
}  // namespace qel::test
