// The Macro tab: the open macro's name, its Save button and the editor.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>

#include "shell/layout_report.h"
#include "shell/main_window.h"
#include "shell/panel_rules.h"
#include "shell/tabs.h"
#include "shell/theme.h"
#include "shell/widgets.h"

namespace qel::shell {

// Draws the header from a brief copy of the editor's name and dirty flag, so the lock is free
// again before the Save button can call save_macro. The text is not copied; the input widget edits
// it in place under a second lock.
void macro_tab(MainWindow& w) {
  AppState& s = *w.state;
  EditorState copy;
  {
    auto ed = s.editor.lock();
    copy.name = ed->name;
    copy.dirty = ed->dirty;
  }
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(26);
  std::string shown = copy.name.empty() ? std::string("Untitled.js") : copy.name;
  ImVec2 ns = text_size(shown, 15, true);
  float save_w = P(64);
  // At a scale of 1 a width of 400 leaves 400 - 64 - 8 = 328 for the name and the unsaved mark.
  float name_room = width - save_w - P(8);
  float x = row.x;
  {
    ImFont* f = fonts().get(15, true);
    // A name that is too long is cut off here instead of running under the Save button.
    ImVec4 clip(row.x, row.y, row.x + name_room, row.y + row_h);
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(x, row.y + (row_h - ns.y) / 2),
                                        col(0x1F2937), shown.c_str(), nullptr, 0, &clip);
    x += ns.x + P(8);
  }
  if (copy.dirty) {
    ImVec2 us = text_size("● unsaved", 12);
    // The mark is left out when it would not fit whole: after a name 300 wide it starts at 308,
    // with only 20 left of the 328.
    if (x + us.x < row.x + name_room)
      paint_text(ImVec2(x, row.y + (row_h - us.y) / 2), "● unsaved", 12, 0xD97706);
  }
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - save_w, row.y));
  if (styled_button("Save##macro", 0xFFFFFF, 0x1A6CE0, 64, 26)) save_macro(w);
  gui::layout_mark("macro save");
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h));
  ImGui::Dummy(ImVec2(0, P(4)));

  // These styles must be pushed before BeginChild, which reads them, and the pops after EndChild
  // must match their counts: two colours and three variables.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, colv(0xF4F6F9));
  ImGui::PushStyleColor(ImGuiCol_Border, colv(0xD9E5F2));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, P(8));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, P(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(P(6), P(6)));
  ImGui::BeginChild("##editorbox", ImVec2(0, 0), true, ImGuiWindowFlags_HorizontalScrollbar);
  {
    ImGui::PushFont(fonts().mono(12));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, colv(0xF4F6F9));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(4), P(4)));
    float rows_h = ImGui::GetTextLineHeight() * 28 + P(8);
    // The negative width stretches the editor to the right edge. Its height fills the box but
    // never drops below 28 lines, so a low window scrolls the box instead of squeezing the editor.
    ImVec2 size(-FLT_MIN, std::max(rows_h, ImGui::GetContentRegionAvail().y));
    auto ed = s.editor.lock();  // held while the widget edits the shared text
    // True in a frame where the text changed, so merely focusing the editor does not mark the
    // macro as unsaved.
    if (ImGui::InputTextMultiline("##editor", &ed->text, size, ImGuiInputTextFlags_AllowTabInput)) {
      ed->dirty = true;
    }
    gui::layout_mark("editor");
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

}  // namespace qel::shell
