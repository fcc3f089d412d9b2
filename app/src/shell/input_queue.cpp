/*
 * Splits a backlog of window events into per-frame portions: push stores, feed hands over until
 * the next event would clash with the frame, and apply_buttons then writes the gathered state into
 * ImGuiIO. Keys, characters and crossings go straight to the sink; buttons and moves only change
 * members until then.
 */
#include "shell/input_queue.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cfloat>

namespace qel::gui {

void InputQueue::push(const Event& e) {
  if (events_.size() >= kBacklog) {
    hand_over(events_.front());
    events_.pop_front();
  }
  events_.push_back(e);
}

bool InputQueue::feed() {
  bool changed = false, moved = false;
  while (!events_.empty()) {
    const Event& e = events_.front();
    bool change = e.kind == Event::kButton || (e.kind == Event::kKey && e.action != GLFW_REPEAT);
    // A queued press, character and release take two frames: the press alone, then the other two.
    // A key repeat is no change, so it may follow one.
    if (changed &&
        (change || e.kind == Event::kChar || e.kind == Event::kMove || e.kind == Event::kEnter))
      break;
    if (moved && e.kind == Event::kButton) break;
    hand_over(e);
    moved = moved || e.kind == Event::kMove;
    changed = changed || change;
    events_.pop_front();
  }
  return !events_.empty();
}

void InputQueue::hand_over(const Event& e) {
  switch (e.kind) {
    case Event::kKey: sink_.key(e.code, e.scancode, e.action, e.mods); break;
    case Event::kChar: sink_.character(static_cast<unsigned>(e.code)); break;
    case Event::kButton:
      if (e.code >= 0 && e.code < kButtons) {
        down_[e.code] = e.action == GLFW_PRESS;
        if (e.action == GLFW_PRESS) pressed_[e.code] = true;
        button_fed_ = true;
      }
      break;
    case Event::kMove:
      at_ = ImVec2(float(e.x), float(e.y));
      known_ = true;
      break;
    case Event::kEnter: sink_.enter(e.code); break;
  }
}

void InputQueue::apply_buttons() {
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < kButtons; ++i) {
    // pressed_ shows a press for one frame even if push, making room, already handed over its
    // release.
    io.MouseDown[i] = pressed_[i] || down_[i];
    pressed_[i] = false;
  }
  bool available = io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX;
  if (known_ && (available || button_fed_)) io.MousePos = at_;
  button_fed_ = false;
}

void InputQueue::release_all() {
  for (int i = 0; i < kButtons; ++i) down_[i] = false;
}

void BusyDraws::drawn(Clock::time_point start, Clock::time_point end) {
  // Counted from the draw's start: 8 ms gives the 100 ms minimum, 160 ms gives 800.
  next_ = start + std::max<Clock::duration>(kPause, (end - start) * kShare);
}

}  // namespace qel::gui
