// Overlay windows for tests that show nothing: a 1920x1080 root that is also the work area,
// compositing, text 8 px a character, and no input. A test's own fake derives from it and keeps
// what its test checks (the windows made, the boxes placed).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/overlay_window.h"

namespace qel::border {

struct FakeOverlayWindows : platform::OverlayWindows {
  void set_color(platform::OverlayId, uint32_t) override {}
  void set_alpha(platform::OverlayId, uint8_t) override {}
  bool compositing() override { return true; }
  void set_drawing(platform::OverlayId, std::vector<platform::OverlayDrawOp>) override {}
  void set_polygon(platform::OverlayId, std::vector<std::pair<int32_t, int32_t>>) override {}
  int32_t text_width(std::string_view text, int32_t) override { return int32_t(text.size()) * 8; }
  void pump(const std::function<void(const platform::OverlayInputEvent&)>&) override {}
  void grab_input(platform::OverlayId) override {}
  void release_input() override {}
  bool escape_down() override { return false; }
  platform::OverlayBox work_area() override { return root_box(); }
  platform::OverlayBox root_box() override { return {0, 0, 1920, 1080}; }
};

}  // namespace qel::border
