// Text searches of a macro of the built program on X programs drawn in the X server's bitmap
// fonts: the words of an xmessage beside a calculator and the calculator's keys are found by
// `qel.ocr.findText` on the window that shows them, and keys clicked where they were found are
// pressed (the calculator shows what they typed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The xmessage stands left of x = 800, the calculator right of x = 900 (the windows' places).
constexpr int kMessageRight = 800, kCalculatorLeft = 900;

TEST(XProgramsText, AMacroFindsWordsAndKeysInBitmapFontsWhereTheyStandAndClicksTheKeys) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
  Desk desk;
  ASSERT_TRUE(desk.ok());
  ChildProgram message({"xmessage", "-geometry", "+60+120", "-buttons", "Answer,Later",
                        "Please reply by e-mail before noon; the desk (room 4B) closes at 12:30."});
  ASSERT_TRUE(wait_until([&] { return desk.has_client("Xmessage"); }, 60s)) << "no xmessage window";
  ChildProgram calculator({"xcalc", "-geometry", "+1000+120"});
  ASSERT_TRUE(wait_until([&] { return desk.has_client("XCalc"); }, 60s)) << "no xcalc window";
  // Each word and key as the screen shows it, where it was found; then "7", "8", "-", "2", "="
  // clicked where they were found, and the calculator's display read: it shows 76.
  const std::string macro = R"(
function find(t) {
  var m = qel.ocr.findText(t, {scope: 'desktop', timeout: 30, required: false});
  return m ? {text: t, x: m.x, y: m.y, match: m} : {text: t};
}
var words = ['Please', 'e-mail', 'noon;', '(room', '4B)', '12:30.', 'Answer', 'Later'];
var keys = ['7', '8', '-', '2', '=', 'C', '(', ')', 'sin', 'AC'];
for (var i = 0; i < words.length; i++) {
  var w = find(words[i]);
  delete w.match;
  qel.log('word: ' + JSON.stringify(w));
}
var found = {};
for (var k = 0; k < keys.length; k++) {
  var f = find(keys[k]);
  found[keys[k]] = f.match;
  delete f.match;
  qel.log('key: ' + JSON.stringify(f));
}
var typed = ['7', '8', '-', '2', '='];
for (var t = 0; t < typed.length; t++) {
  if (!found[typed[t]]) continue;
  qel.desktop.mouse.move(found[typed[t]].x, found[typed[t]].y);
  qel.desktop.mouse.click(found[typed[t]]);
}
var shown = find('76');
delete shown.match;
qel.log('display: ' + JSON.stringify(shown));
)";
  fs::create_directories(macro_folder());
  const fs::path file = macro_folder() / "xkeys.d.js";
  std::ofstream(file) << macro;
  mark_machine_measured();
  use_free_ports();
  ChildProgram app({app_binary(), "--run", file.string()});
  const fs::path log_file = app_data_folder() / "log.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        return std::regex_search(file_text(log_file),
                                 std::regex("xkeys\\.d\\.js (completed|failed)"));
      },
      600s))
      << file_text(log_file);
  const std::string log = file_text(log_file);
  ASSERT_NE(log.find("xkeys.d.js completed"), std::string::npos) << log;
  std::string found;  // what the macro found, to show beside a failure
  for (const char* kind : {"word", "key", "display"})
    for (const Json& j : logged(log, kind)) found += "\n" + std::string(kind) + " " + j.dump();
  SCOPED_TRACE(found);
  for (const Json& w : logged(log, "word")) {
    SCOPED_TRACE(w.dump());
    ASSERT_TRUE(w.contains("x")) << "not found";
    EXPECT_LT(w["x"].get<double>(), kMessageRight);
  }
  std::map<std::string, Json> keys;
  for (const Json& k : logged(log, "key")) {
    SCOPED_TRACE(k.dump());
    ASSERT_TRUE(k.contains("x")) << "not found";
    EXPECT_GT(k["x"].get<double>(), kCalculatorLeft);
    keys[k["text"].get<std::string>()] = k;
  }
  ASSERT_EQ(keys.size(), 10u) << log;
  // The keys at their places in the calculator's grid: "8" right of "7" on its row, "2" below
  // "8" in its column, "-" right of the digits, "=" below "-".
  auto cx = [&](const char* k) { return keys[k]["x"].get<double>(); };
  auto cy = [&](const char* k) { return keys[k]["y"].get<double>(); };
  const double key_height = std::abs(cy("2") - cy("8")) / 2;  // "2" stands two rows below "8"
  EXPECT_GT(cx("8"), cx("7"));
  EXPECT_LT(std::abs(cy("8") - cy("7")), key_height / 2);
  EXPECT_LT(std::abs(cx("2") - cx("8")), key_height / 2);
  EXPECT_GT(cy("2"), cy("8"));
  EXPECT_GT(cx("-"), cx("8"));
  EXPECT_GT(cy("="), cy("-"));
  EXPECT_LT(std::abs(cx("=") - cx("-")), key_height / 2);
  EXPECT_GT(cx(")"), cx("("));
  EXPECT_LT(std::abs(cy(")") - cy("(")), key_height / 2);
  // The clicks pressed the keys: the display, above the keys, shows 78 - 2. (A match's x and y
  // are its centre, where a click lands.)
  const std::vector<Json> shown = logged(log, "display");
  ASSERT_EQ(shown.size(), 1u) << log;
  ASSERT_TRUE(shown[0].contains("x")) << "the calculator does not show 76: " << log;
  EXPECT_GT(shown[0]["x"].get<double>(), kCalculatorLeft);
  EXPECT_LT(shown[0]["y"].get<double>(), cy("AC"));
}

}  // namespace
}  // namespace qel::test
