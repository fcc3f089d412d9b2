/*
 * Sends key text to the host while recording which texts macros hold down, so that a later release
 * can let go of them. desktop_send_text adds to the list and takes from it, and release_held_keys
 * empties it. The list is one per process behind a mutex, shared by all states, whereas the time
 * of the last Esc belongs to the state.
 */
#include "script_ops/input_helpers.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "overlay/overlay_requests.h"

namespace qel {

namespace {

// Texts in the order pressed; one pressed twice is listed twice. Access `texts` only with `mu`
// locked.
struct HeldKeys {
  std::mutex mu;
  std::vector<std::string> texts;
};

HeldKeys& held_keys() {
  static HeldKeys h;
  return h;
}

bool holds_esc(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text.find("KEY_ESC") != std::string::npos;
}

void note_hold(const std::string& text, bool hold) {
  HeldKeys& h = held_keys();
  std::lock_guard lk(h.mu);
  if (hold) {
    h.texts.push_back(text);
    return;
  }
  // Searches from the end, so one release cancels the latest press of that text. A reverse
  // iterator's base() lies one element further on, hence std::next before it.
  auto it = std::find(h.texts.rbegin(), h.texts.rend(), text);
  if (it != h.texts.rend()) h.texts.erase(std::next(it).base());
}

constexpr const char* kReleasedKeys[] = {"KEY_DOWN",  "KEY_UP",    "KEY_LEFT",
                                         "KEY_RIGHT", "KEY_SPACE", "KEY_SHIFT",
                                         "KEY_CTRL",  "KEY_ALT",   "KEY_META"};

}  // namespace

HostResult desktop_send_text(AppState& state, const Json& params) {
  const std::string text = arg_string(params, "text");
  const bool esc = holds_esc(text);
  // Stamped before the send and again after it, also when it fails, so the stored time is current
  // at both ends of a slow send.
  if (esc) state.last_key_input.set(std::chrono::steady_clock::now());
  HostResult r = host_call(state, "send_text", params);
  if (esc) state.last_key_input.set(std::chrono::steady_clock::now());
  if (const Json* hold = arg_value(params, "hold"); hold && hold->is_boolean()) {
    // A failed press may still have pressed part of the text: keep it listed so that the
    // release after a stop covers it.
    if (hold->get<bool>() || r.ok()) note_hold(text, hold->get<bool>());
  }
  return r;
}

std::vector<std::string> held_key_texts() {
  HeldKeys& h = held_keys();
  std::lock_guard lk(h.mu);
  return h.texts;
}

void release_held_keys(AppState& state) {
  std::vector<std::string> held;
  {
    // The list is taken over under the lock and sent after unlocking, so host calls do not block
    // other users of it.
    HeldKeys& h = held_keys();
    std::lock_guard lk(h.mu);
    held.swap(h.texts);
  }
  // The last key pressed is let go first. Results are ignored so that one failure does not stop
  // the remaining releases.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    (void)host_call(state, "send_text", Json{{"text", *it}, {"hold", false}});
  }
  for (const char* name : kReleasedKeys) {
    (void)host_call(state, "send_text",
                    Json{{"text", std::string("${") + name + "}"}, {"hold", false}});
  }
}

std::optional<std::pair<double, double>> mouse_position(AppState& state) {
  HostResult r = host_call(state, "get_mouse_position", Json::object());
  if (!r) return std::nullopt;
  auto x = arg_number(*r, "x");
  auto y = arg_number(*r, "y");
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

void show_border_once(EngineContext& ctx) {
  // With animations off the flag stays unset, so a later call can still show the border once they
  // are turned on.
  if (ctx.border_shown) return;
  if (!settings_snapshot(*ctx.state).playDesktopAnimations) return;
  overlay_show_display_border();
  ctx.border_shown = true;
}

}  // namespace qel
