// Typing through the built program into real X programs, each case on an X server started for it
// under openbox: the receiver has never read a key before the program's first text, and is
// focused by the program's own click, as when a macro types into a program it has just opened.
#include <gtest/gtest.h>

#include <memory>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/test_display.h"
#include "tests/support/typing_receivers.h"

namespace qel::test {
namespace {

std::unique_ptr<TypingReceiver> start_receiver(const std::string& kind, const TestDisplay& display) {
  if (kind == "xterm") return std::make_unique<XtermReceiver>(display.home(), 100, 100);
  return std::make_unique<XimReceiver>(QEL_XIM_RECEIVER, 100, 100);
}

// Clicks into the receiver through the program and waits until the window manager has focused it.
void click_into(AppProcess& app, TypingReceiver& rx, int id) {
  ASSERT_TRUE(wait_until([&] { return rx.window() != 0; }, std::chrono::seconds(10)))
      << rx.name() << " did not come up";
  int x = 0, y = 0;
  ASSERT_TRUE(rx.centre(x, y));
  Json r = host_request(app, id, "send_mouse_event", {{"type", 3}, {"button", 0}, {"x", x}, {"y", y}});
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
    EXPECT_EQ(rx->wait_text(want.size()), want);
  }
}

TEST(TypingReceivers, TypingWhileAnotherClientGrabsTheKeyboardIsRefused) {
  TestDisplay display({.window_manager = true});
  XimReceiver target(QEL_XIM_RECEIVER, 100, 100);
  AppProcess app({"--native-host"});
  click_into(app, target, 1);
  const std::string refused =
      "The X server discarded the injected input. Another client can hold synthetic input back: an "
      "active pointer or keyboard grab (a screen locker, an open menu or a drag in progress), a "
      "window manager that confines the pointer, or an X server whose XTEST extension refuses "
      "clients. Clear that on this machine and run again.";
  {
    XimReceiver grabber(QEL_XIM_RECEIVER, 500, 100, /*grab=*/true);
    ASSERT_TRUE(grabber.wait_line("grabbed"));
    struct Refusal {
      std::string text;
      std::string description;
    };
    for (const Refusal& c : std::vector<Refusal>{{"abc é", "typing 5 character(s)"},
                                                 {"${KEY_CTRL+KEY_A}", "Ctrl down"},
                                                 {"${KEY_ENTER}", "key Enter"}}) {
      SCOPED_TRACE(c.text);
      Json r = host_request(app, 2, "send_text", {{"text", c.text}});
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["message"].get<std::string>(),
                "input_failed: " + c.description + ": " + refused);
    }
    // Nothing went to the grabbing client either.
    EXPECT_EQ(grabber.text(), "");
  }
  // The grab ends with its client; typing goes through again.
  click_into(app, target, 3);
  Json r = host_request(app, 4, "send_text", {{"text", "ok é"}});
  EXPECT_EQ(r, (Json{{"id", 4}, {"result", true}}));
  EXPECT_EQ(target.wait_text(5), "ok é");
}

}  // namespace
}  // namespace qel::test
