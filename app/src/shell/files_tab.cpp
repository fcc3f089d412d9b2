// The Files tab: the macro list as a tree or flat, the filter, the kind switch, and the rows'
// clicks and context menu.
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

namespace {

// The position is the middle of the icon's left edge, so a caller needs just the row's centre line
// to align it.
void paint_icon(ImDrawList* dl, ImVec2 left_centre, bool desktop, ImU32 c) {
  float s = P(13);
  float x = left_centre.x, y = left_centre.y - s / 2;
  if (desktop) {
    // A page with a folded corner.
    float w = s * 0.78f, fold = s * 0.3f;
    // The outline cuts the top right corner off at an angle. The two lines after it draw the flap
    // inside that cut.
    ImVec2 pts[] = {{x, y}, {x + w - fold, y}, {x + w, y + fold}, {x + w, y + s}, {x, y + s}};
    dl->AddPolyline(pts, 5, c, ImDrawFlags_Closed, P(1.3f));
    dl->AddLine(ImVec2(x + w - fold, y), ImVec2(x + w - fold, y + fold), c, P(1));
    dl->AddLine(ImVec2(x + w - fold, y + fold), ImVec2(x + w, y + fold), c, P(1));
    // Three text lines at 50, 65 and 80 % of the page's height.
    for (int i = 0; i < 3; ++i) {
      float ly = y + s * (0.5f + 0.15f * i);
      dl->AddLine(ImVec2(x + s * 0.15f, ly), ImVec2(x + w - s * 0.15f, ly), c, P(1));
    }
  } else {
    // A globe: outline, one meridian ellipse, the equator.
    float r = s / 2;
    ImVec2 ctr(x + r, left_centre.y);
    dl->AddCircle(ctr, r, c, 20, P(1.3f));
    dl->PathClear();
    // 21 points from 0 to a full turn. The last one falls on the first, so the ellipse looks
    // closed although the path is stroked as an open one.
    for (int i = 0; i <= 20; ++i) {
      float a = float(i) / 20 * 2 * float(M_PI);
      dl->PathLineTo(ImVec2(ctr.x + std::cos(a) * r * 0.45f, ctr.y + std::sin(a) * r));
    }
    dl->PathStroke(c, 0, P(1));
    dl->AddLine(ImVec2(ctr.x - r, ctr.y), ImVec2(ctr.x + r, ctr.y), c, P(1));
  }
}

// Choices that act on a macro are only noted in the slot, and files_tab carries them out once the
// list is drawn. Copying the path is done on the spot.
void macro_context_menu(const MacroEntry& e, std::optional<MacroListAction>& slot) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(P(200), 0), ImVec2(FLT_MAX, FLT_MAX));
  // Opens on a right click on the last item, so the row's button must still be that item when this
  // is called. The fixed id is unique because macro_row has pushed the macro's name.
  if (!ImGui::BeginPopupContextItem("##rowmenu")) return;
  ImGui::PushFont(fonts().get(14));
  if (ImGui::MenuItem(e.desktop ? "▶  Play here" : "▶  Play in the browser")) {
    slot = MacroListAction{MacroAction::kPlay, e.name};
  }
  gui::layout_mark("menu play");
  if (ImGui::MenuItem("Open in the Macro tab"))
    slot = MacroListAction{MacroAction::kOpenInMacroTab, e.name};
  ImGui::Separator();
  if (ImGui::MenuItem("Show in folder")) slot = MacroListAction{MacroAction::kShowInFolder, e.name};
  if (ImGui::MenuItem("Copy path")) {
    // Without a resolved path the clipboard keeps what it had.
    if (auto p = resolve_macro_path(e.name)) ImGui::SetClipboardText(p->c_str());
  }
  ImGui::PopFont();
  ImGui::EndPopup();
}

// One invisible button provides the row's size, hover and click. Background, icon and texts are
// painted over it through the draw list and add no items of their own, which the context menu
// relies on.
void macro_row(bool selected, const MacroEntry& e, bool flat,
               std::optional<MacroListAction>& slot) {
  // The full name is the id, because macros in different folders can share the same leaf.
  ImGui::PushID(e.name.c_str());
  // The lower bound keeps the button's width above zero, which ImGui requires, when the panel is
  // squeezed.
  float width = std::max(P(40), ImGui::GetContentRegionAvail().x);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImVec2 p1(p0.x + width, p0.y + P(30));
  bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, P(30)));
  gui::layout_mark(("row " + e.name).c_str());
  bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected) {
    dl->AddRectFilled(p0, p1, col(0xE7F0FD), P(7));
  } else if (hovered) {
    dl->AddRectFilled(p0, p1, col(0xEEF2F7), P(7));
  }
  // The desktop colour comes before the selection colour, so a selected desktop macro stays green
  // and shows its selection by the background alone.
  uint32_t icon_c = e.desktop ? 0x16A34A : selected ? 0x1A6CE0 : 0x6B7280;
  uint32_t name_c = e.desktop ? 0x16A34A : selected ? 0x1A6CE0 : 0x1F2937;
  float cy = (p0.y + p1.y) / 2;
  paint_icon(dl, ImVec2(p0.x + P(10), cy), e.desktop, col(icon_c));
  std::string leaf = macro_leaf(e.name);
  ImVec2 ls = text_size(leaf, 14);
  {
    // A name longer than the row ends in an ellipsis at the row's right margin (the hover text
    // shows it whole).
    ImGui::PushFont(fonts().get(14));
    ImGui::PushStyleColor(ImGuiCol_Text, colv(name_c));
    ImVec2 at(p0.x + P(32), cy - ls.y / 2);
    // Keeps the right end beyond the start of the text, even in a row too narrow for it.
    float right = std::max(at.x + P(10), p1.x - P(6));
    ImGui::RenderTextEllipsis(dl, at, ImVec2(right, p1.y), right, right, leaf.c_str(),
                              leaf.c_str() + leaf.size(), &ls);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  std::string folder = macro_folder_part(e.name);
  if (flat && !folder.empty()) {
    // Placed after the full measured width of the name. A name that had to be shortened pushes
    // this past the margin, so the check below leaves the folder out instead of painting it over
    // the name.
    float x = p0.x + P(32) + ls.x + P(10);
    if (p1.x - P(40) > x) {
      ImVec2 fs = text_size(folder, 12);
      ImFont* f = fonts().get(12);
      // A long folder is clipped at the row's margin, without an ellipsis.
      ImVec4 clip(x, p0.y, p1.x - P(6), p1.y);
      dl->AddText(f, f->FontSize, ImVec2(x, cy - fs.y / 2), col(0x6B7280), folder.c_str(), nullptr,
                  0, &clip);
    }
  }
  if (hovered) {
    std::string tip =
        e.name + "\n" +
        (e.desktop ? "desktop-app macro (.d.js): runs in this app"
                   : "browser macro: the browser extension plays it from the shared macro folder");
    hover_text(tip.c_str());
  }
  if (clicked) slot = MacroListAction{MacroAction::kClicked, e.name};
  macro_context_menu(e, slot);
  ImGui::PopID();
}

// Draws one level of the tree: first the macros that lie directly in it, then each folder, which
// calls this again with its own entries and prefix. The entries are indexes into the full list, so
// no macro is copied on the way down.
void macro_tree_level(const std::vector<MacroEntry>& all, const std::vector<size_t>& entries,
                      const std::string& prefix, const std::string& selected,
                      std::optional<MacroListAction>& slot) {
  TreeLevel level = macro_tree_level_plan(all, entries, prefix);
  for (size_t idx : level.rows) macro_row(all[idx].name == selected, all[idx], false, slot);
  for (const auto& f : level.folders) {
    ImGui::PushFont(fonts().get(13));
    ImGui::PushStyleColor(ImGuiCol_Text, colv(0x1F2937));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, colv(0xEEF2F7));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, colv(0xE7F0FD));
    // A section header is as tall as a macro row, so the list keeps one rhythm; the bare text
    // line of a tree node would sit its rows 14 px apart against the rows' 31.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x,
                               std::max(0.0f, (P(30) - ImGui::GetFontSize()) / 2)));
    // The whole prefix is the id and the short name is only the label, so equally named folders in
    // different places open and close separately.
    bool open =
        ImGui::TreeNodeEx(f.prefix.c_str(),
                          ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_SpanAvailWidth |
                              ImGuiTreeNodeFlags_FramePadding,
                          "%s", f.name.c_str());
    gui::layout_mark(("folder " + f.prefix).c_str());
    // Style, colours and font are removed before the children are drawn, so they affect this
    // header only and don't pile up with the depth.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    // TreePop belongs only to a node that reported itself open. Calling it for a closed one would
    // unbalance ImGui's id stack.
    if (open) {
      macro_tree_level(all, f.entries, f.prefix, selected, slot);
      ImGui::TreePop();
    }
  }
}

// The result goes to the reference on every call, true only in the frame of the click. Changing
// the selection is left to the caller.
void kind_switch_button(const char* label, bool selected, uint32_t text_colour, const char* tip,
                        bool& clicked) {
  ImGui::PushFont(fonts().get(12, true));
  // The unselected button is transparent, so the tinted box behind both buttons shows through.
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? colv(0xFFFFFF) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, selected ? colv(0xFFFFFF) : colv(0xFFFFFF, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colv(0xFFFFFF));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(text_colour));
  ImGui::PushStyleColor(ImGuiCol_Border, colv(0xD9E5F2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, selected ? P(1) : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(8), P(3)));
  clicked = ImGui::Button(label, ImVec2(0, P(20)));
  if (ImGui::IsItemHovered()) hover_text(tip);
  // The counts must match the three style variables and five colours pushed above.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
}

}  // namespace

// Draws the tab once per frame from top to bottom: filter field, header row, then the list or a
// text saying why it is empty. The rows fill at most one pending action, which is handed to
// carry_out at the end.
void files_tab(MainWindow& w, Instant now) {
  AppState& s = *w.state;
  std::string filter = normalise_filter(w.macro_filter);
  // Worked out before the field and the switch are drawn, so typing or switching changes the list
  // from the next frame on.
  std::vector<MacroEntry> visible = filter_macro_list(w.macro_entries, w.show_all_macros, filter);
  size_t desktop_count = 0;
  // Counted over all entries, so the numbers on the buttons don't move with the filter.
  for (const auto& e : w.macro_entries) desktop_count += e.desktop ? 1 : 0;
  size_t total = w.macro_entries.size();

  // The tiny negative width stretches the field to the right edge of the panel.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::PushFont(fonts().get(14));
  ImGui::InputTextWithHint("##filter", "Filter macros…", &w.macro_filter);
  ImGui::PopFont();

  // Header row: the folder path on the left, the kind switch at the right edge.
  float width = ImGui::GetContentRegionAvail().x;
  std::string only = "Only .d.js (" + std::to_string(desktop_count) + ")##kind0";
  std::string all = "Show all (" + std::to_string(total) + ")##kind1";
  ImGui::PushFont(fonts().get(12, true));
  // Must add up to what the buttons take: both label widths without their hidden "##" part,
  // padding of 8 on both sides of both labels (16 * 2), the gap of 2 and the box's inner margin of
  // 2 + 2. The font has to be the one kind_switch_button uses.
  float sw = ImGui::CalcTextSize(only.c_str(), nullptr, true).x +
             ImGui::CalcTextSize(all.c_str(), nullptr, true).x + P(16) * 2 + P(2) + P(4);
  ImGui::PopFont();
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(24);
  // The switch is drawn first at the right, then the cursor goes back to the left for the path,
  // which gets the remaining width.
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - sw, row.y));
  boxed(
      filled(inner(2, 2, 2, 2), 0xD6E2F1, 8),
      [&](float) {
        bool c0 = false, c1 = false;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(2), P(2)));
        kind_switch_button(
            only.c_str(), !w.show_all_macros, 0x16A34A,
            "Only the macros written for this app: <name>.d.js (d = desktop app), shown in green — "
            "they run here",
            c0);
        ImGui::SameLine();
        kind_switch_button(all.c_str(), w.show_all_macros, w.show_all_macros ? 0x1F2937 : 0x6B7280,
                           "Every .js file in the folder. The others are browser macros (globe): "
                           "Play sends them to "
                           "the browser extension, which plays them from the same macro folder",
                           c1);
        ImGui::PopStyleVar();
        // Applied after both buttons are drawn, so the pair shows one consistent selection within
        // the frame.
        if (c0) w.show_all_macros = false;
        if (c1) w.show_all_macros = true;
      },
      sw);
  // A fixed sample gives the line height, whatever the path contains.
  float path_h = text_size("Ag", 12).y;
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (row_h - path_h) / 2));
  text_ellipsis(macros_dir().string(), 12, 0x6B7280, width - sw - P(8));
  // The box and the path each leave the cursor at their own place, so it is set to the bottom of
  // the row explicitly.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h));
  ImGui::Dummy(ImVec2(0, P(4)));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, P(2)));

  // The name is copied, so the editor lock is released at the end of this statement and not held
  // while the list is drawn or an action is carried out.
  std::string selected = s.editor.lock()->name;
  std::optional<MacroListAction> slot;
  ImGui::BeginChild("##macrolist", ImVec2(0, 0), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(8), P(1)));
  // Filter hits are listed flat with their folder beside the name, because a tree would hide hits
  // in closed folders.
  if (!visible.empty() && !filter.empty()) {
    for (const auto& e : visible) macro_row(e.name == selected, e, true, slot);
  } else if (!visible.empty()) {
    std::vector<size_t> idx(visible.size());
    // The top level starts with every visible macro; the level plan sorts them into rows and
    // folders.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    macro_tree_level(visible, idx, "", selected, slot);
  } else {
    ImGui::Dummy(ImVec2(0, P(24)));
    std::string heading, explanation;
    // An empty folder is tested first, since otherwise a typed filter would be blamed for it. The
    // last branch is left for macros that exist but are hidden by the kind switch.
    if (total == 0) {
      heading = "No macros in this folder yet";
      explanation =
          "Write macros in the browser extension (hard-drive storage in the Nalvor home folder, "
          "shared with this "
          "app) or drop .js files into the folder above — the list refreshes by itself.";
    } else if (!filter.empty()) {
      heading = "No macro matches the filter";
    } else {
      heading = "None of the " + std::to_string(total) + " macros is written for this app";
      explanation =
          "Name a macro <name>.d.js (d = desktop app) to run it here; “All .js” lists the browser "
          "macros too — Play "
          "sends those to the browser extension.";
    }
    float avail = ImGui::GetContentRegionAvail().x;
    // Each line centred on its own, broken at blanks.
    auto centred = [&](const std::string& t, float pt) {
      ImFont* f = fonts().get(pt);
      // Measures with the font that also draws the text, so the line breaks and the centring agree
      // with what appears.
      auto measure = [&](std::string_view s) {
        return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
      };
      float x0 = ImGui::GetCursorPosX();
      ImGui::PushFont(f);
      ImGui::PushStyleColor(ImGuiCol_Text, colv(0x6B7280));
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      for (const std::string& line : wrap_at_blanks(t, avail, measure)) {
        // A single word wider than the panel starts at the left edge and not at a negative offset.
        ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - measure(line)) / 2));
        ImGui::TextUnformatted(line.c_str());
      }
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
      ImGui::PopFont();
    };
    centred(heading, 14);
    if (!explanation.empty()) centred(explanation, 12);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  // Runs after the child window is closed, so an action can't disturb the loops over the rows or
  // ImGui's open window and style stacks.
  if (slot) carry_out(w, *slot, now);
}

}  // namespace qel::shell
