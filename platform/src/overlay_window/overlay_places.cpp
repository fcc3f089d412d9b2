// The registry of the places excluded overlays occupy, and the captures open around their reads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "overlay_places.h"
#include "platform/overlay_window.h"

namespace qel::platform {
namespace {

// The root can still show a window after the server has taken it away: with automatic
// redirection the server paints the root from the windows' pixmaps only when it next waits for
// clients, and a compositing manager paints it when it gets round to it (later still on a busy
// machine). A place left stays repaired this long after. A server kept busy by a stream of
// requests (captures in a loop, on a loaded machine) was seen to show a left place for longer
// than 100 ms; repairing a place beneath which nothing remains costs only its read.
constexpr auto kServerHold = std::chrono::milliseconds(500);
constexpr auto kCompositorHold = std::chrono::milliseconds(2000);

}  // namespace

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void enter_place(Window w, const OverlayBox& box, std::shared_ptr<const RootPicture> root) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const Place& p : r.places) {
    if (p.window == w && p.left_at == 0 && p.box == box) return;
  }
  r.places.push_back(Place{w, box, std::move(root), 0, {}});
}

bool shows_at(Window w, const OverlayBox& box) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return std::any_of(r.places.begin(), r.places.end(), [&](const Place& p) {
    return p.window == w && p.left_at == 0 && p.box == box;
  });
}

void leave_places(Window w, const OverlayBox* keep, bool compositing) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto now = Clock::now();
  bool any = false;
  for (Place& p : r.places) {
    if (p.window != w || p.left_at != 0 || (keep && p.box == *keep)) continue;
    if (!any) ++r.epoch;
    any = true;
    p.left_at = r.epoch;
    p.hold_until = now + (compositing ? kCompositorHold : kServerHold);
  }
  r.purge(now);
}

uint64_t open_overlay_capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = ++r.last_capture;
  r.open[id] = OpenCapture{r.epoch, Clock::now()};
  return id;
}

void close_overlay_capture(uint64_t since) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.open.erase(since);
  r.purge(Clock::now());
}

std::vector<OverlayBox> places_to_repair(
    const OverlayBox& area, uint64_t since, std::set<Window>* skip,
    std::vector<std::shared_ptr<const RootPicture>>* pictures) {
  std::vector<OverlayBox> holes;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto found = r.open.find(since);
  // A capture that is not open (never, for the callers) repairs every place still known.
  const uint64_t epoch = found != r.open.end() ? found->second.epoch : 0;
  const Clock::time_point opened =
      found != r.open.end() ? found->second.opened : Clock::time_point{};
  for (const Place& p : r.places) {
    if (p.left_at != 0 && p.left_at <= epoch && opened >= p.hold_until) continue;
    OverlayBox hole = intersect(p.box, area);
    if (has_area(hole)) holes.push_back(hole);
  }
  // Every place's picture of the root counts, the latest first: what the root showed beneath one
  // overlay is known also where another overlay covers it now.
  if (pictures && !holes.empty()) {
    for (auto p = r.places.rbegin(); p != r.places.rend(); ++p)
      if (p->root && has_area(intersect(p->root->box, area))) pictures->push_back(p->root);
  }
  if (skip) *skip = r.excluded;
  return holes;
}

std::set<Window> excluded_windows() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.excluded;
}

bool is_excluded_overlay(unsigned long window) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.excluded.count(Window(window)) != 0;
}

bool excluded_overlays_meet(int32_t root_x, int32_t root_y, int32_t width, int32_t height,
                            uint64_t since) {
  return !places_to_repair({root_x, root_y, width, height}, since, nullptr).empty();
}

}  // namespace qel::platform
