// The zclick methods through their handler, with the probe window of the test harness receiving
// the input and showing the pixels that the probes look for.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "host/host_context.h"
#include "host/inject_input.h"
#include "host/modules.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using test::ProbeEvent;
using test::ProbeWindow;

// Runs one method by name the way a caller would, with its params given as JSON text. The parse
// result is taken with value() and no ok() check, so each literal must be valid JSON; malformed
// params cannot be tested through here.
HostResult call(std::string_view method, const std::string& params) {
  return zclick_dispatch(method, parse_json(params).value());
}

// Filters by whichever kind is asked for, releases and button events included, and keeps the order
// of `ev`. The tests compare press and release counts through it.
std::vector<const ProbeEvent*> presses(const std::vector<ProbeEvent>& ev, ProbeEvent::Kind kind) {
  std::vector<const ProbeEvent*> out;
  for (const auto& e : ev) {
    if (e.kind == kind) out.push_back(&e);
  }
  return out;
}
// The answer points into `ev`: a probe's events() is a copy, so hold it while the answer is read.
std::vector<const ProbeEvent*> presses(std::vector<ProbeEvent>&& ev,
                                       ProbeEvent::Kind kind) = delete;

// Xlib loads a receiver's keymap on its first key event; a plain key first keeps the remapped
// spare keys of the first text from racing that load.
void prime(ProbeWindow& probe) {
  // Shift types no character, so the priming leaves nothing in the probe's text.
  ASSERT_TRUE(call("send_text", R"({"text":"${KEY_SHIFT}"})").ok());
  // One press and one release are due. Clearing after the first alone would let the late release
  // land among the events of the case that follows.
  ASSERT_TRUE(probe.wait_for([](const auto& ev) { return ev.size() >= 2; }));
  probe.clear_events();
}

// A synthesizer that writes down what it is asked to send; the pointer follows its moves.
class Written : public input::Synthesizer {
 public:
  // The log is borrowed and must outlive this object: a new synthesizer is made for each call,
  // while the test reads the log after that synthesizer is gone.
  explicit Written(std::vector<std::string>& log) : log_(log) {}
  VoidResult move_to(input::Point p) override {
    at_ = p;
    return note("move " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  VoidResult button(input::MouseButton b, bool down) override {
    return note("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
  }
  // Any action other than Release is written as a press, and a named key is written just as
  // "named", so the log does not tell one named key from another.
  VoidResult key(const input::Key& k, input::KeyAction a) override {
    return note(std::string(a == input::KeyAction::Release ? "release " : "press ") +
                (k.named ? "named" : input::u32_to_utf8(std::u32string(1, k.ch))));
  }
  VoidResult scroll(int32_t n, bool horizontal) override {
    return note((horizontal ? "hscroll " : "vscroll ") + std::to_string(n));
  }
  // Joins the units into one entry, so the log shows one type call for a whole text and not one
  // for each character.
  VoidResult type(const std::vector<input::TypedUnit>& units) override {
    std::u32string s;
    for (const auto& u : units) s += u.ch;
    return note("type " + input::u32_to_utf8(s));
  }
  // Writes nothing to the log, which is why get_mouse_position is expected to answer a point and
  // leave the log empty.
  Result<input::Point> pointer() override { return at_; }

 private:
  // Each sending call succeeds through here, so a failing answer in the test can come only from
  // making the synthesizer.
  VoidResult note(std::string what) {
    log_.push_back(std::move(what));
    return ok_status();
  }
  std::vector<std::string>& log_;
  // A start other than 0,0 shows that the answer was read from this object: get_mouse_position
  // must give exactly 12,34 before any move.
  input::Point at_{12, 34};
};

// The input methods send through the synthesizer the context they are handed makes, one per
// call, and answer its failure to be made with their own texts; the desktop is never touched.
TEST(Zclick, InputMethodsSendThroughTheContextsSynthesizer) {
  // Both live outside the factory because the synthesizers come and go with the calls; the lambda
  // below holds them by reference.
  std::vector<std::string> log;
  int made = 0;
  HostContext ctx;
  ctx.make_synthesizer = [&]() -> Result<std::unique_ptr<input::Synthesizer>> {
    ++made;
    return std::unique_ptr<input::Synthesizer>(new Written(log));
  };
  // `sent` is the full log in order. A click of type 3 is a move, then button down, then button
  // up. A wheel call without a unit sends deltaX to the vertical wheel, so 2 and -1 become
  // "vscroll 2" and "hscroll -1".
  struct Case {
    const char* method;
    const char* params;
    Json answer;
    std::vector<std::string> sent;
  } cases[] = {
      {"get_mouse_position", "{}", {{"x", 12}, {"y", 34}}, {}},
      {"send_text", R"({"text":"hé"})", true, {"type hé"}},
      {"send_mouse_event",
       R"({"type":3,"button":1,"x":5,"y":-6})",
       true,
       {"move 5,-6", "button 1 down", "button 1 up"}},
      {"send_mouse_wheel_event", R"({"deltaX":2,"deltaY":-1})", true, {"vscroll 2", "hscroll -1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Reset for each case, so that the checks below see this call's entries and its one
    // synthesizer, not a running total.
    log.clear();
    made = 0;
    // Goes through the module's own method table with `ctx`; call() would not do here, since it
    // has no context to hand over.
    auto r = answer_from(input_methods(), c.method, parse_json(c.params).value(), ctx);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(log, c.sent);
    EXPECT_EQ(made, 1);
  }

  // Replaces the factory in the same context, so the calls that follow meet one that fails before
  // there is anything to send through.
  ctx.make_synthesizer = []() -> Result<std::unique_ptr<input::Synthesizer>> {
    return error("simulating input failed: (no display in this test)");
  };
  // The same factory error comes back with a different lead for each method: the query names
  // XQueryPointer, the move names its target, as in "mouse move to 1,2". The texts are compared
  // whole.
  struct Refusal {
    const char* method;
    const char* params;
    const char* text;
  } refusals[] = {
      {"get_mouse_position", "{}",
       "input_failed: XQueryPointer: simulating input failed: (no display in this test)"},
      {"send_mouse_event", R"({"type":0,"button":0,"x":1,"y":2})",
       "input_failed: mouse move to 1,2: simulating input failed: (no display in this test)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method);
    auto r = answer_from(input_methods(), c.method, parse_json(c.params).value(), ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(Zclick, ParameterErrorsSendNothing) {
  // Answers are compared word for word, so rewording an error means changing it here too. Some
  // rows also fix the order of the checks: type 8.9 with button 9 is cut to 8 and refused for its
  // type before the button is looked at. For read_pixels, 129x128 is 16512 pixels, just over the
  // limit of 16384.
  struct Case {
    const char* method;
    const char* params;
    std::string answer;
  } cases[] = {
      {"send_text", "{}", "bad_params: missing 'text'"},
      {"send_text", R"({"text":5})", "bad_params: missing 'text'"},
      {"send_text", "[]", "bad_params: missing 'text'"},
      {"send_text", R"({"text":"ok ${KEY_TAB} ${KEY_A+KEY_B}"})",
       "bad_key: more than one non-modifier key in '${KEY_A+KEY_B}'"},
      {"send_mouse_event", R"({"button":0,"x":1,"y":1})",
       "bad_params: missing or non-numeric 'type'"},
      {"send_mouse_event", R"({"type":0,"x":10,"y":10})",
       "bad_params: missing or non-numeric 'button'"},
      {"send_mouse_event", R"({"type":-1,"button":0,"x":1,"y":1})",
       "bad_params: 'type' out of range"},
      {"send_mouse_event", R"({"type":8,"button":0,"x":1,"y":1})",
       "bad_params: unknown mouse event type 8"},
      {"send_mouse_event", R"({"type":8.9,"button":9,"x":1,"y":1})",
       "bad_params: unknown mouse event type 8"},
      {"send_mouse_event", R"({"type":0,"button":-1,"x":1,"y":1})",
       "bad_params: 'button' out of range"},
      {"send_mouse_event", R"({"type":0,"button":3,"x":1,"y":1})",
       "bad_params: unknown mouse button 3"},
      {"send_mouse_event", R"({"type":0,"button":0,"y":1})",
       "bad_params: missing or non-numeric 'x'"},
      {"send_mouse_event", R"({"type":0,"button":0,"x":"1","y":1})",
       "bad_params: missing or non-numeric 'x'"},
      {"send_mouse_event", R"({"type":0,"button":0,"x":1})",
       "bad_params: missing or non-numeric 'y'"},
      {"send_mouse_wheel_event", R"({"unit":"px"})",
       "bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol"},
      {"send_mouse_wheel_event", R"({"unit":null,"deltaX":1,"deltaY":1})",
       "bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol"},
      {"send_mouse_wheel_event", R"({"unit":"pixel","deltaX":2000000,"deltaY":0})",
       "bad_params: 'deltaX' must be a finite number between -1000000 and 1000000"},
      {"send_mouse_wheel_event", R"({"unit":"pixel","deltaX":0})",
       "bad_params: 'deltaY' must be a finite number between -1000000 and 1000000"},
      {"send_mouse_wheel_event", R"({"deltaY":1})", "bad_params: missing or non-numeric 'deltaX'"},
      {"send_mouse_wheel_event", R"({"deltaX":1,"deltaY":"2"})",
       "bad_params: missing or non-numeric 'deltaY'"},
      {"find_color_regions", R"({"color":"#ff00"})", "bad_params: color 'ff00' is not rrggbb"},
      {"find_color_regions", R"({"color":"gg0000"})", "bad_params: color is not hex"},
      {"find_color_regions", R"({"color":255})", "bad_params: missing 'color'"},
      {"wait_for_color_regions", R"({})", "bad_params: missing 'color'"},
      {"find_rectangle", R"({"color":"#ff000"})", "bad_params: color 'ff000' is not rrggbb"},
      {"find_rectangle", R"({"color":"#"})", "bad_params: color '' is not rrggbb"},
      {"find_rectangle", R"({"color":"ff\u00e900"})", "bad_params: color is not hex"},
      {"read_pixels", R"({})", "bad_params: missing 'area'"},
      {"read_pixels", R"({"area":{"x":"0","y":0,"width":1,"height":1}})",
       "bad_params: area must be {x, y, width, height} with a positive size"},
      {"read_pixels", R"({"area":{"x":0,"y":0,"width":0.4,"height":1}})",
       "bad_params: area must be {x, y, width, height} with a positive size"},
      {"read_pixels", R"({"area":{"x":0,"y":0,"width":-3,"height":1}})",
       "bad_params: area must be {x, y, width, height} with a positive size"},
      {"read_pixels", R"({"area":{"x":0,"y":0,"width":129,"height":128}})",
       "read_pixels: area 129x128 exceeds 16384 pixels \xE2\x80\x94 sample a smaller patch"},
      {"get_mouse_positions", "{}", "Unknown method: get_mouse_positions"},
  };
  for (const auto& c : cases) {
    // The params are part of the trace because one method has many rows and its name alone would
    // not tell which of them failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.answer);
  }
  // Nothing to send answers true without touching the display.
  for (auto [method, params] :
       {std::pair{"send_text", R"({"text":""})"},
        {"send_text", R"({"text":"abc","hold":true})"},
        {"send_mouse_wheel_event", R"({"deltaX":0,"deltaY":0.7})"},
        {"send_mouse_wheel_event", R"({"unit":"pixel","deltaX":0,"deltaY":0})"}}) {
    // A delta of 0.7 holds no whole notch, and plain text with "hold" names no key to keep down.
    // Both count as success with nothing done, not as bad params.
    SCOPED_TRACE(params);
    auto r = call(method, params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(true));
  }
  EXPECT_EQ(*call("get_screen_backing_scale_factor", "{}"), Json(1.0));
}

TEST(Zclick, TypedTextArrivesExactlyAndInOrder) {
  // Called for its effect, ahead of the probe window, which needs a running display to open on.
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 50, .y = 50, .width = 300, .height = 200});
  // X delivers key events to the window with the focus, so without this the typed text would not
  // reach the probe.
  ASSERT_TRUE(probe.focus());
  prime(probe);
  std::string mixed;
  const char* parts[] = {"Qelvane ", "é€中😀ß ", "ж", "x", "Ω", "7", "~", "ñ", "?", " "};
  // 7 and 10 share no factor, so each run of ten steps takes every part once, in the order 0, 7,
  // 4, 1, 8, 5, 2, 9, 6, 3. This puts plain and remapped characters side by side. A round adds 34
  // bytes, so the size limit ends the loop long before 200 steps.
  for (int i = 0; mixed.size() < 400 && i < 200; ++i) mixed += parts[(i * 7) % 10];
  // `typed` differs from `text` where input is translated: "\r\n" is a single Enter and arrives as
  // "\n", and ${KEY_TAB} arrives as a tab. A lone $ or a brace that opens no key name is typed as
  // it stands.
  struct Case {
    std::string text;
    std::string typed;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"é€中😀ß", "é€中😀ß"},
      {"$5 {ok} ${KEY_ENTER}${KEY_SPACE}${KEY_TAB}end", "$5 {ok} \n \tend"},
      {mixed, mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    probe.clear_events();
    // Building the params with dump() escapes the line breaks and quotes of the text, which
    // pasting it into a literal would not.
    auto r = call("send_text", Json{{"text", c.text}}.dump());
    ASSERT_TRUE(r.ok()) << r.error();
    // Waits for enough bytes and leaves the exact comparison to the next check. As an EXPECT it
    // lets that check run after a timeout too, so the failure shows what did arrive.
    EXPECT_TRUE(
        probe.wait_for([&](const auto& ev) { return text_of(ev).size() >= c.typed.size(); }));
    EXPECT_EQ(probe.typed_text(), c.typed);
  }
}

TEST(Zclick, ChordsPressTheirModifiersAroundTheKey) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 50, .y = 50, .width = 300, .height = 200});
  ASSERT_TRUE(probe.focus());
  // `state` is the set of modifiers down when the key goes down. The keysym follows Shift: KEY_L
  // with Ctrl alone gives XK_l, while KEY_S with Shift gives the capital XK_S. The part after the
  // last plus may also be a bare character, as in "${KEY_CTRL+-}".
  struct Case {
    const char* text;
    unsigned long keysym;
    unsigned state;
  } cases[] = {
      {"${KEY_CTRL+KEY_L}", XK_l, ControlMask},
      {"${KEY_CTRL+KEY_SHIFT+KEY_S}", XK_S, ControlMask | ShiftMask},
      {"${KEY_ALT+KEY_F4}", XK_F4, Mod1Mask},
      {"${KEY_CTRL+-}", XK_minus, ControlMask},
      {"${KEY_META+KEY_DOWN}", XK_Down, Mod4Mask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    probe.clear_events();
    ASSERT_TRUE(call("send_text", Json{{"text", c.text}}.dump()).ok());
    // This wait must come before the one that compares counts: with no events yet, zero presses
    // equal zero releases and that wait would pass at once.
    ASSERT_TRUE(probe.wait_for([&](const auto& ev) {
      for (const auto& e : ev) {
        if (e.kind == ProbeEvent::kKeyPress && e.keysym == c.keysym) return true;
      }
      return false;
    }));
    // Every modifier is released again: the last events are releases and nothing stays down.
    ASSERT_TRUE(probe.wait_for([&](const auto& ev) {
      return presses(ev, ProbeEvent::kKeyPress).size() ==
             presses(ev, ProbeEvent::kKeyRelease).size();
    }));
    for (const auto& e : probe.events()) {
      if (e.kind == ProbeEvent::kKeyPress && e.keysym == c.keysym) {
        // The mask drops lock and button bits, which are no part of the chord. The modifiers' own
        // presses are not checked, since each reports just the state from before it.
        EXPECT_EQ(e.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask), c.state);
      }
    }
  }
}

TEST(Zclick, HeldKeyStaysDownWithoutRepeatingUntilReleased) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 50, .y = 50, .width = 300, .height = 200});
  ASSERT_TRUE(probe.focus());
  // The chord gives two presses, Shift and then A, and with "hold" true no release follows.
  ASSERT_TRUE(call("send_text", R"({"text":"${KEY_SHIFT+KEY_A}","hold":true})").ok());
  ASSERT_TRUE(probe.wait_for(
      [](const auto& ev) { return presses(ev, ProbeEvent::kKeyPress).size() == 2; }));
  // Far beyond the server's repeat delay no further press arrives.
  EXPECT_FALSE(
      probe.wait_for([](const auto& ev) { return presses(ev, ProbeEvent::kKeyPress).size() > 2; },
                     std::chrono::milliseconds(1500)));
  // A named copy, because presses() refuses a temporary: its pointers would outlive the events
  // they point to.
  const auto events = probe.events();
  EXPECT_TRUE(presses(events, ProbeEvent::kKeyRelease).empty());
  // The release is a separate call that repeats the same chord with "hold" false. It also keeps
  // the keys from staying down on the display that later tests share.
  ASSERT_TRUE(call("send_text", R"({"text":"${KEY_SHIFT+KEY_A}","hold":false})").ok());
  ASSERT_TRUE(probe.wait_for(
      [](const auto& ev) { return presses(ev, ProbeEvent::kKeyRelease).size() == 2; }));
  // Copied afresh, since the earlier copy was taken before the releases arrived. Two presses and
  // two releases have been waited for, so the indexes up to 2 exist.
  auto ev = probe.events();
  EXPECT_EQ(ev[0].keysym, static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(ev[1].keysym, static_cast<unsigned long>(XK_A));
  EXPECT_EQ(ev[2].kind, ProbeEvent::kKeyRelease);
  // A goes up before Shift, the reverse of the order of the presses. Keycodes are compared because
  // they name the key itself, while a keysym depends on the modifiers in force.
  EXPECT_EQ(ev[2].keycode, ev[1].keycode);
}

TEST(Zclick, MouseEventsArriveAtThePoint) {
  test::TestDisplay::shared();
  // No focus is asked for: X gives pointer events to the window under the pointer, so each point
  // below lies inside this window's 100..499 by 100..399.
  ProbeWindow probe({.x = 100, .y = 100, .width = 400, .height = 300});
  // The rows fix the numbering. Type 0 moves, 3 clicks, 4 clicks twice, 5 clicks with Ctrl, 6 with
  // Shift, and 7 clicks three times. Buttons 0, 1 and 2 arrive as X buttons 1, 3 and 2, so {4, 1}
  // must give two presses of button 3.
  struct Case {
    int type, button, x, y;
    std::vector<unsigned> buttons;  // presses, in order
    unsigned state;                 // modifier state of the presses
  } cases[] = {
      {0, 0, 150, 160, {}, 0},          {3, 0, 200, 210, {1}, 0},
      {4, 1, 250, 260, {3, 3}, 0},      {5, 0, 300, 310, {1}, ControlMask},
      {6, 2, 320, 330, {2}, ShiftMask}, {7, 0, 350, 360, {1, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    probe.clear_events();
    // The extra 0.9 shows that a fraction is cut off and not rounded: 150.9 has to land on 150.
    auto r =
        call("send_mouse_event",
             Json{{"type", c.type}, {"button", c.button}, {"x", c.x + 0.9}, {"y", c.y}}.dump());
    ASSERT_TRUE(r.ok()) << r.error();
    auto pos = call("get_mouse_position", "{}");
    ASSERT_TRUE(pos.ok()) << pos.error();
    EXPECT_EQ(*pos, (Json{{"x", c.x}, {"y", c.y}}));
    // A plain move makes no button events to count, so the probe is asked for a last event at the
    // target point instead.
    if (c.buttons.empty()) {
      EXPECT_TRUE(probe.wait_for([&](const auto& ev) {
        return !ev.empty() && ev.back().root_x == c.x && ev.back().root_y == c.y;
      }));
      continue;
    }
    // Waits on releases because a release ends each click; once they are all in, so are the
    // presses read below.
    ASSERT_TRUE(probe.wait_for([&](const auto& ev) {
      return presses(ev, ProbeEvent::kButtonRelease).size() == c.buttons.size();
    }));
    auto ev = probe.events();
    std::vector<unsigned> got;
    for (const auto* e : presses(ev, ProbeEvent::kButtonPress)) {
      got.push_back(e->button);
      EXPECT_EQ(e->root_x, c.x);
      EXPECT_EQ(e->root_y, c.y);
      EXPECT_EQ(e->state & (ControlMask | ShiftMask), c.state);
    }
    EXPECT_EQ(got, c.buttons);
  }
  // A press without its release stays held until a later call releases it.
  probe.clear_events();
  ASSERT_TRUE(call("send_mouse_event", R"({"type":1,"button":0,"x":120,"y":120})").ok());
  // The release carries its own point and the pointer goes there first, so the release is seen at
  // 130 although the press was at 120.
  ASSERT_TRUE(call("send_mouse_event", R"({"type":2,"button":0,"x":130,"y":120})").ok());
  ASSERT_TRUE(probe.wait_for(
      [](const auto& ev) { return !ev.empty() && ev.back().kind == ProbeEvent::kButtonRelease; }));
  EXPECT_EQ(probe.events().back().root_x, 130);
}

TEST(Zclick, APointBeyondTheScreenLeavesThePointerOnTheNearestEdge) {
  // The display is 1920x1080: X carries 16-bit coordinates, so these would wrap around.
  test::TestDisplay::shared();
  // Spans x 1820 to 1919 and y 400 to 699, so it holds the last column of the screen and the point
  // 1919,550 clicked at the end.
  ProbeWindow right_edge({.x = 1820, .y = 400, .width = 100, .height = 300});
  // Wrapping would show plainly: 40000 as a signed 16-bit number is -25536, which ends at the left
  // edge and not at 1919, and 65536 + 100 would become 100. The axes are limited apart from each
  // other, so 40000,500 keeps its y.
  struct Case {
    int start_x, start_y;  // where the pointer is before the move
    int64_t x, y;
    int want_x, want_y;
  } cases[] = {
      {500, 500, 40000, 500, 1919, 500},
      {500, 500, 99999, 99999, 1919, 1079},
      {1919, 300, 70000, 300, 1919, 300},  // already on the edge it is kept on
      {500, 300, 32768, 10, 1919, 10},
      {500, 300, 65536 + 100, 2000, 1919, 1079},
      {500, 300, -40000, 300, 0, 300},
      {500, 300, 500, -70000, 500, 0},
      {500, 300, 2147483647, -2147483648LL, 1919, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    // Sets a known start first; otherwise the pointer could still be at the wanted edge from the
    // row before, and a move that did nothing would pass.
    ASSERT_TRUE(call("send_mouse_event",
                     Json{{"type", 0}, {"button", 0}, {"x", c.start_x}, {"y", c.start_y}}.dump())
                    .ok());
    auto r =
        call("send_mouse_event", Json{{"type", 0}, {"button", 0}, {"x", c.x}, {"y", c.y}}.dump());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(true));
    auto pos = call("get_mouse_position", "{}");
    ASSERT_TRUE(pos.ok()) << pos.error();
    EXPECT_EQ(*pos, (Json{{"x", c.want_x}, {"y", c.want_y}}));
  }
  // A click there lands on the window at the edge.
  right_edge.clear_events();
  // The y of 550 is within the screen and must stay as given; only x is pulled back to 1919.
  ASSERT_TRUE(call("send_mouse_event", R"({"type":3,"button":0,"x":40000,"y":550})").ok());
  ASSERT_TRUE(right_edge.wait_for(
      [](const auto& ev) { return !presses(ev, ProbeEvent::kButtonRelease).empty(); }));
  const auto events = right_edge.events();
  auto pressed = presses(events, ProbeEvent::kButtonPress);
  // An ASSERT, since the lines below read the first element.
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0]->root_x, 1919);
  EXPECT_EQ(pressed[0]->root_y, 550);
}

TEST(Zclick, WheelTurnsWholeNotchesInTheRightDirections) {
  test::TestDisplay::shared();
  ProbeWindow probe({.x = 100, .y = 100, .width = 400, .height = 300});
  // Wheel turns reach X clients as button events at the pointer, so the pointer has to be over the
  // probe before the first turn.
  ASSERT_TRUE(call("send_mouse_event", R"({"type":0,"button":0,"x":200,"y":200})").ok());
  // Pixel scrolling keeps the part of a notch left over between calls. Clearing it here stops an
  // earlier test's remainder from adding a notch to the cases below.
  set_wheel_residual({});
  // The order of the rows matters, because the pixel rows share one remainder. A notch is 120
  // units and 100 pixels make 120 units: 250 pixels give 300, which is two notches and 60 kept,
  // and 50 more give the other 60. Buttons 4 and 5 are up and down, 6 and 7 left and right.
  struct Case {
    const char* params;
    std::vector<unsigned> buttons;
  } cases[] = {
      {R"({"deltaX":2,"deltaY":0})", {5, 5}},  // legacy: deltaX turns the vertical wheel
      {R"({"deltaX":-1.9,"deltaY":0})", {4}},
      {R"({"deltaX":0,"deltaY":2})", {7, 7}},
      {R"({"deltaX":1,"deltaY":-1})", {5, 6}},
      {R"({"unit":"pixel","deltaX":0,"deltaY":250})", {5, 5}},  // 300 units: 2 notches, 60 kept
      {R"({"unit":"pixel","deltaX":0,"deltaY":50})", {5}},      // 60 kept + 60
      {R"({"unit":"pixel","deltaX":-100,"deltaY":-100})", {4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    probe.clear_events();
    auto r = call("send_mouse_wheel_event", c.params);
    ASSERT_TRUE(r.ok()) << r.error();
    // A notch is a press and a release of its button, so counting releases tells when the whole
    // turn has arrived.
    ASSERT_TRUE(probe.wait_for([&](const auto& ev) {
      return presses(ev, ProbeEvent::kButtonRelease).size() == c.buttons.size();
    }));
    std::vector<unsigned> got;
    const auto events = probe.events();
    for (const auto* e : presses(events, ProbeEvent::kButtonPress)) got.push_back(e->button);
    EXPECT_EQ(got, c.buttons);
  }
}

// A white probe with a red 40x30 block at (20, 10) of the window.
std::vector<uint8_t> block_picture(int w, int h) {
  // Three bytes a pixel, rows without padding. The block is written without bounds checks, so w
  // must be at least 60 and h at least 40.
  std::vector<uint8_t> px(size_t(w) * h * 3, 255);
  for (int y = 10; y < 40; ++y) {
    for (int x = 20; x < 60; ++x) {
      // For a width of 100 the block's first pixel is (10 * 100 + 20) * 3, byte 3060.
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      // The three channels all differ, so a picture read back with its channels swapped would not
      // match #ff0010.
      p[0] = 255;
      p[1] = 0;
      p[2] = 16;
    }
  }
  return px;
}

// Puts the block at a place of the caller's choice and asks each probe method about it. All
// expected positions are derived from wx and wy, so one body serves both monitors.
void expect_probes_find_the_block(int wx, int wy) {
  ProbeWindow probe({.x = wx, .y = wy, .width = 100, .height = 80});
  probe.show_rgb(block_picture(100, 80), 100, 80);
  const Json block{{"x", wx + 20}, {"y", wy + 10}, {"width", 40}, {"height", 30}};
  // Serves in two roles: as displayHint it points at the monitor to look on, and as searchArea it
  // bounds the search to the window.
  const Json hint{{"x", wx}, {"y", wy}, {"width", 100}, {"height", 80}};

  // Upper case with a leading # here and lower case without it below: both spellings must find the
  // same block.
  auto whole = call("find_color_regions", Json{{"color", "#FF0010"}, {"displayHint", hint}}.dump());
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->at("regions"), Json::array({block}));
  auto area = call("find_color_regions",
                   Json{{"color", "ff0010"},
                        {"searchArea", {{"x", wx}, {"y", wy}, {"width", 100}, {"height", 80}}}}
                       .dump());
  ASSERT_TRUE(area.ok()) << area.error();
  EXPECT_EQ(area->at("regions"), Json::array({block}));
  // The block covers wx + 20 to wx + 59 and the area starts at wx + 50, so 10 columns remain. They
  // are reported as cut, and a minWidth of exactly 10 still lets them through.
  auto clipped =
      call("find_color_regions",
           Json{{"color", "ff0010"},
                {"minWidth", 10},
                {"searchArea", {{"x", wx + 50}, {"y", wy}, {"width", 100}, {"height", 80}}}}
               .dump());
  ASSERT_TRUE(clipped.ok()) << clipped.error();
  EXPECT_EQ(clipped->at("regions"),
            Json::array({{{"x", wx + 50}, {"y", wy + 10}, {"width", 10}, {"height", 30}}}));
  // The area is 100 wide and minWidth is 200, so no region can qualify however wide the tolerance.
  // Finding nothing is a success with an empty list.
  auto none =
      call("find_color_regions",
           Json{{"color", "00ff00"}, {"tolerance", 300}, {"minWidth", 200}, {"searchArea", hint}}
               .dump());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->at("regions"), Json::array());
  // A width of 0 means an area with nothing in it, not a missing area: falling back to the hinted
  // display would find the block.
  auto zero = call("find_color_regions",
                   Json{{"color", "ff0010"},
                        {"displayHint", hint},
                        {"searchArea", {{"x", wx}, {"y", wy}, {"width", 0}, {"height", 80}}}}
                       .dump());
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->at("regions"), Json::array());

  auto waited = call("wait_for_color_regions",
                     Json{{"color", "#ff0010"}, {"searchArea", hint}, {"timeoutMs", 2000}}.dump());
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(waited->at("found"), true);
  EXPECT_EQ(waited->at("regions"), Json::array({block}));
  EXPECT_TRUE(waited->at("captureId").get<uint64_t>() > 0);
  // With no time to wait the screen is still looked at once, and running out of time answers found
  // false, not an error.
  auto gave_up = call("wait_for_color_regions",
                      Json{{"color", "#123456"}, {"searchArea", hint}, {"timeoutMs", 0}}.dump());
  ASSERT_TRUE(gave_up.ok()) << gave_up.error();
  EXPECT_EQ(gave_up->at("found"), false);
  EXPECT_EQ(gave_up->at("regions"), Json::array());
  EXPECT_TRUE(gave_up->contains("elapsedMs") && gave_up->contains("captureTimeMs"));

  // Here a fraction is rounded, unlike a mouse point: 18.6 becomes 19. The patch then covers
  // columns 19 to 21 and rows 9 and 10, across the block's top left corner.
  auto pixels =
      call("read_pixels",
           Json{{"area", {{"x", wx + 18.6}, {"y", wy + 9}, {"width", 3}, {"height", 2}}}}.dump());
  ASSERT_TRUE(pixels.ok()) << pixels.error();
  EXPECT_EQ(pixels->at("x"), wx + 19);
  EXPECT_EQ(pixels->at("y"), wy + 9);
  EXPECT_EQ(pixels->at("width"), 3);
  EXPECT_EQ(pixels->at("height"), 2);
  // Row by row from the top: row 9 is all white, and row 10 is white at column 19 and red from
  // column 20 on.
  EXPECT_EQ(pixels->at("colors"),
            Json::array({"#ffffff", "#ffffff", "#ffffff", "#ffffff", "#ff0010", "#ff0010"}));

  auto rect = call("find_rectangle", Json{{"color", "#ff0010"}, {"displayHint", hint}}.dump());
  ASSERT_TRUE(rect.ok()) << rect.error();
  EXPECT_EQ(*rect, block);
  // Unlike the region search, this method answers a bare rectangle, and one of all zeros stands
  // for no match.
  auto missing = call("find_rectangle", Json{{"color", "#0000fe"}, {"displayHint", hint}}.dump());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, (Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}));
}

TEST(Zclick, ProbesReportAPaintedBlockExactly) {
  test::TestDisplay::shared();
  expect_probes_find_the_block(300, 200);
  // 128 x 128 is 16384 pixels, the most that one call may read.
  auto big = call("read_pixels", R"({"area":{"x":0,"y":0,"width":128,"height":128}})");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->at("colors").size(), 16384u);
  // The patch runs past the right and bottom edges and is cut to the screen: 1910 to 1919 leaves
  // 10 columns. The colors must match the reported size, not the one asked for.
  auto edge = call("read_pixels", R"({"area":{"x":1910,"y":1075,"width":20,"height":10}})");
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->at("colors").size(),
            edge->at("width").get<size_t>() * edge->at("height").get<size_t>());
  EXPECT_EQ(edge->at("width"), 10);
}

TEST(Zclick, ProbesReportAPaintedBlockOnTheSecondMonitor) {
  // Asks the shared display for its two-monitor layout before the probe window is placed at
  // 1500,600.
  test::TestDisplay::shared({.two_monitors = true});
  expect_probes_find_the_block(1500, 600);
}

}  // namespace
}  // namespace qel
