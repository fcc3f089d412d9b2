// Text recognition on a real desktop: Debian's xterm and the Mousepad editor on a dark root
// background of a 1920x1080 display with openbox, text typed into both through XTest. Both
// engines read the whole display; the finder finds a hyphenated word in the terminal, sees a line
// that appears while it waits, and keeps its time limit when the text never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <fstream>
#include <future>

#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/test_desktop_scene.h"
#include "tests/support/child_program.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"

#include <X11/Xlib.h>

namespace qel::ocr {
namespace {

using testing::DesktopScene;

class RealScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qel::test::TestDisplay::shared({.width = 1920, .height = 1080, .window_manager = true});
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    scene_ = new DesktopScene();
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  static Json screen_png() {
    auto png = encode_png(DesktopScene::screenshot(), std::nullopt);
    if (!png) throw std::runtime_error(png.error());
    // To look at what the engines were given.
    if (const char* keep = std::getenv("QEL_OCR_KEEP_SCREENSHOT"))
      std::ofstream(keep, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return Json(base64_encode(*png));
  }
  static bool inside(const Json& rect, const platform::WindowRect& w) {
    double cx = rect["x"].get<double>() + rect["width"].get<double>() / 2;
    double cy = rect["y"].get<double>() + rect["height"].get<double>() / 2;
    return cx >= w.x && cy >= w.y && cx <= w.x + w.width && cy <= w.y + w.height;
  }
  // The visible top-level window titled `title`, once it has settled; nullopt after 60 s (a program
  // started on two cores taken by other work took over 20 s to show its window).
  static std::optional<platform::WindowId> settled_window(const std::string& title) {
    const auto windows = platform::make_x11_windows();
    std::optional<platform::WindowId> id;
    qel::test::wait_until(
        [&] {
          for (platform::WindowId w : windows->top_level_windows())
            if (windows->title(w) == title && windows->is_visible(w)) id = w;
          return id.has_value();
        },
        std::chrono::seconds(60));
    if (id) windows->wait_until_settled(*id);
    return id;
  }
  // Why the program shows no window titled `title`, for a failure's message: whether it still
  // runs or how it ended, and each window of that name the server holds, framed by the window
  // manager or not, mapped or not. The screen of that moment is kept where
  // QEL_OCR_KEEP_SCREENSHOT says.
  static std::string why_not_shown(const std::string& title, qel::test::ChildProgram& program) {
    std::string out;
    if (!program.started())
      out = "; the program did not start";
    else if (program.ended())
      out = "; the program " + qel::test::how_it_ended(*program.status());
    else
      out = "; the program runs";
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out + "; no connection to the display";
    size_t named = 0;
    auto look = [&](Window w, const char* kind) {
      char* name = nullptr;
      if (!XFetchName(d, w, &name) || !name) return;
      const bool same = title == name;
      XFree(name);
      if (!same) return;
      XWindowAttributes attrs{};
      XGetWindowAttributes(d, w, &attrs);
      ++named;
      out += std::string("; a window of that name, ") + kind +
             (attrs.map_state == IsViewable     ? ", mapped"
              : attrs.map_state == IsUnviewable ? ", unviewable"
                                                : ", unmapped");
    };
    Window r = 0, parent = 0, *tops = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &r, &parent, &tops, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        look(tops[i], "not framed");
        Window* kids = nullptr;
        unsigned k = 0;
        if (XQueryTree(d, tops[i], &r, &parent, &kids, &k)) {
          for (unsigned j = 0; j < k; ++j) look(kids[j], "framed");
          if (kids) XFree(kids);
        }
      }
      if (tops) XFree(tops);
    }
    XCloseDisplay(d);
    if (named == 0) out += "; no window of that name";
    screen_png();
    return out;
  }
  // A program started for a test, asked to end (SIGTERM) when it goes.
  static qel::test::ChildProgram start(const std::vector<std::string>& argv) {
    return qel::test::ChildProgram(argv, qel::test::Ending::kAskFirst);
  }
  // A program's window shown for a test.
  struct Shown {
    qel::test::ChildProgram program;
    std::string title;
    std::vector<std::string> labels{};  // what the window shows, where a test needs it
    platform::WindowRect rect{};
  };
  // The client area of the settled window of `shown`, raised above the others and focused (a new
  // window may be mapped under the scene's windows), into its `rect`.
  static void raised_rect(Shown& shown) {
    const auto windows = platform::make_x11_windows();
    const std::optional<platform::WindowId> id = settled_window(shown.title);
    ASSERT_TRUE(id.has_value()) << "no window " << shown.title
                                << why_not_shown(shown.title, shown.program);
    ASSERT_TRUE(windows->activate(*id).ok());
    auto r = windows->window_rect(*id);
    ASSERT_TRUE(r.ok()) << r.error();
    shown.rect = *r;
  }
  // An xmessage in a bitmap font, the program's own (nullptr) or a named one, light or in reverse
  // video.
  struct FontCase {
    const char* font;
    bool reverse;
  };
  // The client area of each settled window of `shown` into its `rect`, where it is (not raised).
  static void settled_rects(std::vector<Shown>& shown) {
    const auto windows = platform::make_x11_windows();
    for (Shown& s : shown) {
      const std::optional<platform::WindowId> id = settled_window(s.title);
      ASSERT_TRUE(id.has_value()) << "no window " << s.title;
      auto rect = windows->window_rect(*id);
      ASSERT_TRUE(rect.ok()) << rect.error();
      s.rect = *rect;
    }
  }
  // `message` in an xmessage with one OK button per case, `columns` to a row from (20, top), each
  // window `across` x `down` px from the next, titled `prefix` and its case; each raised and
  // placed into `shown` (a fatal failure when one never shows).
  static void show_messages(const std::string& prefix, const std::string& message,
                            const std::vector<FontCase>& cases, int columns, int top, int across,
                            int down, std::vector<Shown>& shown) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const FontCase& c = cases[i];
      const std::string title =
          prefix + " " + (c.font ? c.font : "own") + (c.reverse ? " reverse" : "");
      const std::string geometry = "+" + std::to_string(20 + across * int(i % columns)) + "+" +
                                   std::to_string(top + down * int(i / columns));
      std::vector<std::string> argv{"xmessage", "-geometry", geometry, "-title",
                                    title,      "-buttons",  "OK"};
      if (c.font) argv.insert(argv.end(), {"-fn", c.font});
      if (c.reverse) argv.push_back("-rv");
      argv.push_back(message);
      shown.push_back(Shown{start(argv), title});
    }
    for (Shown& s : shown) {
      raised_rect(s);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The system engine's reading of the screen once each window (anything with a `rect`) shows
  // `word` read, or the last reading after `limit`.
  template <typename Windows>
  static Json read_once_shown(const Windows& shown, const std::string& word,
                              std::chrono::seconds limit = std::chrono::seconds(20)) {
    Json reading;
    qel::test::wait_until(
        [&] {
          auto r = ocr_pixels_op(Json{{"engine", "system"}}, DesktopScene::screenshot());
          if (!r.ok()) return false;
          reading = *r;
          size_t drawn = 0;
          for (const auto& s : shown) drawn += testing::words_read(reading, {word}, s.rect);
          return drawn == shown.size();
        },
        limit);
    return reading;
  }
  // The words read inside `rect`, and in `listed` each of them quoted.
  static std::vector<std::string> words_inside(const Json& reading,
                                               const platform::WindowRect& rect,
                                               std::string& listed) {
    std::vector<std::string> read;
    for (const auto& line : reading["lines"])
      for (const auto& w : line["words"])
        if (inside(w["rect"], rect))
          read.push_back(w["text"].get<std::string>()), listed += " '" + read.back() + "'";
    return read;
  }
  static void end_all(std::vector<Shown>& shown) {
    for (Shown& s : shown) s.program.end();
  }
  static DesktopScene* scene_;
};
DesktopScene* RealScreen::scene_ = nullptr;

TEST_F(RealScreen, BothEnginesReadWhatWasTypedIntoTheTerminalAndTheEditor) {
  const Json content = screen_png();
  for (const char* engine : {"system", "ocrs"}) {
    auto r = ocr_image_op(Json{{"engine", engine}, {"content", content}});
    ASSERT_TRUE(r.ok()) << engine << ": " << r.error();
    for (const auto& w : scene_->windows()) {
      SCOPED_TRACE(std::string(engine) + " on the " + w.name);
      auto expected = testing::expected_words(w.lines);
      std::vector<std::string> missed;
      size_t read = testing::words_read(*r, expected, w.rect, &missed);
      std::string list;
      for (const auto& m : missed) list += " '" + m + "'";
      // At least 95% of the typed words, each exactly and in its window.
      EXPECT_GE(read * 100, expected.size() * 95)
          << read << " of " << expected.size() << " words; missed:" << list << "\n"
          << (*r)["text"].get<std::string>();
    }
  }
}

TEST_F(RealScreen, FindTextFindsTheHyphenatedWordInTheTerminal) {
  const auto& terminal = scene_->window("terminal");
  for (Json engine : {Json(nullptr), Json("system"), Json("ocrs")}) {
    SCOPED_TRACE("engine " + engine.dump());
    Json params{{"text", "READY-42"}, {"timeoutMs", 0}};
    if (!engine.is_null()) params["engine"] = engine;
    auto r = ocr_dispatch("wait_for_text", params);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["found"], true) << r->dump();
    const Json& m = (*r)["matches"][0];
    EXPECT_EQ(m["text"], "READY-42");
    EXPECT_TRUE(inside(m["rect"], terminal.rect))
        << m.dump() << " terminal " << terminal.rect.x << "," << terminal.rect.y << " "
        << terminal.rect.width << "x" << terminal.rect.height;
  }
}

TEST_F(RealScreen, WaitSeesALineThatAppearsWhileItWaits) {
  auto waiting = std::async(std::launch::async, [] {
    return ocr_dispatch("wait_for_text", Json{{"text", "ARRIVED-7"}, {"timeoutMs", 20000}});
  });
  scene_->type_line("terminal", "job ARRIVED-7 done");
  auto r = waiting.get();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["found"], true) << r->dump();
  EXPECT_TRUE(inside((*r)["matches"][0]["rect"], scene_->window("terminal").rect)) << r->dump();
}

// The text never comes: every stage runs (system reading, local reading, near misses) and the
// answer still comes within the time limit and a tenth.
TEST_F(RealScreen, WaitForAbsentTextAnswersWithinItsTimeLimit) {
  struct Case {
    uint64_t timeout_ms;
    Json extra;
  } cases[] = {
      {1500, Json::object()},
      {4000, Json::object()},
      {3000, Json{{"engine", "ocrs"}}},
      // A wait that polls in slices hands its whole time left as the deadline.
      {1200, Json{{"deadlineMs", 2500}}},
  };
  for (const auto& c : cases) {
    Json params = c.extra;
    params["text"] = "Quuxbarr";  // close to no word on screen, so near misses are tried too
    params["timeoutMs"] = c.timeout_ms;
    SCOPED_TRACE(params.dump());
    const auto start = std::chrono::steady_clock::now();
    auto r = ocr_dispatch("wait_for_text", params);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["found"], false);
    const double limit =
        double(params.contains("deadlineMs") ? params["deadlineMs"].get<uint64_t>() : c.timeout_ms);
    EXPECT_LE(took, limit * 1.1) << "answered after " << took << " ms";
  }
}

// xterm in the X server's large bitmap fonts (xfonts-base), on the same desktop: stems of 20 and
// 24 px, a zero's ring, read at 1x and enlarged 2 to 4 times pixel by pixel as a macro enlarges
// a crop. Nearly every word exactly: the stems are no window edges, the rings no frames.
TEST_F(RealScreen, SystemEngineReadsTerminalsInLargeBitmapFonts) {
  const std::vector<std::string> lines{"HI 00018 00042", "1710 TELL 7110 READY-42",
                                       "Illinois 00718 exit=0"};
  std::string script = "printf '%s\\n'";
  for (const auto& l : lines) script += " '" + l + "'";
  // An empty line keeps the cursor clear of the text.
  script += " ''";
  struct Font {
    const char* name;
    const char* title;
    const char* geometry;
  };
  size_t total = 0, read = 0;
  std::string missed;
  for (const Font& f : {Font{"10x20", "bitmap 10x20", "40x5+1100+600"},
                        Font{"12x24", "bitmap 12x24", "40x5+1100+800"}}) {
    qel::test::ChildProgram terminal = qel::test::xterm_showing(
        {"-fn", f.name, "-bg", "#101010", "-fg", "#d8d8d8", "-geometry", f.geometry, "-T", f.title},
        script, qel::test::Ending::kAskFirst, "exec cat");
    std::optional<platform::WindowRect> rect;
    const auto windows = platform::make_x11_windows();
    ASSERT_TRUE(qel::test::wait_until(
        [&] {
          for (platform::WindowId id : windows->top_level_windows())
            if (windows->title(id) == f.title && windows->is_visible(id))
              if (auto r = windows->window_rect(id); r.ok()) rect = *r;
          return rect.has_value();
        },
        std::chrono::seconds(60)))
        << "no xterm in " << f.name << " (is xfonts-base installed?)";
    // The text is on screen once the terminal's client area reads its last line.
    auto crop = [&] {
      RgbImage all = DesktopScene::screenshot();
      RgbImage out(uint32_t(rect->width), uint32_t(rect->height));
      for (uint32_t y = 0; y < out.height; ++y)
        std::copy_n(all.row(uint32_t(rect->y) + y) + size_t(rect->x) * 3, size_t(out.width) * 3,
                    out.row(y));
      return out;
    };
    RgbImage shown;
    qel::test::wait_until(
        [&] {
          shown = crop();
          auto r = ocr_pixels_op(Json{{"engine", "system"}}, shown);
          return r.ok() && (*r)["text"].get<std::string>().find("exit=0") != std::string::npos;
        },
        std::chrono::seconds(20));
    for (uint32_t k = 1; k <= 4; ++k) {
      RgbImage big(shown.width * k, shown.height * k);
      for (uint32_t y = 0; y < big.height; ++y)
        for (uint32_t x = 0; x < big.width; ++x)
          std::copy_n(shown.row(y / k) + size_t(x / k) * 3, 3, big.row(y) + size_t(x) * 3);
      auto r = ocr_pixels_op(Json{{"engine", "system"}}, big);
      ASSERT_TRUE(r.ok()) << r.error();
      std::vector<std::string> words;
      for (const auto& line : (*r)["lines"])
        for (const auto& w : line["words"]) words.push_back(w["text"].get<std::string>());
      for (const auto& l : lines) {
        std::istringstream in(l);
        for (std::string w; in >> w;) {
          ++total;
          auto it = std::find(words.begin(), words.end(), w);
          if (it != words.end()) {
            ++read;
            words.erase(it);
          } else {
            missed += " '" + w + "' (" + f.name + " " + std::to_string(k) + "x)";
          }
        }
      }
    }
    terminal.end();
  }
  EXPECT_GE(read * 100, total * 85) << read << " of " << total << "; missed:" << missed;
}

// Terminals in small bitmap fonts set their lines a pixel or two apart: a descender of one line
// ("q") and an ascender below it ("l") touch. In bitmap and outline fonts of several sizes, light
// and dark, every line is read once, in order: no word of it twice, none out of its line's place.
TEST_F(RealScreen, SystemEngineReadsEachTerminalLineOnce) {
  const std::vector<std::string> lines{"Hello. Tom.", "The quick brown fox, 42 times.",
                                       "ls -l /usr/bin", "exit=0 done"};
  std::string script = "printf '%s\\n'";
  for (const auto& l : lines) script += " '" + l + "'";
  script += " ''";
  const std::vector<std::vector<std::string>> fonts = {{"-fn", "6x13"},
                                                       {"-fn", "7x14"},
                                                       {"-fn", "8x13"},
                                                       {"-fn", "9x15"},
                                                       {"-fn", "10x20"},
                                                       {"-fa", "DejaVu Sans Mono", "-fs", "9"},
                                                       {"-fa", "DejaVu Sans Mono", "-fs", "14"}};
  const std::vector<std::vector<std::string>> themes = {{"-bg", "white", "-fg", "black"},
                                                        {"-bg", "#101010", "-fg", "#d8d8d8"}};
  std::vector<Shown> shown;
  for (size_t i = 0; i < fonts.size() * themes.size(); ++i) {
    const auto& font = fonts[i / 2];
    std::string title = "once";
    for (const auto& f : font) title += " " + f;
    title += i % 2 ? " dark" : " light";
    const std::string geometry =
        "34x6+" + std::to_string(10 + 475 * (i % 4)) + "+" + std::to_string(10 + 265 * (i / 4));
    std::vector<std::string> argv;
    argv.insert(argv.end(), font.begin(), font.end());
    argv.insert(argv.end(), themes[i % 2].begin(), themes[i % 2].end());
    argv.insert(argv.end(), {"-geometry", geometry, "-T", title});
    shown.push_back(Shown{
        qel::test::xterm_showing(argv, script, qel::test::Ending::kAskFirst, "exec cat"), title});
  }
  for (Shown& s : shown) {
    raised_rect(s);
    if (HasFatalFailure()) return;
  }
  // The words of each line, with the line they stand in.
  std::map<std::string, size_t> line_of;
  for (size_t k = 0; k < lines.size(); ++k)
    for (const auto& w : testing::expected_words({lines[k]})) line_of[w] = k;
  auto bare = [](std::string w) {
    return testing::expected_words({w}).empty() ? std::string() : testing::expected_words({w})[0];
  };
  // Drawn once every terminal's last line is read.
  const Json reading = read_once_shown(shown, "done", std::chrono::seconds(30));
  size_t total = 0, read = 0;
  std::string twice, disorder, missed;
  for (const Shown& s : shown) {
    std::map<std::string, size_t> count;
    std::vector<size_t> order;
    for (const auto& line : reading["lines"])
      for (const auto& w : line["words"]) {
        if (!inside(w["rect"], s.rect)) continue;
        const std::string text = bare(w["text"].get<std::string>());
        auto it = line_of.find(text);
        if (it == line_of.end()) continue;
        if (++count[text] == 2) twice += " '" + text + "' (" + s.title + ")";
        order.push_back(it->second);
      }
    if (!std::is_sorted(order.begin(), order.end())) disorder += " (" + s.title + ")";
    for (const auto& [word, k] : line_of) {
      ++total;
      if (count[word])
        ++read;
      else
        missed += " '" + word + "' (" + s.title + ")";
    }
  }
  end_all(shown);
  EXPECT_EQ(twice, "") << "words read twice\n" << reading["text"].get<std::string>();
  EXPECT_EQ(disorder, "") << "lines out of order\n" << reading["text"].get<std::string>();
  EXPECT_GE(read * 100, total * 85) << read << " of " << total << "; missed:" << missed;
}

// The lines of a build log in a terminal, each word read exactly as shown and once. In a small
// outline font the underscore of "backup_0517.tar.gz" touches "/dev/sdb1" on the line below: the
// shape they make belongs to both lines, and neither line's image may show the other's part of it
// (a bar over "sdb1" made Tesseract read "BUILD-0K-42").
TEST_F(RealScreen, SystemEngineReadsTheWordsOfTouchingTerminalLinesAsShown) {
  const std::vector<std::string> lines{"make[2]: Leaving directory /home/ada/src LOG_LEVEL=debug",
                                       "./server --port=8080 backup_0517.tar.gz 2,526 bytes",
                                       "written BUILD-OK-42 /dev/sdb1 mounted at", "/mnt/data"};
  // No cursor: its block would read as a glyph below the last line.
  std::string script = "stty -echo; printf '\\033[?25l'; printf '%s\\n'";
  for (const auto& l : lines) script += " '" + l + "'";
  script += " ''";
  struct Case {
    std::vector<std::string> font;
    bool dark;
  };
  const std::vector<Case> cases = {{{"-fa", "DejaVu Sans Mono", "-fs", "9"}, true},
                                   {{"-fa", "DejaVu Sans Mono", "-fs", "9"}, false},
                                   {{"-fa", "DejaVu Sans Mono", "-fs", "12"}, true},
                                   {{"-fa", "DejaVu Sans Mono", "-fs", "12"}, false},
                                   {{"-fa", "DejaVu Sans Mono", "-fs", "11"}, true},
                                   {{"-fa", "DejaVu Sans Mono", "-fs", "11"}, false}};
  std::vector<Shown> shown;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string title = "log";
    for (const auto& f : c.font) title += " " + f;
    title += c.dark ? " dark" : " light";
    const std::string geometry =
        "60x6+" + std::to_string(10 + 630 * (i % 3)) + "+" + std::to_string(10 + 300 * (i / 3));
    std::vector<std::string> argv;
    argv.insert(argv.end(), c.font.begin(), c.font.end());
    if (c.dark)
      argv.insert(argv.end(), {"-bg", "#101010", "-fg", "#d8d8d8"});
    else
      argv.insert(argv.end(), {"-bg", "white", "-fg", "black"});
    argv.insert(argv.end(), {"-geometry", geometry, "-T", title});
    shown.push_back(Shown{
        qel::test::xterm_showing(argv, script, qel::test::Ending::kAskFirst, "exec cat"), title});
  }
  for (Shown& s : shown) {
    raised_rect(s);
    if (HasFatalFailure()) return;
  }
  // Drawn once every terminal's last line is read.
  Json reading;
  qel::test::wait_until(
      [&] {
        auto r = ocr_pixels_op(Json{{"engine", "system"}}, DesktopScene::screenshot());
        if (!r.ok()) return false;
        reading = *r;
        size_t drawn = 0;
        for (const Shown& s : shown)
          for (const auto& line : reading["lines"])
            for (const auto& w : line["words"])
              drawn += w["text"] == "/mnt/data" && inside(w["rect"], s.rect);
        return drawn >= shown.size();
      },
      std::chrono::seconds(30));
  // Each terminal's words as read, line by line, against its lines as shown.
  std::string wrong;
  for (const Shown& s : shown) {
    std::vector<std::string> read;
    for (const auto& line : reading["lines"]) {
      std::string text;
      for (const auto& w : line["words"])
        if (inside(w["rect"], s.rect))
          text += (text.empty() ? "" : " ") + w["text"].get<std::string>();
      if (!text.empty()) read.push_back(text);
    }
    if (read != lines) {
      wrong += "\n" + s.title + ":";
      for (const auto& t : read) wrong += "\n  " + t;
    }
  }
  end_all(shown);
  EXPECT_EQ(wrong, "") << "terminals whose lines were not read as shown";
}

// The minimise, maximise and close buttons at the end of openbox's title bars are boxes round
// icons, and the window's icon at the start of the bar a picture, not text: over programs with
// frames of several widths and titles, read on the whole display and in the title bar enlarged
// twice, nothing is read where the buttons and the icon are, and on the display the title between
// them is still read.
TEST_F(RealScreen, SystemEngineReadsNoWordsFromTitleBarButtons) {
  struct Program {
    std::vector<std::string> argv;
    const char* title;  // as the window shows it, and a word of it that must be read
    const char* title_word;
    const char* shown;  // a word of the window's own that is read once it is drawn
    bool default_icon;  // the bar shows openbox's own window icon, not one of the program's
  } programs[] = {
      {{"xterm", "-fa", "DejaVu Sans Mono", "-fs", "9", "-geometry", "60x8+60+600", "-T", "status"},
       "status",
       "status",
       "status",
       true},
      {{"xterm", "-fn", "10x20", "-geometry", "40x5+60+600", "-T", "status 20"},
       "status 20",
       "status",
       "status",
       true},
      // The small title font's "Calculator" is not read at every place: its keys tell it is drawn.
      {{"xcalc", "-geometry", "+60+600"}, "Calculator", nullptr, "DEG", false},
      {{"xedit", "-geometry", "500x300+60+600"}, "xedit", "xedit", "xedit", true},
      {{"xmessage", "-geometry", "+60+600", "-buttons", "Quit,Save", "Changes will be lost."},
       "xmessage",
       "xmessage",
       "xmessage",
       true},
  };
  const auto windows = platform::make_x11_windows();
  // A window away from the others' bars that takes the focus from them, so that their bars show
  // the unfocused drawing.
  qel::test::ChildProgram other_program =
      start({"xterm", "-geometry", "20x2+1500+60", "-T", "elsewhere"});
  const std::optional<platform::WindowId> other = settled_window("elsewhere");
  ASSERT_TRUE(other.has_value());
  for (const Program& p : programs) {
    SCOPED_TRACE(p.argv[0] + " titled " + p.title);
    qel::test::ChildProgram program = start(p.argv);
    const std::optional<platform::WindowId> id = settled_window(p.title);
    ASSERT_TRUE(id.has_value());
    // Below the scene's windows, and raised: the scene's typing counts as use of its windows, and
    // a new window may be mapped under them.
    ASSERT_TRUE(windows->activate(*id).ok());
    auto client = windows->window_rect(*id);
    auto outer = windows->frame_bounds(*id);
    ASSERT_TRUE(client.ok() && outer.ok());
    const platform::WindowRect bar{outer->x, outer->y, outer->width, client->y - outer->y};
    ASSERT_GE(bar.height, 10) << "no title bar";
    // The buttons stand in the last few bar heights of the bar, the icon in its first.
    const double buttons_from = bar.x + bar.width - 4.0 * bar.height;
    const double icon_to = p.default_icon ? bar.x + bar.height : bar.x;
    auto check = [&](const Json& reading, double scale, const std::string& how, bool title_needed) {
      SCOPED_TRACE(how);
      bool title_read = false;
      std::string junk;
      for (const auto& line : reading["lines"])
        for (const auto& w : line["words"]) {
          const Json& r = w["rect"];
          const double cx = bar.x + (r["x"].get<double>() + r["width"].get<double>() / 2) / scale;
          const double cy = bar.y + (r["y"].get<double>() + r["height"].get<double>() / 2) / scale;
          if (cy < bar.y || cy > bar.y + bar.height || cx < bar.x || cx > bar.x + bar.width)
            continue;
          if (p.title_word && w["text"] == p.title_word) title_read = true;
          if (cx >= buttons_from || cx < icon_to) junk += " '" + w["text"].get<std::string>() + "'";
        }
      EXPECT_EQ(junk, "") << "words read on the title bar's buttons or its icon";
      if (title_needed && p.title_word) {
        EXPECT_TRUE(title_read) << reading["text"].get<std::string>();
      }
    };
    // Openbox draws the bar of the focused window and of the others differently (colours, and
    // the buttons' and the icon's shading with them): each drawing is read once it is on the
    // screen, the window the foreground one or not, and two looks in a row showing the bar alike.
    // A look right after the activation can catch the unfocused drawing, or one half repainted,
    // which a loaded machine leaves on the screen for a while.
    auto bar_pixels = [&](const RgbImage& img) {
      std::vector<uint8_t> out;
      for (int y = bar.y; y < bar.y + bar.height; ++y)
        out.insert(out.end(), img.row(uint32_t(y)) + size_t(bar.x) * 3,
                   img.row(uint32_t(y)) + size_t(bar.x + bar.width) * 3);
      return out;
    };
    for (const bool focused : {true, false}) {
      SCOPED_TRACE(focused ? "focused" : "unfocused");
      if (!focused) {
        ASSERT_TRUE(windows->activate(*other).ok());
      }
      // The whole display, words in display pixels (the bar's origin taken off again).
      RgbImage shown;
      std::string last;
      ASSERT_TRUE(qel::test::wait_until_still(
          [&] {
            shown = DesktopScene::screenshot();
            return bar_pixels(shown);
          },
          [&](const std::vector<uint8_t>&) {
            if ((windows->foreground() == *id) != focused) return false;
            auto r = ocr_pixels_op(Json{{"engine", "system"}}, shown);
            if (!r.ok()) return false;
            Json moved = *r;
            for (auto& line : moved["lines"])
              for (auto& w : line["words"]) {
                w["rect"]["x"] = w["rect"]["x"].get<double>() - bar.x;
                w["rect"]["y"] = w["rect"]["y"].get<double>() - bar.y;
              }
            last = moved["text"].get<std::string>();
            bool title = last.find(p.shown) != std::string::npos;
            if (title) check(moved, 1.0, "whole display", true);
            return title;
          },
          std::chrono::seconds(20)))
          << "the title never read:\n"
          << last;
      // The title bar alone, enlarged twice pixel by pixel.
      RgbImage big(uint32_t(bar.width) * 2, uint32_t(bar.height) * 2);
      for (uint32_t y = 0; y < big.height; ++y)
        for (uint32_t x = 0; x < big.width; ++x)
          std::copy_n(shown.row(uint32_t(bar.y) + y / 2) + size_t(uint32_t(bar.x) + x / 2) * 3, 3,
                      big.row(y) + size_t(x) * 3);
      auto r = ocr_pixels_op(Json{{"engine", "system"}}, big);
      ASSERT_TRUE(r.ok()) << r.error();
      check(*r, 2.0, "title bar enlarged twice", false);
    }
    program.end();
  }
  other_program.end();
}

// The command buttons of X programs (xmessage's Athena buttons: an oval outline drawn round the
// label, which a bold bitmap font touches; a stipple beside the message) are words a macro
// clicks: in bitmap fonts from 6x13 to 10x20, regular and bold, on the toolkit's white and on a
// dark ground, each label is read exactly, as its own word, with nothing of its outline in it,
// and the message's first word without the stipple.
TEST_F(RealScreen, SystemEngineReadsTheLabelsOfXCommandButtons) {
  struct Theme {
    const char* name;
    std::vector<std::string> colours;
  };
  const std::vector<std::vector<std::string>> label_sets = {{"Quit", "Save", "Load", "Ignore"},
                                                            {"Retry", "Abort", "Help"},
                                                            {"Cancel", "Continue"},
                                                            {"Open", "Delete", "Close"}};
  const char* fonts[] = {nullptr,    "6x13", "7x13bold", "8x13",
                         "8x13bold", "9x15", "9x15bold", "10x20"};
  size_t total = 0, read = 0;
  std::string missed, junk;
  for (const Theme& theme :
       {Theme{"light", {}}, Theme{"dark", {"-bg", "#303030", "-fg", "#e8e8e8"}}}) {
    std::vector<Shown> shown;
    for (size_t i = 0; i < std::size(fonts); ++i) {
      const auto& labels = label_sets[i % label_sets.size()];
      std::string list;
      for (const auto& l : labels) list += (list.empty() ? "" : ",") + l;
      const std::string geometry =
          "+" + std::to_string(40 + 460 * (i % 4)) + "+" + std::to_string(650 + 200 * (i / 4));
      std::vector<std::string> argv{"xmessage",
                                    "-geometry",
                                    geometry,
                                    "-title",
                                    std::string("buttons ") + theme.name + " " + std::to_string(i),
                                    "-buttons",
                                    list};
      if (fonts[i]) argv.insert(argv.end(), {"-fn", fonts[i]});
      argv.insert(argv.end(), theme.colours.begin(), theme.colours.end());
      argv.push_back("Changes will be lost.");
      shown.push_back(Shown{start(argv), argv[4], labels});
    }
    settled_rects(shown);
    if (HasFatalFailure()) return;
    // Drawn once every window's message is read.
    const Json reading = read_once_shown(shown, "lost");
    for (size_t i = 0; i < shown.size(); ++i) {
      const Shown& s = shown[i];
      const std::string where =
          std::string(" (") + (fonts[i] ? fonts[i] : "default font") + ", " + theme.name + ")";
      std::vector<std::string> words;
      for (const auto& line : reading["lines"])
        for (const auto& w : line["words"])
          if (inside(w["rect"], s.rect)) words.push_back(w["text"].get<std::string>());
      std::vector<std::string> wanted = s.labels;
      wanted.push_back("Changes");
      for (const auto& label : wanted) {
        ++total;
        if (std::find(words.begin(), words.end(), label) != words.end())
          ++read;
        else
          missed += " '" + label + "'" + where;
      }
      for (const auto& w : words)
        if (w.find_first_of("()|") != std::string::npos) junk += " '" + w + "'" + where;
    }
    end_all(shown);
  }
  EXPECT_EQ(read, total) << "missed:" << missed;
  EXPECT_EQ(junk, "") << "outlines read as words";
}

// The bold bitmap fonts of X programs (xmessage's default, 7x13bold to 9x15bold) draw an "m" as
// three stems one pixel apart, the middle one joined to its neighbours below their tops; enlarged
// smoothly for Tesseract the gaps fill, and even enlarged pixel by pixel it reads "n" ("e-nail",
// "hone"). In xmessage, light
// and dark, each word of the message is read as shown, and a wait for "e-mail" finds it in every
// window.
TEST_F(RealScreen, SystemEngineReadsTheWordsOfBoldBitmapFontsAsShown) {
  const char* fonts[] = {nullptr, "7x13bold", "8x13bold", "9x15bold"};
  const std::string message = "Send the summary by e-mail from home this morning";
  std::vector<std::string> words;
  {
    std::istringstream in(message);
    for (std::string w; in >> w;) words.push_back(w);
  }
  for (const auto& [theme, colours] :
       {std::pair<std::string, std::vector<std::string>>{"light", {}},
        {"dark", {"-bg", "#303030", "-fg", "#e8e8e8"}}}) {
    std::vector<Shown> shown;
    for (size_t i = 0; i < std::size(fonts); ++i) {
      const std::string geometry =
          "+" + std::to_string(40 + 940 * (i % 2)) + "+" + std::to_string(650 + 160 * (i / 2));
      std::vector<std::string> argv{
          "xmessage", "-geometry", geometry, "-title", "mail " + theme + " " + std::to_string(i),
          "-buttons", "OK"};
      if (fonts[i]) argv.insert(argv.end(), {"-fn", fonts[i]});
      argv.insert(argv.end(), colours.begin(), colours.end());
      argv.push_back(message);
      shown.push_back(Shown{start(argv), argv[4]});
    }
    settled_rects(shown);
    if (HasFatalFailure()) return;
    // Once every window's message is drawn.
    const Json reading = read_once_shown(shown, "Send");
    auto found = ocr_dispatch("wait_for_text",
                              Json{{"text", "e-mail"}, {"engine", "system"}, {"timeoutMs", 0}});
    ASSERT_TRUE(found.ok()) << found.error();
    for (size_t i = 0; i < shown.size(); ++i) {
      const Shown& s = shown[i];
      SCOPED_TRACE(std::string(fonts[i] ? fonts[i] : "default font") + ", " + theme);
      std::vector<std::string> missed;
      std::string read;
      for (const auto& line : reading["lines"])
        for (const auto& w : line["words"])
          if (inside(w["rect"], s.rect)) read += " '" + w["text"].get<std::string>() + "'";
      EXPECT_EQ(testing::words_read(reading, words, s.rect, &missed), words.size())
          << "missed: " << ::testing::PrintToString(missed) << "; read:" << read;
      bool here = false;
      for (const auto& m : (*found)["matches"]) here = here || inside(m["rect"], s.rect);
      EXPECT_TRUE(here) << found->dump();
    }
    end_all(shown);
  }
}

// In the small bitmap fonts of X programs a period and a comma fill the same cell at the baseline
// (3x3 in 6x13): only the comma's tail, running down to the left, tells them apart, and Tesseract
// took periods for commas ("notes,txt", "lost,") or a bold period for both ("notes,.txt"). In
// xmessage and xterm, in bitmap fonts from 6x13 to 9x15, regular and bold, light and dark, every
// period and every comma is read as shown.
TEST_F(RealScreen, SystemEngineTellsPeriodsFromCommasInBitmapFonts) {
  const std::string message = "Saved notes.txt, report.pdf and v2.log.";
  const std::vector<std::string> wanted{"notes.txt,", "report.pdf", "v2.log."};
  struct Case {
    const char* program;
    const char* font;  // nullptr: the program's default font
    bool dark;
  };
  const std::vector<Case> cases = {
      {"xmessage", nullptr, false},    {"xmessage", "6x13", true},
      {"xmessage", "7x13bold", false}, {"xmessage", "8x13", true},
      {"xmessage", "8x13bold", false}, {"xterm", "6x13", true},
      {"xterm", "7x14", true},         {"xterm", "8x13bold", false},
      {"xterm", "9x15bold", true},     {"xterm", "7x13", false},
  };
  std::vector<Shown> shown;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string title = std::string("marks ") + c.program + " " +
                              (c.font ? c.font : "default") + (c.dark ? " dark" : " light");
    const std::string geometry =
        "+" + std::to_string(10 + 640 * (i % 3)) + "+" + std::to_string(10 + 150 * (i / 3));
    std::vector<std::string> argv{c.program};
    if (c.font) argv.insert(argv.end(), {"-fn", c.font});
    if (c.dark)
      argv.insert(argv.end(), {"-bg", "#202020", "-fg", "#e0e0e0"});
    else
      argv.insert(argv.end(), {"-bg", "white", "-fg", "black"});
    if (std::string(c.program) == "xmessage") {
      argv.insert(argv.end(), {"-geometry", geometry, "-title", title, "-buttons", "", message});
    } else {
      // No cursor and no echo: the message alone.
      argv.insert(argv.end(), {"-geometry", "45x2" + geometry, "-T", title, "-e", "sh", "-c",
                               "stty -echo; printf '\\033[?25l%s\\n' '" + message + "'; exec cat"});
    }
    shown.push_back(Shown{start(argv), title});
  }
  for (Shown& s : shown) {
    raised_rect(s);
    if (HasFatalFailure()) return;
  }
  // Drawn once every window's first word is read on a screen that no longer changes (a terminal
  // may draw its line in pieces).
  Json reading;
  RgbImage last;
  qel::test::wait_until_still(
      [&] {
        last = DesktopScene::screenshot();
        return last.pixels;
      },
      [&](const std::vector<uint8_t>&) {
        auto r = ocr_pixels_op(Json{{"engine", "system"}}, last);
        if (!r.ok()) return false;
        reading = *r;
        size_t drawn = 0;
        for (const Shown& s : shown) drawn += testing::words_read(reading, {"Saved"}, s.rect);
        return drawn == shown.size();
      },
      std::chrono::seconds(30));
  // A word read with its letters right must have its marks right too; a word not read at all is
  // counted apart (it is no confusion of marks).
  auto bare = [](std::string w) {
    std::erase_if(w, [](char c) { return c == '.' || c == ','; });
    return w;
  };
  std::string wrong, missed;
  size_t total = 0, found = 0;
  for (const Shown& s : shown) {
    std::vector<std::string> words;
    for (const auto& line : reading["lines"])
      for (const auto& w : line["words"])
        if (inside(w["rect"], s.rect)) words.push_back(w["text"].get<std::string>());
    std::string text;
    for (const auto& w : words) text += " " + w;
    for (const auto& w : wanted) {
      ++total;
      if (std::find(words.begin(), words.end(), w) != words.end()) {
        ++found;
        continue;
      }
      if (std::any_of(words.begin(), words.end(),
                      [&](const std::string& r) { return bare(r) == bare(w); }))
        wrong += "\n" + s.title + ": '" + w + "' read as" + text;
      else
        missed += "\n" + s.title + ": '" + w + "' not in" + text;
    }
  }
  end_all(shown);
  EXPECT_EQ(wrong, "") << "periods and commas not read as shown";
  EXPECT_GE(found * 10, total * 9)
      << found << " of " << total << " words read exactly; missed:" << missed;
}

// A calculator's keys of one character: alone in its key, a sign ("(", ")", "-", "=") has no
// letters around it by which Tesseract's model reads it, and it was read as nothing or as another
// sign ("¢" for "(", ">" for ")"); a letter whose small form is its capital made small was read
// small ("c" for the hex key "C"), and one that is small ("e") must stay so. xcalc in its own
// font, in two other bitmap fonts and in reverse video: each key is read once, as shown, on its
// key, beside the keys around it.
TEST_F(RealScreen, SystemEngineReadsCalculatorKeysOfOneCharacter) {
  struct Case {
    const char* font;  // nullptr: the program's own
    bool reverse;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {"8x13bold", false}, {nullptr, true}, {"9x15", false}};
  // Each sign and the keys left and right of it, or above and below it, in xcalc's layout (those
  // read in every font).
  struct Sign {
    const char* text;
    const char* before;
    const char* after;
    bool across;  // neighbours left and right, else above and below
  };
  const std::vector<Sign> signs = {{"(", "x!", ")", true},    {")", "(", "base", true},
                                   {"-", "6", nullptr, true}, {"=", "+", nullptr, false},
                                   {"C", "B", nullptr, true}, {"e", nullptr, "EE", true}};
  const auto windows = platform::make_x11_windows();
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.font ? c.font : "own font") + (c.reverse ? ", reverse video" : "");
    SCOPED_TRACE(name);
    std::vector<std::string> argv{"xcalc", "-geometry", "+700+40"};
    if (c.font) argv.insert(argv.end(), {"-fn", c.font});
    if (c.reverse) argv.push_back("-rv");
    qel::test::ChildProgram calculator = start(argv);
    const std::optional<platform::WindowId> id = settled_window("Calculator");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(windows->activate(*id).ok());
    auto rect = windows->window_rect(*id);
    ASSERT_TRUE(rect.ok()) << rect.error();
    // The words read in the calculator, once its keys are drawn.
    std::multimap<std::string, Json> read;
    std::string all;
    qel::test::wait_until(
        [&] {
          auto r = ocr_pixels_op(Json{{"engine", "system"}}, DesktopScene::screenshot());
          if (!r.ok()) return false;
          read.clear();
          all.clear();
          for (const auto& line : (*r)["lines"])
            for (const auto& w : line["words"])
              if (inside(w["rect"], *rect))
                read.emplace(w["text"].get<std::string>(), w["rect"]),
                    all += " '" + w["text"].get<std::string>() + "'";
          return read.count("base") && read.count("EXC");
        },
        std::chrono::seconds(20));
    auto centre = [](const Json& r, const char* axis, const char* size) {
      return r[axis].get<double>() + r[size].get<double>() / 2;
    };
    for (const Sign& sign : signs) {
      SCOPED_TRACE(sign.text);
      ASSERT_EQ(read.count(sign.text), 1u) << "read:" << all;
      const Json& at = read.find(sign.text)->second;
      for (const char* other : {sign.before, sign.after}) {
        if (!other) continue;
        // The neighbour as read, the nearest one of its text ("0" is a key and the display's).
        ASSERT_NE(read.count(other), 0u) << other << " not read:" << all;
        auto distance = [&](const Json& r) {
          return std::hypot(centre(r, "x", "width") - centre(at, "x", "width"),
                            centre(r, "y", "height") - centre(at, "y", "height"));
        };
        auto [first, last] = read.equal_range(other);
        const Json& o = std::min_element(first, last, [&](const auto& a, const auto& b) {
                          return distance(a.second) < distance(b.second);
                        })->second;
        const bool before = other == sign.before;
        const char* along = sign.across ? "x" : "y";
        const char* along_size = sign.across ? "width" : "height";
        const char* across = sign.across ? "y" : "x";
        const char* across_size = sign.across ? "height" : "width";
        EXPECT_EQ(centre(at, along, along_size) > centre(o, along, along_size), before)
            << other << "; read:" << all;
        // On the same row (or column) of keys: less than a key's height (width) apart.
        EXPECT_LT(std::abs(centre(at, across, across_size) - centre(o, across, across_size)),
                  rect->height / 16.0)
            << other << "; read:" << all;
      }
    }
    calculator.end();
  }
}

// Bitmap fonts drawn without smoothing, where Tesseract reads a "w" as "v" or "u" ("Ansver",
// "ueekday": a bold one's middle stem runs into the outer ones, a small one's is a pixel wide)
// and a bracket at a word's edge as a quote ("‘room"). In xmessage in the program's own font and
// in four other fixed fonts, thin and bold, light and in reverse video, every word is read as
// shown, signs and all.
TEST_F(RealScreen, SystemEngineReadsTheWAndTheBracketsOfBitmapFontsAsShown) {
  const std::string message = "Answer (weekday) wow swap (draft)";
  std::vector<std::string> words;
  {
    std::istringstream in(message);
    for (std::string w; in >> w;) words.push_back(w);
  }
  const std::vector<FontCase> cases = {
      {nullptr, false}, {"6x13", true}, {"8x13bold", false}, {"9x15bold", true}, {"7x14", false}};
  std::vector<Shown> shown;
  show_messages("w", message, cases, 3, 620, 640, 200, shown);
  if (HasFatalFailure()) return;
  const Json reading = read_once_shown(shown, "swap");
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.title);
    std::string text;
    const std::vector<std::string> read = words_inside(reading, s.rect, text);
    for (const std::string& w : words)
      EXPECT_NE(std::find(read.begin(), read.end(), w), read.end())
          << "'" << w << "' not read as shown; read:" << text;
  }
  end_all(shown);
}

// A colon and a semicolon of a small bitmap font differ only in their lower mark, a dot or a
// tail a pixel longer, and Tesseract took semicolons for colons ("finished:", "9:30:"). In
// xmessage in the program's own font and in three other fixed fonts, one in reverse video, each
// is read as shown.
TEST_F(RealScreen, SystemEngineTellsColonsFromSemicolonsInBitmapFonts) {
  const std::string message = "Due: finished; at 9:30; sent: yes";
  const std::vector<std::string> words = {"Due:", "finished;", "9:30;", "sent:"};
  const std::vector<FontCase> cases = {
      {nullptr, false}, {"6x13", false}, {"8x13", true}, {"7x14bold", false}};
  std::vector<Shown> shown;
  show_messages("colons", message, cases, 2, 640, 640, 160, shown);
  if (HasFatalFailure()) return;
  const Json reading = read_once_shown(shown, "yes");
  auto bare = [](std::string w) {
    std::erase_if(w, [](char c) { return c == ':' || c == ';'; });
    return w;
  };
  std::string wrong;
  size_t total = 0, found = 0;
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.title);
    std::string text;
    const std::vector<std::string> read = words_inside(reading, s.rect, text);
    // A word read with its letters right must have its marks right too; one misread in its
    // letters ("Duet") is no confusion of marks, and counts apart.
    for (const std::string& w : words) {
      ++total;
      if (std::find(read.begin(), read.end(), w) != read.end()) {
        ++found;
        continue;
      }
      if (std::any_of(read.begin(), read.end(),
                      [&](const std::string& r) { return bare(r) == bare(w); }))
        wrong += "\n" + s.title + ": '" + w + "' read as" + text;
    }
  }
  end_all(shown);
  EXPECT_EQ(wrong, "") << "colons and semicolons not read as shown";
  EXPECT_GE(found * 4, total * 3) << found << " of " << total << " words read exactly";
}

}  // namespace
}  // namespace qel::ocr
