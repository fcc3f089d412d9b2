// The zclick handler: desktop input, colour regions, pixel reads and frame search.
#include <algorithm>
#include <cmath>

#include "host/inject_input.h"
#include "host/modules.h"
#include "host/params.h"
#include "screen_probe/probes.h"
#include "platform/saturate.h"

namespace qel {
namespace {

// Pointer coordinates and legacy wheel amounts pass through here because the steps hold 32-bit
// values.
int32_t clamp_i32(int64_t v) { return saturate_cast<int32_t>(v); }

// Success carries no data, so the caller gets a plain true; a failure is moved out unchanged.
HostResult answer(VoidResult r) {
  if (!r) return std::move(r).take_error();
  return Json(true);
}

// The hold flag has three states: true, false, or unset when it is missing or not a boolean. A
// value such as "yes" is therefore treated like an omitted flag, not rejected.
HostResult send_text(const Json& params, HostContext& ctx) {
  const Json* text = param(params, "text");
  if (text == nullptr || !text->is_string()) return error("bad_params: missing 'text'");
  std::optional<bool> hold;
  if (const Json* h = param(params, "hold"); h != nullptr && h->is_boolean()) hold = h->get<bool>();
  return answer(send_key_sequence(ctx.make_synthesizer, text->get<std::string>(), hold));
}

// "type" and "button": whole numbers, fractions truncated toward zero.
Result<int64_t> read_whole(const Json& params, const char* key) {
  const Json* v = param(params, key);
  if (v == nullptr || !v->is_number()) {
    return error(std::string("bad_params: missing or non-numeric '") + key + "'");
  }
  return json_to_i64_truncate(*v);
}

// Parameters are checked in a fixed order (type, button, x, y) and the first bad one is answered
// before any input is sent. A button is required even for a plain move. The whole gesture is then
// handed over as one list of steps.
HostResult send_mouse_event(const Json& params, HostContext& ctx) {
  auto type = read_whole(params, "type");
  if (!type) return std::move(type).take_error();
  // The fraction is already gone here, so -0.5 has become 0 and passes, while -1 is refused.
  if (*type < 0) return error("bad_params: 'type' out of range");
  if (*type > 7) return error("bad_params: unknown mouse event type " + std::to_string(*type));
  auto button = read_whole(params, "button");
  if (!button) return std::move(button).take_error();
  if (*button < 0) return error("bad_params: 'button' out of range");
  if (*button > 2) return error("bad_params: unknown mouse button " + std::to_string(*button));
  auto x = read_number_param(params, "x");
  if (!x) return std::move(x).take_error();
  auto y = read_number_param(params, "y");
  if (!y) return std::move(y).take_error();

  // The cast relies on the range check above, which leaves only 0, 1 and 2.
  const auto b = static_cast<MouseButton>(*button);
  // Each event type starts by moving to the given point, so type 0 needs nothing more and a press
  // or release lands at x, y.
  std::vector<InputStep> steps{step::MouseMove{clamp_i32(*x), clamp_i32(*y)}};
  auto click = [&] {
    steps.push_back(step::ButtonDown{b});
    steps.push_back(step::ButtonUp{b});
  };
  switch (*type) {
    case 0: break;
    case 1: steps.push_back(step::ButtonDown{b}); break;
    case 2: steps.push_back(step::ButtonUp{b}); break;
    case 3: click(); break;
    case 4:
      click();
      // Only the double click has a wait between its clicks; the triple click below sends its
      // three back to back.
      steps.push_back(step::Wait{10});
      click();
      break;
    case 5:
      // The modifier must surround the click: pressed before the button goes down and released
      // after it comes up.
      steps.push_back(step::ModifierDown{Modifier::Ctrl});
      click();
      steps.push_back(step::ModifierUp{Modifier::Ctrl});
      break;
    case 6:
      steps.push_back(step::ModifierDown{Modifier::Shift});
      click();
      steps.push_back(step::ModifierUp{Modifier::Shift});
      break;
    case 7:
      click();
      click();
      click();
      break;
  }
  return answer(inject_input(steps, ctx.make_synthesizer));
}

// The presence of "unit" picks the protocol: with it, deltas are fractional pixels on both axes;
// without it, whole amounts for each wheel.
HostResult send_mouse_wheel_event(const Json& params, HostContext& ctx) {
  std::vector<InputStep> steps;
  const Json* unit = param(params, "unit");
  if (unit != nullptr) {
    if (!unit->is_string() || unit->get<std::string>() != "pixel") {
      return error("bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol");
    }
    double d[2];
    const char* keys[2] = {"deltaX", "deltaY"};
    for (int i = 0; i < 2; ++i) {
      const Json* v = param(params, keys[i]);
      // A missing or non-numeric delta becomes NAN, so one check below refuses it together with
      // infinities and values beyond the limit.
      double value = v != nullptr && v->is_number() ? v->get<double>() : NAN;
      // The isfinite test is needed because NAN compared with the limit is false and would slip
      // through.
      if (!std::isfinite(value) || std::fabs(value) > 1000000) {
        return error(std::string("bad_params: '") + keys[i] +
                     "' must be a finite number between -1000000 and 1000000");
      }
      d[i] = value;
    }
    // Two zero deltas add no step, yet the empty list still goes to inject_input and its result is
    // the answer.
    if (d[0] != 0 || d[1] != 0) steps.push_back(step::WheelPixels{d[0], d[1]});
  } else {
    // The legacy form: deltaX turns the vertical wheel, deltaY the horizontal one.
    auto dx = read_number_param(params, "deltaX");
    if (!dx) return std::move(dx).take_error();
    auto dy = read_number_param(params, "deltaY");
    if (!dy) return std::move(dy).take_error();
    // Each non-zero amount gets its own step, vertical first, so 2 and 0 send a single vertical
    // step.
    if (*dx != 0) steps.push_back(step::WheelVertical{clamp_i32(*dx)});
    if (*dy != 0) steps.push_back(step::WheelHorizontal{clamp_i32(*dy)});
  }
  return answer(inject_input(steps, ctx.make_synthesizer));
}

// Asks a newly made synthesizer directly, since reading the pointer involves no steps. Failing to
// make one and failing to read are told apart by the longer prefix of the first.
HostResult get_mouse_position(const Json&, HostContext& ctx) {
  auto synth = ctx.make_synthesizer();
  if (!synth) return error("input_failed: XQueryPointer: " + synth.error());
  auto p = (*synth)->pointer();
  if (!p) return error("input_failed: " + p.error());
  return Json{{"x", p->x}, {"y", p->y}};
}

// The single list of method names, used by both functions below; a handler missing here cannot be
// reached through either.
constexpr HostMethod kMethods[] = {
    {"send_text", send_text},
    {"send_mouse_event", send_mouse_event},
    {"send_mouse_wheel_event", send_mouse_wheel_event},
    {"get_mouse_position", get_mouse_position},
    {"read_pixels", read_pixels},
    {"find_rectangle", find_rectangle},
    {"get_screen_backing_scale_factor", get_screen_backing_scale_factor},
    {"find_color_regions", find_color_regions},
    {"wait_for_color_regions", wait_for_color_regions},
};

}  // namespace

HostMethods input_methods() { return kMethods; }

// Runs a method by name without the caller supplying a HostContext, which suits tests that call
// handlers directly.
HostResult zclick_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
