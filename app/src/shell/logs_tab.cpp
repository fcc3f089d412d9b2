// The Logs tab: the run log's lines, newest at the bottom.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>

#include "host/settings.h"
#include "shell/layout_report.h"
#include "shell/main_window.h"
#include "shell/panel_rules.h"
#include "shell/tabs.h"
#include "shell/theme.h"
#include "shell/widgets.h"

namespace qel::shell {

namespace {

// Draws one log entry at the cursor and leaves the cursor just below it. The background has to lie
// under the text, yet its height is known only once the text has wrapped. So the text goes to draw
// channel 1 first, the background to channel 0 afterwards, and the merge puts channel 0
// underneath.
void log_row(const LogEntry& e, bool odd, float width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + P(4), p0.y + P(3)));
  ImGui::BeginGroup();
  float x = p0.x + P(4);
  float line_top = p0.y + P(3);
  std::string time = e.time.substr(0, 8);
  ImFont* mono11 = fonts().mono(11);
  ImVec2 ts = mono11->CalcTextSizeA(mono11->FontSize, FLT_MAX, 0, time.c_str());
  // The taller of the two fonts sets the first line's height, and both the time and the kind's
  // badge are centred in it.
  float line_h = std::max(ts.y, text_size("Ag", 12).y);
  dl->AddText(mono11, mono11->FontSize, ImVec2(x, line_top + (line_h - ts.y) / 2), col(0x6B7280),
              time.c_str());
  x += ts.x + P(6);
  // The empty colour name makes the badge follow the kind alone, while the message below may have
  // its own colour: an "error" entry coloured "green" gets a red badge and green text.
  Rgb kc = log_line_colour(e.kind, "");
  ImVec2 ks = text_size(e.kind, 10.5f, true);
  ImVec2 bmin(x, line_top + (line_h - ks.y - P(2)) / 2);
  ImVec2 bmax(x + ks.x + P(10), bmin.y + ks.y + P(2));
  dl->AddRectFilled(bmin, bmax, col(kc, 28), P(4));
  ImFont* kf = fonts().get(10.5f, true);
  dl->AddText(kf, kf->FontSize, ImVec2(x + P(5), bmin.y + P(1)), col(kc), e.kind.c_str());
  x = bmax.x + P(6);
  Rgb tc = log_line_colour(e.kind, e.color);
  ImGui::SetCursorScreenPos(ImVec2(x, line_top));
  ImGui::PushFont(fonts().mono(12));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(tc.r / 255.0f, tc.g / 255.0f, tc.b / 255.0f, 1));
  float wrap_right = p0.x + std::max(width - P(4), P(60));
  text_blank_wrapped(e.text, wrap_right - x);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
  // The time and badge are painted straight into the draw list and do not enlarge the group, so
  // line_h keeps the row tall enough for them when the message is empty.
  float h = std::max(ImGui::GetItemRectMax().y - p0.y, line_h + P(3)) + P(3);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, ImVec2(p0.x + width, p0.y + h), odd ? col(0xF4F6F9) : col(0xFFFFFF));
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + h));
  // An item has to be submitted after the cursor is moved, so that the row's full height counts
  // towards the scrollable content.
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + h));
}

}  // namespace

void logs_tab(MainWindow& w) {
  AppState& s = *w.state;
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(26);
  ImVec2 hs = text_size("Log", 15, true);
  paint_text(ImVec2(row.x, row.y + (row_h - hs.y) / 2), "Log", 15, 0x1F2937, true);
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - P(60), row.y));
  // Clearing comes before the snapshot is taken, so the list below already reflects it in this
  // frame.
  if (styled_button("Clear##logs", 0xFFFFFF, 0x1F2937, 60, 26)) s.run_log.lock()->clear();
  ImGui::PushFont(fonts().get(12));
  float cb_w = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
               ImGui::CalcTextSize("MCP only").x;
  ImGui::SetCursorScreenPos(
      ImVec2(row.x + width - P(60) - P(8) - cb_w, row.y + (row_h - ImGui::GetFrameHeight()) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(3), P(3)));
  ImGui::Checkbox("MCP only", &w.mcp_only);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h + P(2)));
  text_ellipsis((data_dir() / "log.txt").string(), 12, 0x6B7280, width);
  ImGui::Dummy(ImVec2(0, P(4)));
  ImGui::Separator();

  // The kinds and row indices all derive from this one local copy, so they keep matching each
  // other if the shared log changes during drawing.
  std::vector<LogEntry> snapshot = s.run_log.get();
  std::vector<std::string> kinds;
  kinds.reserve(snapshot.size());
  for (const auto& e : snapshot) kinds.push_back(e.kind);
  std::vector<size_t> rows = log_rows_shown(kinds, w.mcp_only);

  ImGui::BeginChild("##logview", ImVec2(0, 0), false);
  // Read before the rows are added, so it tells whether the view was at the bottom before new
  // lines arrived; the 1 allows for fractional scroll positions.
  bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(6), 0));
  float row_w = ImGui::GetContentRegionAvail().x;
  size_t n = 0;
  // Stripes count the rows drawn, not their log indices, so they still alternate when the filter
  // skips entries.
  for (size_t i : rows) log_row(snapshot[i], (n++ % 2) == 1, row_w);
  ImGui::PopStyleVar();
  if (w.tab_changed) {
    // ImGui clamps this to the largest possible scroll, so opening the tab shows the newest line
    // wherever the view stood before.
    ImGui::SetScrollY(1e9f);
    w.tab_changed = false;
  } else if (at_end) {
    ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

}  // namespace qel::shell
