// Typing through the built program into real X programs (the plain Xlib receiver, xterm, Mousepad),
// each case on an X server started for it under openbox: the receiver has never read a key before
// the program's first text, and is focused by the program's own click, as when a macro types into
// a program it has just opened.
#include <gtest/gtest.h>

#include <memory>

#include "host/json.h"
#include "platform/input.h"
#include "tests/e2e/app_process.h"
#include "tests/support/test_display.h"
#include "tests/support/typing_receivers.h"

namespace qel::test {
namespace {

std::unique_ptr<TypingReceiver> start_receiver(const std::string& kind,
                                               const TestDisplay& display) {
  if (kind == "xterm") return std::make_unique<XtermReceiver>(display.home(), 100, 100);
  if (kind == "mousepad") return std::make_unique<MousepadReceiver>(display.home(), "");
  return std::make_unique<XimReceiver>(QEL_XIM_RECEIVER, 100, 100);
}

// Clicks into the receiver through the program and waits until the window manager has focused it.
void click_into(AppProcess& app, TypingReceiver& rx, int id) {
  ASSERT_TRUE(wait_until([&] { return rx.window() != 0; }, std::chrono::seconds(30)))
      << rx.name() << " did not come up";
  int x = 0, y = 0;
  ASSERT_TRUE(rx.centre(x, y));
  Json r =
      host_request(app, id, "send_mouse_event", {{"type", 3}, {"button", 0}, {"x", x}, {"y", y}});
  ASSERT_EQ(r, (Json{{"id", id}, {"result", true}}));
  ASSERT_TRUE(wait_until([&] { return active_window() == rx.window(); }))
      << "the click did not focus the " << rx.name();
}

TEST(TypingReceivers, TheFirstTextsIntoAFreshServerArriveWhole) {
  struct Case {
    const char* receiver;
    std::vector<std::string> texts;  // sent one after the other, without waiting in between
  };
  const std::vector<Case> cases = {
      {"xlib", {"Hello, wörld é€中😀ß 42!", "Grüße ½ жук"}},
      {"xterm", {"Hello, wörld é€中😀ß 42!", "Grüße ½ жук"}},
      // The first key events carry nothing foreign; the receiver loads its keymap on them while
      // the next text asks for spare keys.
      {"xlib", {"abc", "é€ ok ж"}},
      {"xterm", {"abc", "é€ ok ж"}},
      {"mousepad", {"Hello, wörld é€中😀ß 42!", "Grüße ½ жук"}},
      {"mousepad", {"abc", "é€ ok ж"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.receiver) + ": " + c.texts.front());
    TestDisplay display({.window_manager = true});
    auto rx = start_receiver(c.receiver, display);
    AppProcess app({"--native-host"});
    click_into(app, *rx, 1);
    std::string want;
    int id = 2;
    for (const auto& t : c.texts) {
      Json r = host_request(app, id, "send_text", {{"text", t}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      ++id;
      want += t;
    }
    if (std::string(c.receiver) == "mousepad") {
      Json r = host_request(app, id, "send_text", {{"text", "${KEY_CTRL+KEY_S}"}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      wait_until([&] { return rx->text() == want; }, std::chrono::seconds(10));
      EXPECT_EQ(rx->text(), want);
    } else {
      EXPECT_EQ(rx->wait_text(want.size()), want);
    }
  }
}

// Texts of many scripts, each typed whole into a receiver that has already read keys: into xterm,
// into the plain Xlib receiver, and into one that reads its connection 80 ms late, so that the
// key events of a batch and the keymap change for the next one reach it in one read. The long
// ones need more places than the spare keys hold at once, so they are typed in batches.
TEST(TypingReceivers, TextsOfManyScriptsArriveWholeAlsoInAReceiverThatReadsLate) {
  auto cjk_run = [](char32_t first, int n, int step) {
    std::u32string t;
    for (int i = 0; i < n; ++i) {
      t += static_cast<char32_t>(first + i * step);
      if (i % 5 == 4) t += U' ';
    }
    return input::u32_to_utf8(t);
  };
  // 2,000 characters, three of four from 72 distinct ones outside the keymap.
  auto many_foreign = [] {
    const std::u32string pool =
        U"éèàçüöäßñøåæ€ÀÉÎÕÜ½αβγδεζηθλμπσφωΩжизньЖЁЯшщъ中文字日本語한국어😀🚀🌍𝄞ąęłńśźżğışŭĉÿŵ";
    const std::u32string ascii = U"thequickbrownfoxjumpsoverthelazydog";
    std::u32string t;
    for (size_t i = 0, k = 0; t.size() < 2000; ++i) {
      t += i % 4 == 3 ? ascii[i % ascii.size()] : pool[(k++ * 7) % pool.size()];
    }
    return input::u32_to_utf8(t);
  };
  struct Script {
    const char* name;
    std::string sent;
    std::string typed;  // what the receiver gets ("" when it is the text sent)
  };
  const std::vector<Script> scripts = {
      {"latin-1", "Ça déjà vu, naïve façade: Øresund, Ærø, ¿qué? ¡sí! ½ ¾ £ ¥ § © ÿ", ""},
      {"greek", "Καλημέρα κόσμε: ΑΒΓΔ αβγδ ϊΰΐ ώ", ""},
      {"cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖЗ", ""},
      {"cjk", "我能吞下玻璃而不伤身体。日本語のテキスト、한국어 텍스트", ""},
      {"astral", "😀😃😄 🚀🌍 𝄞 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 🇩🇪", ""},
      {"combining marks", "e\u0301 a\u0308 n\u0303 o\u0302\u0323 q\u0307", ""},
      {"mixed with keys", "a${KEY_TAB}é${KEY_ENTER}ж ${KEY_SHIFT+KEY_A}b${KEY_SPACE}中$5 {ok}",
       "a\té\rж Ab 中$5 {ok}"},
      {"more than the spares hold", cjk_run(U'\u4e00', 200, 3) + " " + cjk_run(U'\u4e00', 200, 3),
       ""},
      {"2,000 with 72 foreign", many_foreign(), ""},
  };
  for (const char* receiver : {"xterm", "xlib", "xlib reading 80 ms late"}) {
    SCOPED_TRACE(receiver);
    TestDisplay display({.window_manager = true});
    std::unique_ptr<TypingReceiver> rx;
    if (std::string(receiver) == "xterm") {
      rx = std::make_unique<XtermReceiver>(display.home(), 100, 100);
    } else {
      const auto lag = std::string(receiver) == "xlib" ? std::chrono::milliseconds(0)
                                                       : std::chrono::milliseconds(80);
      rx = std::make_unique<XimReceiver>(QEL_XIM_RECEIVER, 100, 100, false, lag);
    }
    AppProcess app({"--native-host"});
    click_into(app, *rx, 1);
    int id = 2;
    for (const auto& sc : scripts) {
      SCOPED_TRACE(sc.name);
      const std::string want = sc.typed.empty() ? sc.sent : sc.typed;
      const size_t before = rx->size();
      Json r = host_request(app, id, "send_text", {{"text", sc.sent}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      ++id;
      const std::string got = rx->wait_text(before + want.size(), std::chrono::seconds(20));
      EXPECT_EQ(got.substr(std::min(before, got.size())), want);
      if (got.size() != before + want.size()) break;  // the rest would only repeat the loss
    }
  }
}

// openbox focuses a window on a click by grabbing the button until it has moved the focus, but it
// leaves the keyboard alone: a text sent at once after the click used to reach the window focused
// before it. Each round clicks one receiver while the other has the focus and types at once, with
// no wait in between, as a macro's click-then-type does.
TEST(TypingReceivers, TextTypedRightAfterAClickGoesToTheClickedWindow) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"xterm", "xlib"}, {"mousepad", "xterm"}, {"mousepad", "xlib"}};
  for (const auto& [first_kind, second_kind] : pairs) {
    SCOPED_TRACE(first_kind + " and " + second_kind);
    TestDisplay display({.window_manager = true});
    // The first receiver comes up alone, so that the window manager places it clear of the
    // second, which stands to the right of anything it could have placed.
    std::unique_ptr<TypingReceiver> first = start_receiver(first_kind, display);
    ASSERT_TRUE(wait_until([&] { return first->window() != 0; }, std::chrono::seconds(30)));
    std::unique_ptr<TypingReceiver> second;
    if (second_kind == "xterm") {
      second = std::make_unique<XtermReceiver>(display.home(), 1300, 500);
    } else {
      second = std::make_unique<XimReceiver>(QEL_XIM_RECEIVER, 1300, 500);
    }
    AppProcess app({"--native-host"});
    click_into(app, *second, 1);
    int id = 2;
    std::string want_first, want_second;
    for (int round = 0; round < 8; ++round) {
      TypingReceiver& to = round % 2 == 0 ? *first : *second;
      std::string& want = round % 2 == 0 ? want_first : want_second;
      int x = 0, y = 0;
      ASSERT_TRUE(to.centre(x, y));
      const std::string text = "round " + std::to_string(round) + " é ";
      // Mousepad takes a click where it took the last one, this soon, for a double click that
      // selects a word: Ctrl+End leaves the selection before the text is typed.
      const std::string keys =
          std::string(to.name()) == "mousepad" ? "${KEY_CTRL+KEY_END}" + text : text;
      Json r = host_request(app, id, "send_mouse_event",
                            {{"type", 3}, {"button", 0}, {"x", x}, {"y", y}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      ++id;
      r = host_request(app, id, "send_text", {{"text", keys}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      ++id;
      want += text;
    }
    EXPECT_EQ(second->wait_text(want_second.size()), want_second);
    if (first_kind == "mousepad") {
      click_into(app, *first, id++);
      Json r = host_request(app, id, "send_text", {{"text", "${KEY_CTRL+KEY_S}"}});
      EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
      wait_until([&] { return first->text() == want_first; }, std::chrono::seconds(10));
      EXPECT_EQ(first->text(), want_first);
    } else {
      EXPECT_EQ(first->wait_text(want_first.size()), want_first);
    }
  }
}

// A GTK menu holds the keyboard grab while it is open, and keys sent then go to the menu, as the
// real keyboard's would. Down and Return pick the first item that can be chosen (Cut, with
// everything selected and nothing to undo); Escape closes the menu and the text typed next lands
// in the editor.
TEST(TypingReceivers, KeysDriveMousepadsContextMenu) {
  TestDisplay display({.window_manager = true});
  MousepadReceiver editor(display.home(), "hello world");
  AppProcess app({"--native-host"});
  click_into(app, editor, 1);
  int x = 0, y = 0;
  ASSERT_TRUE(editor.centre(x, y));
  int id = 2;
  auto send = [&](const std::string& text) {
    Json r = host_request(app, id, "send_text", {{"text", text}});
    EXPECT_EQ(r, (Json{{"id", id}, {"result", true}})) << text;
    ++id;
  };
  auto open_menu = [&](int offset) {
    Json r = host_request(app, id, "send_mouse_event",
                          {{"type", 3}, {"button", 1}, {"x", x + offset}, {"y", y + offset}});
    EXPECT_EQ(r, (Json{{"id", id}, {"result", true}}));
    ++id;
    return wait_until(popup_menu_shown, std::chrono::seconds(10));
  };
  auto menu_closed = [] { return wait_until([] { return !popup_menu_shown(); }); };
  auto saved = [&](const std::string& want) {
    send("${KEY_CTRL+KEY_S}");
    return wait_until([&] { return editor.text() == want; }, std::chrono::seconds(10));
  };

  send("${KEY_CTRL+KEY_A}");
  ASSERT_TRUE(open_menu(0)) << "the context menu did not open";
  send("${KEY_DOWN}${KEY_ENTER}");
  EXPECT_TRUE(menu_closed()) << "Return did not reach the menu";
  EXPECT_TRUE(saved("")) << "the editor holds \"" << editor.text() << "\"";

  // 40 px away: a second right-click where the first was, this soon, is a double click, and GTK
  // opens no menu for that.
  ASSERT_TRUE(open_menu(40)) << "the context menu did not open again";
  send("${KEY_ESCAPE}");
  EXPECT_TRUE(menu_closed()) << "Escape did not close the menu";
  send("typed after the menu é€");
  EXPECT_TRUE(saved("typed after the menu é€")) << "the editor holds \"" << editor.text() << "\"";
  // What Cut took is on the clipboard.
  send("${KEY_CTRL+KEY_V}");
  EXPECT_TRUE(saved("typed after the menu é€hello world"))
      << "the editor holds \"" << editor.text() << "\"";
}

}  // namespace
}  // namespace qel::test
