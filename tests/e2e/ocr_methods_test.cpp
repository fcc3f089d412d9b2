// The text-recognition methods of the built program in native-messaging mode: the language list,
// installing the local models into an empty folder and using them without a restart, and
// wait_for_text finding block-letter words that a probe window shows.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Packs three bytes into 24 bits and writes them as four 6-bit characters, so "SEN" becomes
// "U0VO". Empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended over their
    // neighbours, which matters for binary model files.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, so "S"
  // becomes "Uw==". Two bytes left over fill three characters and take one '='.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += '=';
  }
  return out;
}

std::string read_all(const fs::path& p) {
  // Binary mode and stream-buffer iterators keep every byte, whitespace included. A file that
  // can't be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Block capitals, 5 x 7 cells each.
const std::map<char, std::array<const char*, 7>> kGlyphs = {
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'N', {"#...#", "##..#", "##..#", "#.#.#", "#..##", "#..##", "#...#"}},
};

// Pixels are three bytes each, red first, rows from the top without padding. The boxes are in
// picture pixels and keyed by word, so a word drawn twice keeps only its last box.
struct Picture {
  int width, height;
  std::vector<uint8_t> rgb;
  struct Box {
    int x, y, w, h;
  };
  std::map<std::string, Box> words;
};

// Dark block letters on white, `cell` pixels per glyph cell.
Picture block_text(int width, int height,
                   const std::vector<std::pair<std::string, std::pair<int, int>>>& words,
                   int cell) {
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0xff), {}};
  for (const auto& [word, at] : words) {
    int x = at.first;
    for (char ch : word) {
      // Only the letters in kGlyphs can be drawn; at() throws for any other character.
      const auto& g = kGlyphs.at(ch);
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c)
          if (g[r][c] == '#')
            for (int yy = 0; yy < cell; ++yy)
              for (int xx = 0; xx < cell; ++xx) {
                // The index isn't checked against the picture, so callers must choose positions
                // and a cell size that keep each word inside it.
                size_t i = (size_t(at.second + r * cell + yy) * width + x + c * cell + xx) * 3;
                p.rgb[i] = p.rgb[i + 1] = p.rgb[i + 2] = 0x20;
              }
      // Five cells of letter and one empty cell between letters.
      x += 6 * cell;
    }
    // After the last letter x is one gap too far, so a cell is taken off. COPE with cells of 5 is
    // 4 * 30 - 5 = 115 wide and 35 high.
    p.words[word] = {at.first, at.second, x - at.first - cell, 7 * cell};
  }
  return p;
}

// A 24-bit BMP of the picture (bottom-up rows, padded to 4 bytes).
std::string bmp(const Picture& p) {
  // Rounds the row up to a multiple of 4: a width of 1 needs 3 bytes and takes 4, while 360 needs
  // 1080 and takes no padding.
  int row = (p.width * 3 + 3) / 4 * 4;
  // 54 is the 14-byte file header plus the 40-byte info header. The zero fill also serves as row
  // padding and as the value of the header fields not set below.
  std::string out(54 + size_t(row) * p.height, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    // BMP numbers are stored low byte first.
    for (int k = 0; k < 4; ++k) out[at + k] = char(v >> (8 * k));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, uint32_t(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(p.width));
  put32(22, uint32_t(p.height));
  // One colour plane, 24 bits per pixel. Both fields are 16 bits wide and their high bytes stay
  // zero.
  out[26] = 1, out[28] = 24;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* s = &p.rgb[(size_t(y) * p.width + x) * 3];
      // Picture row 0 goes to the last row of the file, since the height is stored as positive and
      // that means bottom-up.
      size_t d = 54 + size_t(p.height - 1 - y) * row + size_t(x) * 3;
      // BMP wants blue, green, red, the reverse of the picture's order.
      out[d] = char(s[2]), out[d + 1] = char(s[1]), out[d + 2] = char(s[0]);
    }
  return out;
}

// A single host process goes through the whole sequence: reading fails without models, the models
// are installed, and the same process then reads the picture. Starting a new host in between would
// no longer show that a restart isn't needed.
TEST(OcrMethods, LanguagesInstallAndLocalReadWithoutRestart) {
  TestDisplay& disp = TestDisplay::shared();
  fs::path models = disp.home() / "fresh-models";
  // Must be set before the host starts. The folder is new, and the error checked below has to name
  // it.
  setenv("QELVANE_OCR_MODELS", models.c_str(), 1);
  Picture pic = block_text(360, 80, {{"SEND", {20, 20}}, {"COPE", {200, 20}}}, 5);
  fs::path image = disp.home() / "words.bmp";
  std::ofstream(image, std::ios::binary) << bmp(pic);

  AppProcess app({"--native-host"});
  Json langs = call(app, {{"id", 1}, {"method", "ocr_language_list"}});
  ASSERT_TRUE(langs["result"].is_array()) << langs.dump();
  EXPECT_NE(std::find(langs["result"].begin(), langs["result"].end(), "en-US"),
            langs["result"].end());

  // Names the ocrs engine outright, so that no other engine can answer while the models are
  // absent.
  Json missing = call(app, {{"id", 2},
                            {"method", "ocr_image"},
                            {"params", {{"engine", "ocrs"}, {"path", image.string()}}}});
  EXPECT_EQ(missing["error"]["message"].get<std::string>().rfind(
                "ocr_models_missing: expected " + (models / "text-detection.onnx").string(), 0),
            0u)
      << missing.dump();

  ASSERT_TRUE(fs::exists(kInstalledOcrModels / "text-detection.onnx")) << "run scripts/setup";
  Json installed = call(
      app, {{"id", 3},
            {"method", "ocr_install_models"},
            {"params",
             {{"detection", base64(read_all(kInstalledOcrModels / "text-detection.onnx"))},
              {"recognition", base64(read_all(kInstalledOcrModels / "text-recognition.onnx"))}}}});
  // The message is cut to 300 characters to keep a long reply out of the test log.
  ASSERT_TRUE(installed.contains("result")) << installed.dump().substr(0, 300);
  EXPECT_EQ(installed["result"]["installed"][0]["path"], (models / "text-detection.onnx").string());

  // A null stands for leaving the engine out of the request, which tests the host's own choice as
  // well. The next test does the same.
  for (Json engine : {Json("ocrs"), Json(nullptr)}) {
    SCOPED_TRACE(engine.dump());
    Json params{{"path", image.string()}};
    if (!engine.is_null()) params["engine"] = engine;
    Json read = call(app, {{"id", 4}, {"method", "ocr_image"}, {"params", params}});
    ASSERT_TRUE(read.contains("result")) << read.dump();
    EXPECT_NE(read["result"]["text"].get<std::string>().find("SEND"), std::string::npos)
        << read.dump();
    EXPECT_NE(read["result"]["text"].get<std::string>().find("COPE"), std::string::npos)
        << read.dump();
  }
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

// The picture is on screen before the host starts. The search area reaches 20 pixels or more
// beyond the window on each side, and the lower-case "cope" has to match the capitals shown.
TEST(OcrMethods, WaitForTextFindsTheProbeWordsOnScreen) {
  TestDisplay::shared();
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  Picture pic = block_text(360, 80, {{"SEND", {20, 20}}, {"COPE", {200, 20}}}, 5);
  ProbeWindow probe({.x = 700, .y = 400, .width = pic.width, .height = pic.height});
  probe.show_rgb(pic.rgb, pic.width, pic.height);
  AppProcess app({"--native-host"});
  for (Json engine : {Json("ocrs"), Json(nullptr)}) {
    SCOPED_TRACE(engine.dump());
    // The first wait of a fresh host loads the recognition module and the engine's models, which
    // a busy machine makes slow: the limit only bounds a failure, a find answers when it is read.
    Json params{{"text", "cope"},
                {"timeoutMs", 30000},
                {"searchArea", {{"x", 680}, {"y", 380}, {"width", 400}, {"height", 120}}}};
    if (!engine.is_null()) params["engine"] = engine;
    Json r = call(app, {{"id", 5}, {"method", "wait_for_text"}, {"params", params}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // Stops the test here when nothing was found, before the first match is used.
    ASSERT_EQ(r["result"]["found"], true) << r.dump();
    const Json& rect = r["result"]["matches"][0]["rect"];
    const auto& box = pic.words.at("COPE");
    // Compares centres, so a rectangle somewhat looser or tighter than the letters still passes.
    // For COPE the centre is 700 + 200 + 57.5 = 957.5 across and 400 + 20 + 17.5 = 437.5 down, in
    // screen pixels.
    EXPECT_NEAR(rect["x"].get<double>() + rect["width"].get<double>() / 2,
                700 + box.x + box.w / 2.0, 8)
        << r.dump();
    EXPECT_NEAR(rect["y"].get<double>() + rect["height"].get<double>() / 2,
                400 + box.y + box.h / 2.0, 8)
        << r.dump();
  }
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace qel::test
