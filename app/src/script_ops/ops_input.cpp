// Desktop input of macros: the four mouse events, the wheel, typing and held keys, all injected
// through the host's input methods in screen points.
#include <string>

#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"
#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "overlay/overlay_requests.h"
#include "shared/app_state.h"

namespace qel {

namespace {

// What sets the four mouse events apart: type is the number sent to the host, api opens the error
// texts, and cue is the word handed to the overlay.
struct MouseKind {
  int type;
  const char* api;
  const char* cue;
};
constexpr MouseKind kMove{0, "qel.desktop.mouse.move", "move"};
constexpr MouseKind kDown{1, "qel.desktop.mouse.down", "down"};
constexpr MouseKind kUp{2, "qel.desktop.mouse.up", "up"};
constexpr MouseKind kClick{3, "qel.desktop.mouse.click", "click"};

// Shared body of the four mouse ops. The arguments are checked before anything visible happens, so
// a refused call shows no border or cue and leaves the stored pointer alone.
BridgeResult desktop_mouse_event(EngineContext& ctx, const Json& args, const MouseKind& kind) {
  auto point = parse_point_arg(args, kind.api);
  if (!point) return error(point.error());
  if (arg_string(args, "scope") == "browser") {
    return error(std::string(kind.api) +
                 ": {scope: 'browser'} (viewport coordinates) needs the browser extension — the "
                 "desktop app only has screen coordinates");
  }
  // The button text is compared exactly: the prelude has already lower-cased the API's option.
  const std::string b = arg_string(args, "button");
  // Any text other than "right" or "middle", including none, keeps button 0 and the orange cue.
  int button = 0;
  const char* colour = "#FF6A00";
  if (b == "right") {
    button = 1;
    colour = "#2F80ED";
  } else if (b == "middle") {
    button = 2;
    colour = "#27AE60";
  }
  AppState& state = *ctx.state;
  show_border_once(ctx);
  {
    // The block ends the lock before the overlay and host calls. The point is stored before the
    // host is asked, so it stays even if that call fails; op_ztype places its cue there.
    auto p = state.pointer.lock();
    p->x = point->x;
    p->y = point->y;
  }
  if (settings_snapshot(state).playDesktopAnimations)
    overlay_show_input_cue(point->x, point->y, kind.cue, colour);
  auto answer =
      host_call(*ctx.state, "send_mouse_event",
                Json{{"type", kind.type}, {"button", button}, {"x", point->x}, {"y", point->y}});
  if (!answer) return error(answer.error());
  return *answer;
}

BridgeResult op_zclick(EngineContext& ctx, const Json& args) {
  return desktop_mouse_event(ctx, args, kClick);
}
BridgeResult op_zmove(EngineContext& ctx, const Json& args) {
  return desktop_mouse_event(ctx, args, kMove);
}
BridgeResult op_zdown(EngineContext& ctx, const Json& args) {
  return desktop_mouse_event(ctx, args, kDown);
}
BridgeResult op_zup(EngineContext& ctx, const Json& args) {
  return desktop_mouse_event(ctx, args, kUp);
}

// Null counts as an empty object; any other non-object is refused. No border, cue or pointer
// update happens here, unlike in the mouse events.
BridgeResult op_zwheel(EngineContext& ctx, const Json& args) {
  if (!args.is_object() && !args.is_null())
    return error("qel.desktop.mouse.wheel: needs an object {deltaX, deltaY}");
  Json params = args.is_null() ? Json::object() : args;
  // Overwrites any unit the script passed. The other members go to the host as they came.
  params["unit"] = "pixel";
  auto answer = host_call(*ctx.state, "send_mouse_wheel_event", params);
  if (!answer) return error(answer.error());
  return Json(nullptr);
}

BridgeResult op_ztype(EngineContext& ctx, const Json& args) {
  AppState& state = *ctx.state;
  show_border_once(ctx);
  if (settings_snapshot(state).playDesktopAnimations) {
    // Copies the position out; the temporary lock is released at the end of this statement, before
    // the overlay is called.
    PointerPos p = *state.pointer.lock();
    overlay_show_input_cue(p.x, p.y, "type", "#7C3AED");
  }
  // Typing goes through desktop_send_text, not host_call directly, because that is where the Esc
  // stamp for the failsafe is made.
  auto answer = desktop_send_text(state, Json{{"text", arg_string(args, "text")}});
  if (!answer) return error(answer.error());
  return Json(nullptr);
}

// Both key ops send their text through here, differing only in hold. The held list matches whole
// texts, so a key held as "a b" is not taken off it by releasing "a"; the release must repeat the
// text of the press.
BridgeResult send_hold(EngineContext& ctx, const Json& args, bool hold) {
  auto answer =
      desktop_send_text(*ctx.state, Json{{"text", arg_string(args, "text")}, {"hold", hold}});
  if (!answer) return error(answer.error());
  return Json(nullptr);
}
BridgeResult op_key_down(EngineContext& ctx, const Json& args) {
  return send_hold(ctx, args, true);
}
BridgeResult op_key_up(EngineContext& ctx, const Json& args) { return send_hold(ctx, args, false); }

}  // namespace

// Each event has its own small wrapper because a table entry is a plain function with the context
// and arguments only, leaving no room for a MouseKind.
QEL_BRIDGE_OPS(input_ops, {
                              {"zClick", op_zclick},
                              {"zMove", op_zmove},
                              {"zDown", op_zdown},
                              {"zUp", op_zup},
                              {"zWheel", op_zwheel},
                              {"zType", op_ztype},
                              {"keyDown", op_key_down},
                              {"keyUp", op_key_up},
                          });

}  // namespace qel
