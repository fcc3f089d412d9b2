// Text searches of the desktop by a macro of the built program, with its window on the searched
// display: the window shows the searched words in many places (its log, its status line, the
// macro's source in the editor, the macro's name in the file list) and none of them is a find,
// from the macro's first statement on, while words that other programs show are found. And on a
// desktop whose picture is the root window's own (a wallpaper, no window beneath), a search right
// after another one finds what the first found, although the first one's match marks were shown
// there.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An xterm at (x, y) that shows `text` (DejaVu Sans Mono), without a cursor.
std::unique_ptr<ChildProgram> terminal_showing(const std::string& text, int x, int y, Desk& desk,
                                               int size = 14) {
  auto term = std::make_unique<ChildProgram>(
      xterm_showing({"-geometry", "40x3+" + std::to_string(x) + "+" + std::to_string(y), "-fa",
                     "DejaVu Sans Mono", "-fs", std::to_string(size)},
                    "stty -echo; printf '\\033[?25l%s\\n' '" + text + "'"));
  EXPECT_TRUE(wait_until([&] { return desk.has_client("XTerm"); }, 60s)) << "no xterm window";
  return term;
}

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

// The window echoes the macro in every place it can: the first statement's search while the log
// shows its "waiting for text" line and the status line the running search; then, tab by tab
// (each opened by a click on its label until it shows), the log (the searches' lines and the echo
// of qel.log), the editor with the macro's source and the file list with the macro's name. On each
// tab a search of the window's own area finds the word (the echo is there to be read), a search of
// the desktop never does, round after round, and a word that a terminal shows as well as the window
// is found at the terminal only. A read of the whole screen holds the terminal's word and nothing
// of the window.
TEST(OwnWindowSearch, ASearchOfTheDesktopNeverAnswersFromTheProgramsWindow) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
  setenv("QEL_APP_WINDOW", "40,40", 1);
  Desk desk;
  ASSERT_TRUE(desk.ok());
  constexpr int kTermX = 1200, kTermY = 760;
  auto term = terminal_showing("Quillfeather arrived", kTermX, kTermY, desk);
  const std::string macro =
      R"(var first = qel.ocr.findTexts('Frobnicatorix', {scope: 'desktop', timeout: 8, required: false});
qel.log('first: ' + JSON.stringify({matches: first.length}));
var win = null;
for (var i = 0; i < 100 && !win; i++) {
  win = qel.getVar('!APP_WINDOW', null);
  if (!win) qel.sleep(100);
}
var area = {x: win.x, y: win.y, width: win.width, height: win.height};
function inside(m) { return m.x >= win.x && m.x < win.x + win.width && m.y >= win.y && m.y < win.y + win.height; }
// Gardenhose: what the editor shows once the Macro tab is open.
var names = ['Frobnicatorix*', 'Quillfeather'];
var tabs = ['Logs', 'Macro', 'Files'];
var opened = {Logs: 'Clear', Macro: 'Gardenhose', Files: 'Filter*'};
function show(tab) {
  for (var k = 0; k < 5; k++) {
    var label = qel.ocr.findText(tab, {scope: 'desktop', area: area, timeout: 30});
    // The pointer rests on the label first: the window reads the motion before the press.
    qel.desktop.mouse.move(label.x, label.y);
    qel.desktop.mouse.click(label);
    if (qel.ocr.findText(opened[tab], {scope: 'desktop', area: area, timeout: 3, required: false})) return true;
  }
  return false;
}
for (var t = 0; t < tabs.length; t++) {
  qel.log('tab: ' + JSON.stringify({tab: tabs[t], open: show(tabs[t])}));
  var shown = qel.ocr.findTexts('*Frobnicatorix*', {scope: 'desktop', area: area, timeout: 30, required: false});
  for (var round = 0; round < 3; round++) {
    qel.log('Frobnicatorix and Quillfeather, round ' + round);
    var own = qel.ocr.findTexts(names[0], {scope: 'desktop', timeout: 0, required: false});
    var other = qel.ocr.findTexts(names[1], {scope: 'desktop', timeout: 0, required: false});
    qel.log('round: ' + JSON.stringify({tab: tabs[t], shown: shown.length, own: own.length,
        other: other.map(function (m) { return {x: m.x, y: m.y}; }), otherInside: other.filter(inside).length}));
  }
  var screen = qel.ocr.read();
  var window = qel.ocr.read({area: area});
  qel.log('read: ' + JSON.stringify({tab: tabs[t], own: screen.indexOf('Frobnicatorix') >= 0,
      other: screen.indexOf('Quillfeather') >= 0, window: window.indexOf('Frobnicatorix') >= 0}));
}
)";
  const std::string log = play("Frobnicatorix.d.js", macro, 600s);
  ASSERT_NE(log.find("Frobnicatorix.d.js completed"), std::string::npos) << log;
  const std::vector<Json> first = logged(log, "first");
  ASSERT_EQ(first.size(), 1u) << log;
  EXPECT_EQ(first[0]["matches"], 0) << "the first statement answered from the window's echo";
  const std::vector<Json> tabs = logged(log, "tab");
  ASSERT_EQ(tabs.size(), 3u) << log;
  for (const Json& t : tabs) EXPECT_EQ(t["open"], true) << t.dump();
  // A read of the screen leaves the window out too; a read of the window's area reads it.
  const std::vector<Json> reads = logged(log, "read");
  ASSERT_EQ(reads.size(), 3u) << log;
  for (const Json& r : reads) {
    EXPECT_EQ(r["own"], false) << r.dump();
    EXPECT_EQ(r["other"], true) << r.dump();
    EXPECT_EQ(r["window"], true) << r.dump();
  }
  const std::vector<Json> rounds = logged(log, "round");
  ASSERT_EQ(rounds.size(), 9u) << log;
  for (const Json& r : rounds) {
    SCOPED_TRACE(r.dump());
    EXPECT_GE(r["shown"].get<int>(), 1) << "the window does not show the word on this tab";
    EXPECT_EQ(r["own"], 0) << "a search of the desktop answered from the window";
    EXPECT_EQ(r["otherInside"], 0);
    ASSERT_GE(r["other"].size(), 1u) << "the terminal's word was not found";
    for (const Json& m : r["other"]) {
      EXPECT_GE(m["x"].get<int>(), kTermX);
      EXPECT_GE(m["y"].get<int>(), kTermY);
    }
  }
}

// The root's own picture: a shot of a terminal's text, set as the root window's background and
// the terminal gone. No window lies beneath what is searched, and nothing names the picture
// (_XROOTPMAP_ID).
class RootWallpaper {
 public:
  explicit RootWallpaper(const Screen& shot) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    const Window root = DefaultRootWindow(d_);
    const int screen = DefaultScreen(d_);
    Pixmap pm = XCreatePixmap(d_, root, unsigned(shot.width), unsigned(shot.height),
                              unsigned(DefaultDepth(d_, screen)));
    std::vector<uint32_t> px(shot.px.begin(), shot.px.end());
    XImage* img = XCreateImage(d_, DefaultVisual(d_, screen), unsigned(DefaultDepth(d_, screen)),
                               ZPixmap, 0, reinterpret_cast<char*>(px.data()), unsigned(shot.width),
                               unsigned(shot.height), 32, 0);
    GC gc = XCreateGC(d_, pm, 0, nullptr);
    XPutImage(d_, pm, gc, img, 0, 0, 0, 0, unsigned(shot.width), unsigned(shot.height));
    img->data = nullptr;
    XDestroyImage(img);
    XFreeGC(d_, gc);
    XSetWindowBackgroundPixmap(d_, root, pm);
    XFreePixmap(d_, pm);  // the root keeps it
    XClearWindow(d_, root);
    XSync(d_, False);
  }
  ~RootWallpaper() {
    if (d_) XCloseDisplay(d_);
  }

 private:
  Display* d_;
};

// The first pixel of dark ink (reading order) with the terminal's white three pixels to its left
// and above, in the part of the screen where the terminal shows its text; (-1, -1) when there is
// none.
std::pair<int, int> dark_on_white(const Screen& s) {
  for (int y = 500; y < 640 && y < s.height; ++y)
    for (int x = 1003; x < 1700 && x < s.width; ++x) {
      const uint32_t p = s.at(x, y);
      const int luma =
          (299 * int(p >> 16) + 587 * int((p >> 8) & 0xff) + 114 * int(p & 0xff)) / 1000;
      if (luma < 80 && s.at(x - 3, y) == 0xffffff && s.at(x, y - 3) == 0xffffff) return {x, y};
    }
  return {-1, -1};
}

// How wide the dark ink on the terminal's white spans (pixels with its white three pixels to their
// left and above, as dark_on_white takes them; the frame's border has none), in the part of the
// screen where the terminal shows its text: a few pixels while the terminal shows only its cursor
// (before its shell has printed), some 300 px once it shows the words.
int ink_span(const Screen& s) {
  int left = s.width, right = -1;
  for (int y = 500; y < 640 && y < s.height; ++y)
    for (int x = 1003; x < 1700 && x < s.width; ++x) {
      const uint32_t p = s.at(x, y);
      const int luma =
          (299 * int(p >> 16) + 587 * int((p >> 8) & 0xff) + 114 * int(p & 0xff)) / 1000;
      if (luma < 80 && s.at(x - 3, y) == 0xffffff && s.at(x, y - 3) == 0xffffff)
        left = std::min(left, x), right = std::max(right, x);
    }
  return right < left ? 0 : right - left + 1;
}

// Each word found by a search with no time is found again by the same search right after it (the
// first one's match marks were shown over it), with each engine; an 8 px picture cut from the
// wallpaper is found at the same place by every search of it.
TEST(OwnWindowSearch, RepeatedSearchesOfARootDrawnDesktopAnswerAlike) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
  setenv("QEL_APP_WINDOW", "40,40", 1);
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Screen shot;
  {
    auto term = terminal_showing("Harbour Lantern Orchard Meadow", 1000, 500, desk, 16);
    // The terminal has drawn its text once two shots in a row agree and hold ink wider than a few
    // cells: before its shell has run, a terminal shows its cursor alone (one cell of ink), which
    // a loaded machine leaves long enough for two shots to agree.
    Screen before;
    ASSERT_TRUE(wait_until(
        [&] {
          before = desk.shot();
          shot = desk.shot();
          return before.px == shot.px && dark_on_white(shot).first >= 0 && ink_span(shot) > 100;
        },
        30s));
  }
  ASSERT_TRUE(wait_until([&] { return !desk.has_client("XTerm"); }, 30s));
  RootWallpaper wallpaper(shot);
  // An 8 x 8 cut of the text from its first ink on, letters on the terminal's white.
  const auto [ix, iy] = dark_on_white(shot);
  ASSERT_GE(ix, 0) << "no text in the terminal's shot";
  std::vector<uint8_t> cut;
  for (int y = iy; y < iy + 8; ++y)
    for (int x = ix; x < ix + 8; ++x) {
      const uint32_t p = shot.at(x, y);
      cut.insert(cut.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
  auto png = encode_png(cut.data(), 8, 8, PngColor::kRgb, std::nullopt);
  ASSERT_TRUE(png.ok());
  fs::create_directories(app_data_folder() / "files");
  std::ofstream(app_data_folder() / "files" / "cut.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  const std::string macro = R"(var words = ['Harbour', 'Lantern', 'Orchard', 'Meadow'];
var engines = ['system', 'ocrs'];
for (var e = 0; e < engines.length; e++) {
  for (var w = 0; w < words.length; w++) {
    var got = [];
    for (var k = 0; k < 2; k++) {
      var m = qel.ocr.findText(words[w], {scope: 'desktop', timeout: 0, required: false, engine: engines[e]});
      got.push(m ? {x: m.x, y: m.y} : null);
    }
    qel.log('text: ' + JSON.stringify({engine: engines[e], word: words[w], got: got}));
  }
}
for (var k = 0; k < 4; k++) {
  var m = qel.findImage('cut.png', {scope: 'desktop', timeout: 0, required: false});
  qel.log('image: ' + JSON.stringify(m ? {x: m.x, y: m.y} : null));
}
)";
  const std::string log = play("wallpaper.d.js", macro, 600s);
  ASSERT_NE(log.find("wallpaper.d.js completed"), std::string::npos) << log;
  const std::vector<Json> texts = logged(log, "text");
  ASSERT_EQ(texts.size(), 8u) << log;
  for (const Json& t : texts) {
    SCOPED_TRACE(t.dump());
    ASSERT_TRUE(t["got"][0].is_object()) << "the first search did not find the word\n" << log;
    EXPECT_TRUE(t["got"][1].is_object()) << "the search right after it did not";
    EXPECT_EQ(t["got"][0], t["got"][1]);
  }
  const std::vector<Json> images = logged(log, "image");
  ASSERT_EQ(images.size(), 4u) << log;
  ASSERT_TRUE(images[0].is_object()) << log;
  for (const Json& m : images) EXPECT_EQ(m, images[0]);
}

}  // namespace
}  // namespace qel::test
