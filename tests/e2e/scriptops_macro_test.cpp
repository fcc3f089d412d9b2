// Desktop macros end to end: each test runs a macro through the run start against the private X
// server and the real host methods, and judges it by what the probe window received, the files
// the run left and the value the macro handed to qel.result.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "script_ops/op_args.h"
#include "config/macro_folder.h"
#include "engine/run.h"
#include "host/image.h"
#include "platform/windows.h"
#include "shared/app_state.h"
#include "tests/support/posing_browser.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Plays whole macros on a real display and compares what they did with what they reported. The
// fixture holds one app state per test; run starts a macro on it, blocks until the running flag
// clears and returns the error text, and only then do result and the state's other fields describe
// that macro. Input is checked from the receiving side, through the events of a probe window.
// Nothing here empties the files folder, so a test that lists it clears it first. Teardown stops
// the run and waits for its threads before the state is dropped.
class ScriptOpsMacro : public ::testing::Test {
 protected:
  ScriptOpsMacro() : display(test::TestDisplay::shared()) {
    Settings s = default_settings();
    s.failsafeCorner = "off";
    s.playDesktopAnimations = false;
    state = make_app_state(s, std::nullopt);
  }
  // The order matters: the stop request lets a macro that is still playing end, idle waits for
  // that, and released then waits for the threads that outlive the run. The answers are ignored,
  // so a timeout here delays the teardown without failing the test.
  ~ScriptOpsMacro() override {
    request_stop(*state, "test over");
    idle();
    released();
  }
  // The run's threads (the failsafe watcher ends a little after the run, closing its X
  // connection) hold copies of the state until they are done; the process must not end earlier.
  bool released() {
    // A count of one means that the fixture's own handle is the last one left.
    return test::wait_until([&] { return state.use_count() == 1; }, std::chrono::seconds(10));
  }
  bool idle() {
    return test::wait_until([&] { return !state->running_flag.load(); }, std::chrono::seconds(60));
  }
  // Runs the macro to its end; answers its error text ("" when it succeeded).
  std::string run(const std::string& source) {
    // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string. The result is read after idle, so that it belongs
    // to this macro and not to an earlier one on the same state.
    EXPECT_TRUE(start_macro_run_plain(state, "t.d.js", source));
    EXPECT_TRUE(idle());
    auto r = state->last_result.get();
    return r && r->failed ? r->error : std::string();
  }
  // Meaningful only after run has returned, since the macro sets the value while it plays.
  Json result() { return state->run_result.get(); }

  test::TestDisplay& display;
  AppStateHandle state;
};

// Tells whether some event of the given kind satisfies pred. The kind is compared first, so pred
// sees only events of that kind; order and number of matches are not checked, and an empty list
// gives false.
bool has_event(const std::vector<test::ProbeEvent>& ev, test::ProbeEvent::Kind kind,
               const std::function<bool(const test::ProbeEvent&)>& pred) {
  for (const auto& e : ev) {
    if (e.kind == kind && pred(e)) return true;
  }
  return false;
}

TEST_F(ScriptOpsMacro, ClickTypeAndPressArriveAtTheProbe) {
  test::ProbeWindow probe({.x = 200, .y = 150, .width = 300, .height = 200});
  // X delivers key events to the focused window, so without this the typed text would never reach
  // the probe.
  ASSERT_TRUE(probe.focus());
  const std::string err =
      run("qel.desktop.mouse.click(250, 210);"
          "qel.desktop.mouse.click(260, 220, {button: 'right'});"
          "qel.desktop.keyboard.type('hi there');"
          "qel.desktop.keyboard.press('Control+S');");
  ASSERT_EQ(err, "");
  using K = test::ProbeEvent;
  // The release of S comes after every click and press checked below, and 'hi there' contains no s
  // that could end the wait early. Once it is seen, the events taken next hold everything the
  // assertions need.
  ASSERT_TRUE(probe.wait_for([](const auto& ev) {
    return has_event(ev, K::kKeyRelease, [](const K& e) { return e.keysym == XK_s; });
  }));
  auto ev = probe.events();
  EXPECT_TRUE(has_event(ev, K::kButtonPress, [](const K& e) {
    return e.button == 1 && e.root_x == 250 && e.root_y == 210;
  }));
  EXPECT_TRUE(has_event(ev, K::kButtonRelease, [](const K& e) { return e.button == 1; }));
  EXPECT_TRUE(has_event(ev, K::kButtonPress, [](const K& e) {
    return e.button == 3 && e.root_x == 260 && e.root_y == 220;
  }));
  // The state of an X key event shows the modifiers held just before it, so the Control bit on S
  // proves that Control went down first and was still held.
  EXPECT_TRUE(has_event(ev, K::kKeyPress, [](const K& e) {
    return e.keysym == XK_s && (e.state & ControlMask) != 0;
  }));
  std::string typed;
  for (const auto& e : ev) {
    // Leaves out the S of the shortcut. The press of Control itself passes this filter, because
    // its state predates it, so it must carry no text for the comparison to hold.
    if (e.kind == K::kKeyPress && !(e.state & ControlMask)) typed += e.text;
  }
  EXPECT_EQ(typed, "hi there");
  // The app's own idea of the pointer must match the last click; the keyboard calls after it leave
  // it alone.
  auto p = state->pointer.get();
  EXPECT_EQ(p.x, 260);
  EXPECT_EQ(p.y, 220);
}

TEST_F(ScriptOpsMacro, ScopeBrowserAndBadArgumentsAreRefusedBeforeAnyInput) {
  // The window covers (0, 0) to (299, 299), so a click at the (10, 20) of the first case would
  // land in it and be recorded if the refusal came too late.
  test::ProbeWindow probe({.x = 0, .y = 0, .width = 300, .height = 300});
  ASSERT_TRUE(probe.focus());
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"qel.desktop.mouse.click(10, 20, {scope: 'Browser'})",
       "qel.desktop.mouse.click: {scope: 'browser'} (viewport coordinates) needs the browser "
       "extension — the desktop app only has screen coordinates"},
      {"qel.desktop.mouse.click('css=button')",
       "qel.desktop.mouse.click: locator strings are DOM only - pass a match (qel.findImage("
       "'file.png', {scope: 'desktop'}), or any browser finder for a viewport-space click) or "
       "coordinates"},
      {"qel.desktop.mouse.move(10, {x: 1})",
       "qel.desktop.mouse.move: needs (x, y[, opts]) - the second argument must be the y "
       "coordinate"},
      {"qel.desktop.press('F16')",
       "press: unknown key 'F16' - Playwright key names (Enter, Tab, Escape, ArrowDown, "
       "Control+S, Meta+R, F5) or a single character"},
      {"qel.desktop.mouse.wheel('1', 2)",
       "qel.desktop.mouse.wheel: needs finite numeric (deltaX, deltaY), horizontal first; "
       "positive is right/down"},
      {"qel.window.resize(99, 500)",
       "qel.window.resize: needs the viewport width and height in CSS pixels, both >= 100 — "
       "e.g. qel.window.resize(1280, 900)"},
  };
  // Each case is a macro of its own on the same state, so these runs also show that a failed run
  // does not block the next start. The text is searched for, not compared whole, which allows the
  // run to add words around it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string err = run(c.source);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  EXPECT_TRUE(probe.events().empty());
}

// A pattern no other pixel of the screen repeats.
std::vector<uint8_t> pattern_pixels(int w, int h) {
  // Widening w first makes the whole product size_t, at three bytes per pixel.
  std::vector<uint8_t> px(size_t(w) * h * 3);
  uint32_t v = 12345;
  for (auto& b : px) {
    // The fixed start value makes the pattern the same on every run, and unsigned arithmetic wraps
    // by definition. The byte is taken from bits 16 to 23 because the low bits of such a generator
    // repeat after very few steps.
    v = v * 1103515245u + 12345u;
    b = uint8_t(v >> 16);
  }
  return px;
}

TEST_F(ScriptOpsMacro, FindImageClickFindColorAndPixelOnTheScreen) {
  const int pw = 40, ph = 30;
  const auto pat = pattern_pixels(pw, ph);
  // The probe shows a solid red field with the pattern at (120, 70) of the window.
  const int wx = 300, wy = 200, ww = 400, wh = 300;
  std::vector<uint8_t> shown(size_t(ww) * wh * 3);
  for (int i = 0; i < ww * wh; ++i) {
    shown[i * 3] = 0xd0, shown[i * 3 + 1] = 0x10, shown[i * 3 + 2] = 0x20;
  }
  // Copies the pattern row by row into the larger picture, both being packed RGB. Its first pixel
  // goes to byte ((70 + 0) * 400 + 120 + 0) * 3 = 84360.
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      for (int c = 0; c < 3; ++c)
        shown[((70 + y) * ww + 120 + x) * 3 + c] = pat[(y * pw + x) * 3 + c];
  test::ProbeWindow probe({.x = wx, .y = wy, .width = ww, .height = wh});
  probe.show_rgb(shown, ww, wh);
  ASSERT_TRUE(probe.focus());
  // PNG is lossless, so the file the macro searches for holds exactly the pixels on display.
  auto png = encode_png(pat.data(), pw, ph, PngColor::kRgb, std::nullopt);
  ASSERT_TRUE(png.ok());
  {
    // The block closes the stream, which flushes the file before the macro opens it.
    std::ofstream out(files_folder() / "button.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }

  // The miss needs required: false to give an empty list instead of an error; its area ends at
  // 100, well short of the pattern. The two calls meant to throw are caught inside the macro, so
  // that the run succeeds and their messages come back in the result.
  const std::string err = run(
      "var m = qel.findImage('button.png', {scope: 'desktop', timeout: 5});"
      "qel.desktop.mouse.click(m);"
      "var miss = qel.findImages('button.png', {scope: 'desktop', timeout: 0, required: false, "
      "  area: {x: 0, y: 0, width: 100, height: 100}});"
      "var c = qel.findColor('#D01020', {scope: 'desktop', timeout: 2});"
      "var p = qel.pixel(305, 205, {scope: 'desktop'});"
      "var last = qel.lastCapture();"
      "var noScope = ''; try { qel.findImage('button.png'); } catch (e) { noScope = e.message; }"
      "var noDom = ''; try { m.innerText(); } catch (e) { noDom = e.message; }"
      "qel.result({m: {rect: m.rect, x: m.x, y: m.y, best: m.best, scope: m.scope, "
      "  hasStamp: 'captureId' in m && 'captureTimeMs' in m && 'captureAgeMs' in m}, miss: "
      "miss.length, "
      "  c: {rect: c.rect, best: c.best}, p: p, lastOk: 'captureId' in last && 'captureAgeMs' in "
      "last, "
      "  noScope: noScope, noDom: noDom});");
  ASSERT_EQ(err, "");
  Json r = result();
  // Matches are in screen coordinates, the window's origin plus the offset inside it: left 300 +
  // 120 = 420, top 200 + 70 = 270. The point x, y is the centre, 420 + 20 = 440 and 270 + 15 =
  // 285, and that is where clicking the match must land.
  EXPECT_EQ(r["m"]["rect"],
            (Json{{"left", wx + 120}, {"top", wy + 70}, {"width", pw}, {"height", ph}}));
  EXPECT_EQ(r["m"]["x"], wx + 120 + pw / 2);
  EXPECT_EQ(r["m"]["y"], wy + 70 + ph / 2);
  EXPECT_EQ(r["m"]["best"], true);
  EXPECT_EQ(r["m"]["scope"], "desktop");
  EXPECT_EQ(r["m"]["hasStamp"], true);
  EXPECT_EQ(r["miss"], 0);
  // The rectangle encloses the whole red field, although the pattern replaces a 40 by 30 patch
  // inside it.
  EXPECT_EQ(r["c"]["rect"], (Json{{"left", wx}, {"top", wy}, {"width", ww}, {"height", wh}}));
  EXPECT_EQ(r["c"]["best"], true);
  // Screen point (305, 205) is (5, 5) in the window, clear of the pattern. Colours are reported in
  // lower case, even though the search above used upper case.
  EXPECT_EQ(r["p"], "#d01020");
  EXPECT_EQ(r["lastOk"], true);
  EXPECT_EQ(r["noScope"],
            "qel.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
  EXPECT_EQ(r["noDom"],
            "innerText() is a DOM method — this is an image match on the desktop, it has no DOM: "
            "use .text, .rect and .x/.y, or qel.ocr.read / qel.ai.ask to read what is there");
  using K = test::ProbeEvent;
  // The run can end before the probe has read the click from its X connection, so this waits
  // instead of looking once.
  EXPECT_TRUE(probe.wait_for([&](const auto& ev) {
    return has_event(ev, K::kButtonPress, [&](const K& e) {
      return e.button == 1 && e.root_x == wx + 120 + pw / 2 && e.root_y == wy + 70 + ph / 2;
    });
  }));
}

TEST_F(ScriptOpsMacro, TextFilesShotsAndClipboard) {
  test::ProbeWindow probe({.x = 0, .y = 0, .width = 200, .height = 100}, 0x2040c0);
  ASSERT_TRUE(probe.focus());
  const fs::path folder = files_folder();
  // The list below is compared as a whole, so a file left by an earlier test would break it.
  fs::remove_all(folder);
  fs::create_directories(folder / "sub.d");
  // The second write to 'notes' must replace the first, and the list is taken before notes.txt is
  // removed, so it still contains that name. The fails helper turns an expected exception into its
  // message, or into "" when the call wrongly succeeds.
  const std::string err = run(
      "var w = qel.text.write('notes', 'first');"
      "qel.text.write('notes', 'second é');"
      "var back = qel.text.read('notes');"
      "var csv = qel.text.write('table.csv', 'a,b');"
      "var shot = qel.shot.desktop('Full.PNG');"
      "var crop = qel.shot.area({x: 10, y: 20, width: 30, height: 40}, 'crop');"
      "var list = qel.files.list();"
      "var ex = [qel.files.exists('notes.txt'), qel.files.exists('nope'), qel.files.exists('..')];"
      "var removed = qel.files.remove('notes.txt');"
      "function fails(f) { try { f(); return ''; } catch (e) { return e.message; } }"
      "var dot = fails(function () { qel.files.remove('.'); });"
      "var up = fails(function () { qel.files.remove('..'); });"
      "var dir = fails(function () { qel.files.remove('sub.d'); });"
      "var wdir = fails(function () { qel.text.write('sub.d', 'x'); });"
      "var wup = fails(function () { qel.text.write('..', 'x'); });"
      "var missing = fails(function () { qel.text.read('gone'); });"
      "qel.clipboard.write('clip ✓');"
      "var clip = qel.clipboard.read();"
      "qel.result({w: w, back: back, csv: csv, shot: shot, crop: crop, list: list, ex: ex, "
      "  removed: removed, dot: dot, up: up, dir: dir, wdir: wdir, wup: wup, missing: missing, "
      "  clip: clip});");
  ASSERT_EQ(err, "");
  Json r = result();
  // A name without an extension gets one, .txt for text and .png for the crop below, while
  // table.csv and Full.PNG keep theirs, letter case included.
  EXPECT_EQ(r["w"], "notes.txt");
  EXPECT_EQ(r["back"], "second é");
  EXPECT_EQ(r["csv"], "table.csv");
  EXPECT_EQ(r["shot"], "Full.PNG");
  EXPECT_EQ(r["crop"], "crop.png");
  // Sorted by byte value, which puts the capital F before the small c; folders are listed along
  // with files.
  EXPECT_EQ(r["list"], (Json{"Full.PNG", "crop.png", "notes.txt", "sub.d", "table.csv"}));
  EXPECT_EQ(r["ex"], (Json{true, false, true}));
  EXPECT_EQ(r["removed"], true);
  // Error 21 is EISDIR on Linux: the names '.' and '..' resolve to folders, and remove refuses
  // these.
  EXPECT_EQ(r["dot"], "qel.files.remove: Is a directory (os error 21)");
  EXPECT_EQ(r["up"], "qel.files.remove: Is a directory (os error 21)");
  // Only the start of the message is fixed here; rfind with position 0 matches nowhere else.
  EXPECT_EQ(r["dir"].get<std::string>().rfind("qel.files.remove: ", 0), 0u);
  EXPECT_NE(r["wdir"], "");
  EXPECT_EQ(r["wup"], "Is a directory (os error 21)");
  EXPECT_EQ(r["missing"], "qel.text.read: no stored file named 'gone'");
  EXPECT_EQ(r["clip"], "clip ✓");
  // The refused calls must also have left the disk alone, so the folders they named are looked up
  // outside the macro.
  EXPECT_TRUE(fs::is_directory(folder / "sub.d"));
  EXPECT_TRUE(fs::exists(data_dir() / "files"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));

  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string crop = read(folder / "crop.png");
  auto info = read_png_info(reinterpret_cast<const uint8_t*>(crop.data()), crop.size());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->width, 30u);
  EXPECT_EQ(info->height, 40u);
  auto pic = decode_picture(reinterpret_cast<const uint8_t*>(crop.data()), crop.size());
  ASSERT_TRUE(pic.ok());
  // The crop's area, x 10 to 39 and y 20 to 59, lies inside the probe, so its first pixel is the
  // fill 0x2040c0 split into red, green and blue.
  EXPECT_EQ(pic->pixels[0], 0x20);
  EXPECT_EQ(pic->pixels[1], 0x40);
  EXPECT_EQ(pic->pixels[2], 0xc0);
  const std::string full = read(folder / "Full.PNG");
  auto full_info = read_png_info(reinterpret_cast<const uint8_t*>(full.data()), full.size());
  ASSERT_TRUE(full_info.ok());
  // The desktop shot spans the whole screen, not just the 200 pixel wide probe.
  EXPECT_EQ(full_info->width, 1920u);
  bool logged = false;
  // Compares only the beginning of the entry, up to the bracket, and leaves the rest of the text
  // open.
  for (const auto& e : state->run_log.get())
    logged |= e.kind == "echo" && e.text.rfind("shot.area: saved 30x40px as 'crop.png' (", 0) == 0;
  EXPECT_TRUE(logged);
}

// A process whose executable is named like a browser, owning a window of a browser's class.
TEST_F(ScriptOpsMacro, WindowCallsActOnTheBrowserWindow) {
  test::PosingBrowser browser(display, {.x = 300, .y = 200, .width = 640, .height = 480});
  test::ProbeWindow other({.x = 0,
                           .y = 0,
                           .width = 100,
                           .height = 100,
                           .override_redirect = false,
                           .title = "editor",
                           .wm_class = "Gedit"});
  // Another window takes the focus first, so that qel.window.focus has something to change and the
  // foreground check at the end proves it did.
  ASSERT_TRUE(other.focus());
  const std::string err =
      run("var f = qel.window.focus();"
          "var r1 = qel.window.rect();"
          "qel.window.move(100, 50);"
          "var size = qel.window.resize(800.4, 500.5);"
          "var r2 = qel.window.rect();"
          "var min = ''; try { qel.window.minimize(); } catch (e) { min = e.message; }"
          "var app = ''; try { qel.app.focus(); } catch (e) { app = e.message; }"
          "qel.result({f: f, r1: r1, size: size, r2: r2, min: min, app: app});");
  ASSERT_EQ(err, "");
  Json r = result();
  EXPECT_EQ(r["f"], (Json{{"focused", true}}));
  EXPECT_EQ(r["r1"], (Json{{"x", 300},
                           {"y", 200},
                           {"width", 640},
                           {"height", 480},
                           {"source", "host"},
                           {"viewport", nullptr}}));
  // Sizes are rounded to whole pixels, 800.4 to 800 and 500.5 up to 501. The answer is the
  // viewport size that was asked for, while the rect read afterwards is 87 taller: 501 + 87 = 588.
  EXPECT_EQ(r["size"], (Json{{"width", 800}, {"height", 501}}));
  EXPECT_EQ(r["r2"], (Json{{"x", 100},
                           {"y", 50},
                           {"width", 800},
                           {"height", 501 + 87},
                           {"source", "host"},
                           {"viewport", nullptr}}));
  EXPECT_EQ(r["min"], "qel.window.minimize: not supported in the desktop app");
  EXPECT_EQ(r["app"], "qel.app.focus: no app window (native-host role)");
  // Asked last, so it also shows that the move, the resize and the two refused calls did not hand
  // the foreground to another window.
  auto fg = state->windows->foreground();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(*fg, browser.probe().id());
}

std::string read_macro(const char* name) {
  // The source tree's folder, named by the build: __FILE__ may be relative to the build folder.
  std::ifstream in(fs::path(QEL_E2E_MACROS) / name);
  // A file that cannot be opened gives an empty string, which the caller must check for, as an
  // empty source would test nothing.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sweep macro calls every browser-only function and hands back what each one threw.
TEST_F(ScriptOpsMacro, BrowserTierCallsFailWithTheirExplanations) {
  const std::string source = read_macro("browser_tier_sweep.js");
  ASSERT_FALSE(source.empty());
  // The macro catches what the calls throw, so the run itself has to succeed.
  ASSERT_EQ(run(source), "");
  Json r = result();
  ASSERT_TRUE(r.is_object()) << r.dump();
  const std::string tail =
      " needs the browser — it is a browser call (page, DOM, tabs) and this desktop app runs the "
      "desktop tier only (qel.desktop.*, findColors/waitStill/ocr.read with scope 'desktop', "
      "qel.text/files, qel.window.*). Play this macro from the Qelvane side panel in the browser; "
      "if it carries a 'use desktop-app' directive or a .d.js name, remove that so Play picks the "
      "browser";
  // The whole message must match: the name the macro gives for this key, followed by the shared
  // tail.
  for (const auto& [api, text] : r["refused"].items()) {
    SCOPED_TRACE(api);
    EXPECT_EQ(text, r["names"][api].get<std::string>() + tail);
  }
  // Without a minimum, an empty object would let the loop above pass with nothing compared.
  EXPECT_GE(r["refused"].size(), 20u);
  for (const auto& [call, text] : r["checks"].items()) {
    SCOPED_TRACE(call);
    // The macro supplies both sides under the same key; a text whose key is absent from expect is
    // compared with null and fails.
    EXPECT_EQ(text, r["expect"][call]);
  }
}

}  // namespace
}  // namespace qel
