// The chart view: while a visual-compatibility lease is alive the window shows only the chart and
// reports through the lease whether it fits and at which scale it was drawn.
#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "shell/layout_report.h"
#include "shell/theme.h"
#include "selftest/gui_hooks.h"
#include "visual_check/chart_geometry.h"
#include "visual_check/visual_chart.h"

namespace qel {
namespace {

ImU32 col_of(uint32_t rgb) {
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
}

// ImGui draws in pixels; the chart's measures are points, so every length is multiplied by ppp.
bool draw_visual_chart(AppState& s) {
  auto lease = s.visual_lease.lock();
  if (!lease->alive(std::chrono::steady_clock::now())) return false;
  const float ppp = shell::fonts().pixels_per_point;
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImVec2 rmin = vp->Pos, rmax(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(rmin, rmax, IM_COL32(255, 255, 255, 255));
  const float w = vp->Size.x / ppp, h = vp->Size.y / ppp;
  const float sc = chart_scale(w, h);
  lease->problem_text = chart_too_small(sc) ? kChartTooSmallText : "";
  ImVec2 c((rmin.x + rmax.x) / 2, (rmin.y + rmax.y) / 2);
  ImVec2 origin(c.x - 240 * sc * ppp, c.y - 160 * sc * ppp);
  for (const auto& q : chart_squares(lease->nonce)) {
    ImVec2 a(origin.x + q.x * sc * ppp, origin.y + q.y * sc * ppp);
    dl->AddRectFilled(a, ImVec2(a.x + q.side * sc * ppp, a.y + q.side * sc * ppp), col_of(q.rgb));
  }
  const char* title = "Checking visual compatibility";
  ImFont* font = shell::fonts().get(14);
  ImVec2 ts = font->CalcTextSizeA(14 * ppp, 1e9f, 0, title);
  dl->AddText(font, 14 * ppp, ImVec2(c.x - ts.x / 2, rmin.y + 10 * ppp), IM_COL32(0, 0, 0, 255),
              title);
  // The button is as wide as its label needs (at least 90 points), centred under the chart.
  const float button_w =
      std::max(90 * ppp, ImGui::CalcTextSize("Cancel check##chart", nullptr, true).x +
                             ImGui::GetStyle().FramePadding.x * 2);
  ImGui::SetCursorScreenPos(ImVec2(c.x - button_w / 2, rmax.y - 30 * ppp));
  if (ImGui::Button("Cancel check##chart", ImVec2(button_w, 24 * ppp))) lease->until.reset();
  gui::layout_mark("cancel check");
  lease->scale = sc * ppp;
  ++lease->chart_frames;
  return true;
}

void hook_up_link(AppState&) {
  static std::once_flag once;
  std::call_once(once, install_visual_chart_handling);
}

[[maybe_unused]] const bool kInstalled = [] {
  auto& h = window_gui_hooks();
  h.chart_view = draw_visual_chart;
  h.on_frame = hook_up_link;
  return true;
}();

}  // namespace
}  // namespace qel
