// The region picker: the region dimmed, the dragged rectangle cut out of the dimming with a cyan
// outline, a cross-hair cursor and the pointer and keyboard grabbed until the pick ends.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "overlays/worker_state.h"

namespace qel::border {

namespace {
enum class Drag { kIdle, kDragging };
}

PickReply BorderWorker::pick_region(const SelectRegion& command) {
  const bool exclude = !command.captures_visible;
  OverlayRect region;
  // Without a display the whole virtual desktop is the region, with its sizes held to at least 1.
  if (command.display) {
    region = *command.display;
  } else {
    region = {mapping_.virtual_left(), mapping_.virtual_top(), std::max(mapping_.root_width, 1),
              std::max(mapping_.root_height, 1)};
  }

  auto shade = create_strip_frame(command.color, exclude);
  if (!shade) return error(shade.error());
  auto outline = create_strip_frame(0x22d3ee, exclude);
  // These windows do not come from the pools and are known only to this function, so each early
  // return destroys what was made before it. The early returns also come before grab_input, so
  // none has to release the grab.
  if (!outline) {
    destroy_strip_frame(*shade);
    return error(outline.error());
  }
  auto catcher = ow_.create(platform::OverlayKind::kInput);
  if (!catcher) {
    destroy_strip_frame(*shade);
    destroy_strip_frame(*outline);
    return error("select_failed: " + catcher.error());
  }
  if (exclude) {
    if (auto ex = ow_.set_capture_excluded(*catcher, true); !ex) {
      ow_.destroy(*catcher);
      destroy_strip_frame(*shade);
      destroy_strip_frame(*outline);
      return error(kFrameExclusionFailed);
    }
  }
  place_virtual(*catcher, region);
  set_frame_alpha(*shade, 120);
  // An empty hole in the top left corner makes the bottom strip cover the whole region, so it
  // starts out fully dimmed.
  place_shade_frame(*shade, {region.x, region.y, 0, 0}, region);
  set_frame_alpha(*outline, 230);
  ow_.grab_input(*catcher);
  // The hint is optional: if the banner cannot be created or no display is given for it, the pick
  // goes on without it.
  if (!command.hint.empty()) {
    bool have_banner = banner_.has_value();
    if (!have_banner) have_banner = create_banner_window().ok();
    if (have_banner && command.hint_display) {
      (void)layout_banner(command.hint, command.captures_visible, *command.hint_display);
    }
  }

  std::optional<RegionPick> result;
  Drag drag = Drag::kIdle;
  int32_t start_x = 0, start_y = 0, cur_x = 0, cur_y = 0;
  // Events arrive in root coordinates, while the region, the strips and the returned rectangle use
  // virtual desktop pixels.
  auto to_virtual = [&](int32_t rx, int32_t ry) {
    return std::pair<int32_t, int32_t>{int32_t(mapping_.to_virtual_x(rx)),
                                       int32_t(mapping_.to_virtual_y(ry))};
  };
  auto on_input = [&](const platform::OverlayInputEvent& e) {
    if (result) return;  // a result already set stays
    auto [x, y] = to_virtual(e.root_x, e.root_y);
    switch (e.kind) {
      case platform::OverlayInputEvent::kKeyPress:
        if (e.escape) result = RegionPick{true, "escape", {}};
        break;
      case platform::OverlayInputEvent::kButtonPress:
        // The right button cancels and reports the same reason as the Escape key.
        if (e.button == 3) {
          result = RegionPick{true, "escape", {}};
        } else if (e.button == 1) {
          drag = Drag::kDragging;
          start_x = cur_x = x;
          start_y = cur_y = y;
        }
        break;
      case platform::OverlayInputEvent::kMotion:
        if (drag == Drag::kDragging) {
          cur_x = x;
          cur_y = y;
        }
        break;
      case platform::OverlayInputEvent::kButtonRelease:
        // A release counts only after a left press seen by this pick, so a button held down since
        // before it started cannot finish it.
        if (e.button == 1 && drag == Drag::kDragging) {
          cur_x = x;
          cur_y = y;
          // The smaller coordinate and the absolute distance make the drag direction irrelevant:
          // from (50, 40) to (10, 20) gives x 10, y 20, 40 by 20.
          const OverlayRect r{std::min(x, start_x), std::min(y, start_y), std::abs(x - start_x),
                              std::abs(y - start_y)};
          // A click or tiny drag cancels as "empty": 2 by 30 is refused, 3 by 30 is accepted.
          if (r.width < 3 || r.height < 3) {
            result = RegionPick{true, "empty", {}};
          } else {
            result = RegionPick{false, "", r};
          }
        }
        break;
    }
  };

  const auto deadline = Clock::now() + std::chrono::milliseconds(command.timeout_ms);
  // Taken before the loop so that an Escape key already held down does not cancel; the loop reacts
  // to the change from up to down.
  bool esc_before = ow_.escape_down();
  std::optional<OverlayRect> drawn;
  RegionPick outcome;
  for (;;) {
    ow_.pump(on_input);
    // Looked at before the deadline, so a selection finished in the last pump wins over the
    // timeout.
    if (result) {
      outcome = *result;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = RegionPick{true, "timeout", {}};
      break;
    }
    const bool esc = ow_.escape_down();
    if (esc && !esc_before) {
      outcome = RegionPick{true, "escape", {}};
      break;
    }
    if (drag == Drag::kDragging) {
      const OverlayRect sel{std::min(start_x, cur_x), std::min(start_y, cur_y),
                            std::abs(cur_x - start_x), std::abs(cur_y - start_y)};
      // The strips are moved only when the selection has changed, not on each 8 ms pass.
      if (!drawn || !(*drawn == sel)) {
        place_shade_frame(*shade, sel, region);
        // A selection without area has no outline to draw, so one left from an earlier, larger
        // selection is hidden.
        if (sel.width > 0 && sel.height > 0) {
          outline->rect = sel;
          outline->thickness = 2;
          place_outline_frame(*outline);
        } else {
          hide_frame(*outline);
        }
        drawn = sel;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    esc_before = esc;
  }

  // The ways out of the loop all lead here, so the grab ends whatever the outcome. The banner is
  // hidden even if it was not this pick that showed it.
  ow_.release_input();
  ow_.destroy(*catcher);
  destroy_strip_frame(*shade);
  destroy_strip_frame(*outline);
  hide_banner();
  ow_.pump(nullptr);
  // Without exclusion, a capture taken right after the reply could still hold the overlays, so the
  // reply waits a little after their removal.
  if (command.captures_visible) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  return outcome;
}

}  // namespace qel::border
