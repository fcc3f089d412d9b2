// The main window's per-frame update and its panels: header, MCP bar, tab bar, status line with
// the run bar, and the central card with the Files, Macro, Logs and Settings tabs.
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>

#include "host/host.h"
#include "host/settings.h"
#include "main/desktop_open.h"
#include "main/layout_report.h"
#include "main/logo.h"
#include "main/main_window.h"
#include "main/panel_rules.h"
#include "main/settings_tab.h"
#include "main/theme.h"
#include "qel/version.h"
#include "selftest/gui_hooks.h"

namespace qel::shell {
namespace {

using Clock = std::chrono::steady_clock;
// Shared base that help_url extends with a key and the running version; the help row and the link
// in the Settings tab both build on it.
constexpr const char* kHelpBase = "https://qelvane.com/help";

float P(float points) { return points * fonts().pixels_per_point; }

// A box: inner margin (left, right, top, bottom), fill, 1-point stroke, corner radius, outer margin.
struct BoxSpec {
  float il = 0, ir = 0, it = 0, ib = 0;
  // With neither fill nor stroke set, boxed only applies the margins and leaves the draw list's
  // channels alone, so such a box may hold content that splits them itself.
  std::optional<uint32_t> fill;
  std::optional<uint32_t> stroke;
  float rounding = 0;
  // The right margin is spelled orr because "or" is an alternative token for || in C++ and cannot
  // be a name.
  float ol = 0, orr = 0, ot = 0, ob = 0;
};
// These three builders take a spec by value and return the changed copy, so they chain from the
// inside out, as in outer(filled(inner(...), ...), ...). All numbers are points; boxed does the
// conversion.
BoxSpec inner(float l, float r, float t, float b) {
  BoxSpec s;
  s.il = l, s.ir = r, s.it = t, s.ib = b;
  return s;
}
BoxSpec filled(BoxSpec s, uint32_t fill, float rounding, std::optional<uint32_t> stroke = std::nullopt) {
  // The stroke is assigned even when the caller omits it, so calling this on a spec that already
  // has a stroke clears it.
  s.fill = fill, s.rounding = rounding, s.stroke = stroke;
  return s;
}
BoxSpec outer(BoxSpec s, float l, float r, float t, float b) {
  s.ol = l, s.orr = r, s.ot = t, s.ob = b;
  return s;
}

// Lays `content(inner_width)` out inside a box; the box is painted behind it once its height is
// known. Boxes do not nest inside one window's draw list when both paint.
template <class F>
ImRect boxed(const BoxSpec& b, F&& content, float full_width = -1) {
  // The margins come off the width in two steps. At one pixel per point, a full width of 400 with
  // outer margins of 12 and inner margins of 12 gives a box 376 wide starting 12 to the right, and
  // content is handed 352.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  float avail = full_width >= 0 ? full_width : ImGui::GetContentRegionAvail().x;
  ImVec2 bmin(p0.x + P(b.ol), p0.y + P(b.ot));
  float bw = std::max(1.0f, avail - P(b.ol) - P(b.orr));
  bool paints = b.fill || b.stroke;
  // The background has to lie under the content but its height is known only afterwards. Content
  // therefore goes to channel 1 and the background later to channel 0; the merge puts channel 0
  // first in drawing order.
  if (paints) {
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
  }
  ImGui::SetCursorScreenPos(ImVec2(bmin.x + P(b.il), bmin.y + P(b.it)));
  ImGui::BeginGroup();
  // The clamp keeps the width positive in a very narrow window, so content never has to lay itself
  // out in zero or negative space.
  content(std::max(1.0f, bw - P(b.il) - P(b.ir)));
  ImGui::EndGroup();
  // This is the bounding box of the group, which counts only submitted items. Text painted
  // straight into the draw list adds nothing, so content that paints that way must also submit a
  // Dummy of its size, as header_bar does.
  float inner_h = ImGui::GetItemRectSize().y;
  ImVec2 bmax(bmin.x + bw, bmin.y + P(b.it) + inner_h + P(b.ib));
  if (paints) {
    dl->ChannelsSetCurrent(0);
    if (b.fill) dl->AddRectFilled(bmin, bmax, col(*b.fill), P(b.rounding));
    if (b.stroke) dl->AddRect(bmin, bmax, col(*b.stroke), P(b.rounding), 0, P(1));
    dl->ChannelsMerge();
  }
  // Moving the cursor alone does not extend the window's content area, so an empty item is
  // submitted there. That item advances the cursor by the item spacing, hence the second move: the
  // next box starts exactly at the outer bottom margin.
  ImGui::SetCursorScreenPos(ImVec2(p0.x, bmax.y + P(b.ob)));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, bmax.y + P(b.ob)));
  // The returned rectangle leaves out the outer margins. The bottom panel's height is taken from
  // it, which works because that box has none.
  return ImRect(bmin, bmax);
}

// A text that acts as a link: colour, hover underline and hand cursor.
bool link(const char* id, std::string_view text, float points, uint32_t colour, bool strong = false) {
  ImFont* font = fonts().get(points, strong);
  ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // The invisible button supplies the click and hover behaviour, and the text is painted over it
  // at the same spot. ImGui asserts on a button with a zero side, so empty text still gets one
  // pixel each way.
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(font, font->FontSize, pos, col(colour), text.data(), text.data() + text.size());
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddLine(ImVec2(pos.x, pos.y + size.y - P(1)), ImVec2(pos.x + size.x, pos.y + size.y - P(1)), col(colour),
                P(1));
  }
  return clicked;
}

// Measures on a single line without wrapping, in pixels. It must be given the same size and weight
// as the later paint call, or centring and right alignment drift.
ImVec2 text_size(std::string_view t, float points, bool strong = false) {
  ImFont* f = fonts().get(points, strong);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size());
}

// Text painted at an absolute position (not laid out).
void paint_text(ImVec2 pos, std::string_view t, float points, uint32_t colour, bool strong = false) {
  // The layout cursor does not move, so the caller has to reserve the space itself if later items
  // are to stay clear of the text.
  ImFont* f = fonts().get(points, strong);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, pos, col(colour), t.data(), t.data() + t.size());
}

std::string help_url(const char* key) {
  // The key goes into the query unescaped, so it must consist of characters that are legal there;
  // the callers pass plain literals.
  return std::string(kHelpBase) + "?help=" + key + "&gui=desktop-app&version=" + kVersion;
}

// --- header, MCP bar, tab bar ---

void header_bar(MainWindow& w, float width) {
  float row_h = P(24);
  ImVec2 p = ImGui::GetCursorScreenPos();
  float x = p.x;
  if (w.logo && w.logo_size > 0) {
    float scale = std::min(24 / w.logo_size, 24 / w.logo_size);
    if (!std::isfinite(scale)) scale = 1;
    // A logo 48 units wide gets a scale of 0.5 and so a side of 24 points, the full height of the
    // row.
    float side = P(w.logo_size * scale);
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(*w.logo)), ImVec2(x, p.y),
                                         ImVec2(x + side, p.y + side));
    x += side + P(8);
  }
  ImVec2 ts = text_size(kAppName, 16, true);
  paint_text(ImVec2(x, p.y + (row_h - ts.y) / 2), kAppName, 16, 0x1F2937, true);
  std::string v = std::string("v") + kVersion;
  ImVec2 vs = text_size(v, 12);
  paint_text(ImVec2(p.x + width - vs.x, p.y + (row_h - vs.y) / 2), v, 12, 0x6B7280);
  // Everything above was painted at absolute positions; this item is what gives the enclosing box
  // its height and moves the cursor on.
  ImGui::Dummy(ImVec2(width, row_h));
}

void mcp_stop_button(MainWindow& w) {
  ImGui::PushFont(fonts().get(11, true));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(255, 255, 255, 40));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(255, 255, 255, 70));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(255, 255, 255, 100));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(255, 255, 255, 120));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(8), P(2)));
  // ImGui shows only the text before ## but hashes the whole string, so the suffix keeps this id
  // apart from other buttons without changing the caption.
  bool clicked = ImGui::Button("STOP##mcp", ImVec2(P(52), P(22)));
  gui::layout_mark("mcp stop");
  if (ImGui::IsItemHovered()) hover_text("Stop the run and disconnect from the MCP bridge");
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  // The click is acted on only after every pushed colour, variable and font has been popped, so
  // this early return cannot leave ImGui's stacks unbalanced.
  if (!clicked) return;
  // The run is stopped before the settings lock is taken, so stop_run is never entered from here
  // with that lock held.
  stop_run(*w.state);
  {
    auto s = w.state->settings.lock();
    s->mcpBridgeEnabled = false;
    (void)save_settings(*s);  // a failed write keeps the change in memory only
    // The window keeps its own copy of the flag. It is changed together with the shared setting,
    // whether or not the file could be written, so the two agree for the rest of the session.
    w.mcp_enabled = false;
  }
}

void mcp_bar(MainWindow& w, float width, const std::string& label, const std::string& peer_label,
             const std::string& calls) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float row_h = P(22);
  ImVec2 dot = text_size("●", 14);
  paint_text(ImVec2(p.x, p.y + (row_h - dot.y) / 2), "●", 14, 0x8AFF5E);
  std::string t = "MCP: " + label;
  ImVec2 ts = text_size(t, 14, true);
  {
    // A long label ends in an ellipsis before STOP.
    ImGui::PushFont(fonts().get(14, true));
    ImGui::PushStyleColor(ImGuiCol_Text, colv(0xFFFFFF));
    ImVec2 at(p.x + dot.x + P(6), p.y + (row_h - ts.y) / 2);
    // The label may run up to 8 points before the 52-point STOP button. At one pixel per point and
    // a width of 352 that is 292 from the left edge. In a very narrow bar it still gets 10 points,
    // so the clip range never turns negative.
    float right = std::max(at.x + P(10), p.x + width - P(52) - P(8));
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, ImVec2(right, at.y + ts.y), right, right, t.c_str(),
                              t.c_str() + t.size(), &ts);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // STOP is there for as long as the link is: besides stopping a run it turns the link off, which
  // a user may want before the bridge's agent starts anything.
  ImGui::SetCursorScreenPos(ImVec2(p.x + width - P(52), p.y));
  mcp_stop_button(w);
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + row_h + P(4)));
  // The second line names the connected peer until there are calls to show, then the calls replace
  // it. app_frame_update picks the bar's fill by the same emptiness test.
  std::string second = calls.empty() ? peer_label + " connected" : calls;
  ImGui::PushFont(fonts().get(14));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(0xE6E1FF));
  text_blank_wrapped(second, width);
  gui::layout_mark(calls.empty() ? "mcp peer" : "mcp calls");
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void tab_bar(MainWindow& w, float width) {
  static const char* const kTabs[] = {"Files", "Macro", "Logs", "Settings"};
  // Four buttons have three gaps of 2 points between them, hence the 6. At one pixel per point, a
  // width of 370 gives tabs of 91. The gap must stay equal to the item spacing pushed below.
  float tab_w = (width - P(6)) / 4;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(2), P(2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(8));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushFont(fonts().get(14, true));
  // The index is stored directly as the current tab, so the order of the captions must match the
  // tab constants that central_panel switches on.
  for (uint8_t i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine();
    bool current = w.current_tab == i;
    ImGui::PushStyleColor(ImGuiCol_Button, current ? colv(0xFFFFFF) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, current ? colv(0xFFFFFF) : colv(0xFFFFFF, 0.45f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colv(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Text, current ? colv(0x111827) : colv(0x6B7280));
    std::string id = std::string(kTabs[i]) + "##tab";
    if (ImGui::Button(id.c_str(), ImVec2(tab_w, P(28)))) {
      // Set only on a real switch, not on a click on the open tab. logs_tab and settings_tab
      // consume it to choose their first scroll position and then clear it.
      if (w.current_tab != i) w.tab_changed = true;
      w.current_tab = i;
    }
    gui::layout_mark((std::string("tab ") + kTabs[i]).c_str());
    ImGui::PopStyleColor(4);
  }
  ImGui::PopFont();
  ImGui::PopStyleVar(3);
}

// --- status line ---

void help_links(float right_edge, float y, float row_h) {
  struct L {
    const char* label;
    const char* key;
    bool strong;
  } links[] = {{"Help", "desktop-app-settings", true}, {"Qelvane", "home", false}, {"Forum", "forum", false},
               {"Github", "github", false}};
  float gap = P(5);
  float total = 0;
  float dot_w = text_size("·", 12).x;
  // The row is right-aligned, so its width is summed before anything is placed. Every link after
  // the first adds a dot with a gap on both sides. With labels of 20, 40, 30 and 35, a dot of 3
  // and gaps of 5, the total is 125 + 3 * 13 = 164. The loop below must advance by the same
  // amounts.
  for (size_t i = 0; i < 4; ++i) total += text_size(links[i].label, 12, links[i].strong).x + (i ? 2 * gap + dot_w : 0);
  float x = right_edge - total;
  for (size_t i = 0; i < 4; ++i) {
    if (i) {
      ImVec2 ds = text_size("·", 12);
      paint_text(ImVec2(x + gap, y + (row_h - ds.y) / 2), "·", 12, 0x6B7280);
      x += 2 * gap + dot_w;
    }
    ImVec2 s = text_size(links[i].label, 12, links[i].strong);
    ImGui::SetCursorScreenPos(ImVec2(x, y + (row_h - s.y) / 2));
    std::string id = std::string("##help") + links[i].key;
    ImGui::PushID(id.c_str());
    if (link(id.c_str(), links[i].label, 12, 0x1A6CE0, links[i].strong)) (void)open_url(help_url(links[i].key));
    ImGui::PopID();
    x += s.x;
  }
}

void run_bar(MainWindow& w, float width, bool busy) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  // busy was computed once for the whole frame, so a run started by this click changes the two
  // buttons only in the next frame.
  if (styled_button("▶  Play##run", 0x1A6CE0, 0xFFFFFF, 88, 32, !busy)) start_run(w);
  gui::layout_mark("run play");
  // Above the button: under the pointer it would cover Stop and the status line.
  if (!busy && ImGui::IsItemHovered()) hover_text_above("Run the macro in the editor");
  ImGui::SameLine();
  // Both variants share one label and therefore one ImGui id, so Stop remains the same widget when
  // a run begins or ends. Only the colours and the enabled state differ.
  bool stop_clicked = busy ? styled_button("■  Stop##run", 0xCF1322, 0xFFFFFF, 80, 32, true)
                           : styled_button("■  Stop##run", 0xF4F6F9, 0xA0A6B0, 80, 32, false);
  gui::layout_mark("run stop");
  if (stop_clicked) stop_run(*w.state);
  help_links(p.x + width, p.y, P(32));
  // help_links leaves the cursor wherever its last link ended. Going back to the left edge below
  // the buttons and submitting an empty item gives the row its full width and a defined end.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + P(32)));
  ImGui::Dummy(ImVec2(width, 0));
}

void status_pill(MainWindow& w, float width, bool busy, const std::optional<BrowserRun>& browser,
                 const std::string& mcp_label, bool connected) {
  AppState& s = *w.state;
  PillInputs in;
  if (browser) in.browser_run_macro = browser->macro_name;
  in.run_active = busy;
  // Each of these getters is called separately, so the inputs are gathered one after another and
  // not as a single atomic snapshot of the run. They are copied into the struct before any drawing
  // starts.
  in.macro_name = s.macro_name.get();
  in.elapsed_secs = run_elapsed_secs(s);
  in.status_text = s.status_text.get();
  if (auto lr = s.last_result.get()) in.last_result = std::make_pair(lr->failed, lr->error);
  // Overload resolution picks the function that takes PillInputs, not this one. That one chooses
  // the text and colours; this one only lays them out.
  Pill pill = status_pill(in);
  uint32_t fill = hex_of(pill.fill);
  BoxSpec b = filled(inner(10, 10, 7, 7), fill, 9, 0xD9E5F2);
  boxed(
      b,
      [&](float inner) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        float row_h = text_size("Ag", 12).y;
        std::string m = "MCP: " + mcp_label;
        ImVec2 ms = text_size(m, 12);
        // The row is filled from the right, and this edge moves left past each part with an
        // 8-point gap. With an inner width of 332, an MCP label of 90 and a log link of 28, it
        // goes from 332 to 234 and then to 198. The status text gets what lies between the dot and
        // that edge.
        float right = p.x + inner;
        paint_text(ImVec2(right - ms.x, p.y), m, 12, connected ? 0x5B4BC4 : 0x6B7280);
        right -= ms.x + P(8);
        if (w.current_tab != kLogsTab) {
          ImVec2 ls = text_size("log ›", 12);
          ImGui::SetCursorScreenPos(ImVec2(right - ls.x, p.y));
          if (link("##loglink", "log ›", 12, 0x1A6CE0)) {
            if (w.current_tab != kLogsTab) w.tab_changed = true;
            w.current_tab = kLogsTab;
          }
          if (ImGui::IsItemHovered()) hover_text_above("Show the log");
          right -= ls.x + P(8);
        }
        ImVec2 ds = text_size("●", 9);
        paint_text(ImVec2(p.x, p.y + (row_h - ds.y) / 2), "●", 9, hex_of(pill.dot));
        float tx = p.x + ds.x + P(6);
        ImGui::SetCursorScreenPos(ImVec2(tx, p.y));
        text_ellipsis(pill.text, 12, hex_of(pill.text_colour), std::max(P(10), right - tx));
        // The parts were placed at absolute positions, so the row is reserved once more as a
        // single item. It gives the box its full width and height, and it is the item that the
        // layout mark refers to.
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
        ImGui::Dummy(ImVec2(inner, row_h));
        gui::layout_mark("status line");
      },
      width);
}

// --- Files tab ---

void paint_icon(ImDrawList* dl, ImVec2 left_centre, bool desktop, ImU32 c) {
  // The icon is 13 points tall and centred on the given y, while x is its left edge and not its
  // centre.
  float s = P(13);
  float x = left_centre.x, y = left_centre.y - s / 2;
  if (desktop) {
    // A page with a folded corner.
    float w = s * 0.78f, fold = s * 0.3f;
    ImVec2 pts[] = {{x, y}, {x + w - fold, y}, {x + w, y + fold}, {x + w, y + s}, {x, y + s}};
    dl->AddPolyline(pts, 5, c, ImDrawFlags_Closed, P(1.3f));
    dl->AddLine(ImVec2(x + w - fold, y), ImVec2(x + w - fold, y + fold), c, P(1));
    dl->AddLine(ImVec2(x + w - fold, y + fold), ImVec2(x + w, y + fold), c, P(1));
    for (int i = 0; i < 3; ++i) {
      // The three text lines sit at 0.50, 0.65 and 0.80 of the page's height, below the fold,
      // which ends at 0.30.
      float ly = y + s * (0.5f + 0.15f * i);
      dl->AddLine(ImVec2(x + s * 0.15f, ly), ImVec2(x + w - s * 0.15f, ly), c, P(1));
    }
  } else {
    // A globe: outline, one meridian ellipse, the equator.
    float r = s / 2;
    ImVec2 ctr(x + r, left_centre.y);
    dl->AddCircle(ctr, r, c, 20, P(1.3f));
    dl->PathClear();
    // Twenty segments need 21 points. The last one falls on the first after a full turn, which
    // closes the ellipse, so the stroke needs no closing flag.
    for (int i = 0; i <= 20; ++i) {
      float a = float(i) / 20 * 2 * float(M_PI);
      dl->PathLineTo(ImVec2(ctr.x + std::cos(a) * r * 0.45f, ctr.y + std::sin(a) * r));
    }
    dl->PathStroke(c, 0, P(1));
    dl->AddLine(ImVec2(ctr.x - r, ctr.y), ImVec2(ctr.x + r, ctr.y), c, P(1));
  }
}

// Choices that act on a macro are only recorded in the slot, because the list is still being
// drawn. files_tab carries the choice out once the list is finished.
void macro_context_menu(const MacroEntry& e, std::optional<MacroListAction>& slot) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(P(200), 0), ImVec2(FLT_MAX, FLT_MAX));
  // The popup belongs to the item submitted just before, which is the row's invisible button, so
  // no other item may come between them. Its id is unique per row because the row's name is still
  // on the id stack. EndPopup may be called only when this returned true, hence the early return.
  if (!ImGui::BeginPopupContextItem("##rowmenu")) return;
  ImGui::PushFont(fonts().get(14));
  if (ImGui::MenuItem(e.desktop ? "▶  Play here" : "▶  Play in the browser")) {
    slot = MacroListAction{MacroAction::kPlay, e.name};
  }
  gui::layout_mark("menu play");
  if (ImGui::MenuItem("Open in the Macro tab")) slot = MacroListAction{MacroAction::kOpenInMacroTab, e.name};
  ImGui::Separator();
  if (ImGui::MenuItem("Show in folder")) slot = MacroListAction{MacroAction::kShowInFolder, e.name};
  if (ImGui::MenuItem("Copy path")) {
    // Copying is done at once since it changes nothing in the list. A name that does not resolve
    // to a path leaves the clipboard as it was.
    if (auto p = resolve_macro_path(e.name)) ImGui::SetClipboardText(p->c_str());
  }
  ImGui::PopFont();
  ImGui::EndPopup();
}

void macro_row(bool selected, const MacroEntry& e, bool flat, std::optional<MacroListAction>& slot) {
  // The name is the row's identity for ImGui, so names must be unique among the rows shown; two
  // equal names would share clicks and the context menu.
  ImGui::PushID(e.name.c_str());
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
  // Green for desktop macros takes precedence over the selection colour, so a selected desktop
  // macro is recognised by its background alone.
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
    float right = std::max(at.x + P(10), p1.x - P(6));
    ImGui::RenderTextEllipsis(dl, at, ImVec2(right, p1.y), right, right, leaf.c_str(),
                              leaf.c_str() + leaf.size(), &ls);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  std::string folder = macro_folder_part(e.name);
  // The folder is shown only in the flat, filtered list; in the tree the headers above the row
  // already say it.
  if (flat && !folder.empty()) {
    float x = p0.x + P(32) + ls.x + P(10);
    // The folder needs at least 40 points left in the row. At one pixel per point, in a row 300
    // wide, a leaf of 120 puts it at 162 and it is drawn, clipped at 294. A leaf of 230 would put
    // it at 272, past the limit of 260, so it is left out.
    if (p1.x - P(40) > x) {
      ImVec2 fs = text_size(folder, 12);
      ImFont* f = fonts().get(12);
      ImVec4 clip(x, p0.y, p1.x - P(6), p1.y);
      dl->AddText(f, f->FontSize, ImVec2(x, cy - fs.y / 2), col(0x6B7280), folder.c_str(), nullptr, 0, &clip);
    }
  }
  if (hovered) {
    std::string tip = e.name + "\n" +
                      (e.desktop ? "desktop-app macro (.d.js): runs in this app"
                                 : "browser macro: the browser extension plays it from the shared macro folder");
    hover_text(tip.c_str());
  }
  // The slot holds one action for the whole list. The menu is handled after the click, so a menu
  // choice made in the same frame replaces it.
  if (clicked) slot = MacroListAction{MacroAction::kClicked, e.name};
  macro_context_menu(e, slot);
  ImGui::PopID();
}

// Draws one folder level and calls itself for each open subfolder. entries holds indexes into all,
// never copies, so all must not change during the walk. At each level the macros come first and
// the folders after them.
void macro_tree_level(const std::vector<MacroEntry>& all, const std::vector<size_t>& entries,
                      const std::string& prefix, const std::string& selected, std::optional<MacroListAction>& slot) {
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
                        ImVec2(ImGui::GetStyle().FramePadding.x, std::max(0.0f, (P(30) - ImGui::GetFontSize()) / 2)));
    // The full prefix serves as the id and the short name only as the caption, so folders of the
    // same name under different parents open and close independently.
    bool open = ImGui::TreeNodeEx(f.prefix.c_str(),
                                  ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_SpanAvailWidth |
                                      ImGuiTreeNodeFlags_FramePadding,
                                  "%s", f.name.c_str());
    gui::layout_mark(("folder " + f.prefix).c_str());
    // The header's styles are popped before descending, so that they do not leak into the rows and
    // headers of the subfolder.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    if (open) {
      // TreePop belongs only to a node that reported itself open; calling it for a closed one
      // would unbalance the id stack and the indent.
      macro_tree_level(all, f.entries, f.prefix, selected, slot);
      ImGui::TreePop();
    }
  }
}

void kind_switch_button(const char* label, bool selected, uint32_t text_colour, const char* tip, bool& clicked) {
  ImGui::PushFont(fonts().get(12, true));
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? colv(0xFFFFFF) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, selected ? colv(0xFFFFFF) : colv(0xFFFFFF, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colv(0xFFFFFF));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(text_colour));
  ImGui::PushStyleColor(ImGuiCol_Border, colv(0xD9E5F2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, selected ? P(1) : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(8), P(3)));
  // A width of 0 lets ImGui size the button as label plus padding. files_tab computes the same sum
  // beforehand, so the 8-point side padding pushed here is also part of that formula.
  clicked = ImGui::Button(label, ImVec2(0, P(20)));
  if (ImGui::IsItemHovered()) hover_text(tip);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
}

void files_tab(MainWindow& w, Instant now) {
  AppState& s = *w.state;
  std::string filter = normalise_filter(w.macro_filter);
  std::vector<MacroEntry> visible = filter_macro_list(w.macro_entries, w.show_all_macros, filter);
  size_t desktop_count = 0;
  // Both counts come from the whole list and not the filtered one, so the numbers on the switch
  // stay put while the user types a filter.
  for (const auto& e : w.macro_entries) desktop_count += e.desktop ? 1 : 0;
  size_t total = w.macro_entries.size();

  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::PushFont(fonts().get(14));
  ImGui::InputTextWithHint("##filter", "Filter macros…", &w.macro_filter);
  ImGui::PopFont();

  // Header row: the folder path on the left, the kind switch at the right edge.
  float width = ImGui::GetContentRegionAvail().x;
  std::string only = "Only .d.js (" + std::to_string(desktop_count) + ")##kind0";
  std::string all = "Show all (" + std::to_string(total) + ")##kind1";
  ImGui::PushFont(fonts().get(12, true));
  // The switch is right-aligned and must be measured before it is drawn. Its width is both
  // captions without their ## part, 8 points of padding on four sides, the 2-point gap and the
  // box's margins of 2 + 2. At one pixel per point, captions of 90 and 80 give 170 + 32 + 2 + 4 =
  // 208.
  float sw = ImGui::CalcTextSize(only.c_str(), nullptr, true).x + ImGui::CalcTextSize(all.c_str(), nullptr, true).x +
             P(16) * 2 + P(2) + P(4);
  ImGui::PopFont();
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(24);
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - sw, row.y));
  boxed(
      filled(inner(2, 2, 2, 2), 0xD6E2F1, 8),
      [&](float) {
        bool c0 = false, c1 = false;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(2), P(2)));
        kind_switch_button(only.c_str(), !w.show_all_macros, 0x16A34A,
                           "Only the macros written for this app: <name>.d.js (d = desktop app), shown in green — "
                           "they run here",
                           c0);
        ImGui::SameLine();
        kind_switch_button(all.c_str(), w.show_all_macros, w.show_all_macros ? 0x1F2937 : 0x6B7280,
                           "Every .js file in the folder. The others are browser macros (globe): Play sends them to "
                           "the browser extension, which plays them from the same macro folder",
                           c1);
        ImGui::PopStyleVar();
        // The visible list was already built at the top of this function, so a change of kind
        // shows in the next frame.
        if (c0) w.show_all_macros = false;
        if (c1) w.show_all_macros = true;
      },
      sw);
  float path_h = text_size("Ag", 12).y;
  // The switch was drawn first, so the cursor returns to the left for the path, which gets the
  // width left over minus an 8-point gap.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (row_h - path_h) / 2));
  text_ellipsis(macros_dir().string(), 12, 0x6B7280, width - sw - P(8));
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h));
  ImGui::Dummy(ImVec2(0, P(4)));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, P(2)));

  // The name is copied out and the temporary lock ends with this statement, so the editor is not
  // locked while the rows are drawn.
  std::string selected = s.editor.lock()->name;
  std::optional<MacroListAction> slot;
  ImGui::BeginChild("##macrolist", ImVec2(0, 0), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(8), P(1)));
  // A filter gives a flat list, where matches from all folders stand together with their folder
  // beside them. Without one the same entries are shown as a tree.
  if (!visible.empty() && !filter.empty()) {
    for (const auto& e : visible) macro_row(e.name == selected, e, true, slot);
  } else if (!visible.empty()) {
    std::vector<size_t> idx(visible.size());
    // The tree starts with every visible entry at the root prefix; macro_tree_level_plan then
    // splits the indexes between rows and folders.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    macro_tree_level(visible, idx, "", selected, slot);
  } else {
    ImGui::Dummy(ImVec2(0, P(24)));
    std::string heading, explanation;
    // The order of the tests matters: an empty folder is reported as such even when a filter is
    // typed, and the last case is reached only when macros exist but the kind switch hides them
    // all.
    if (total == 0) {
      heading = "No macros in this folder yet";
      explanation =
          "Write macros in the browser extension (hard-drive storage in the Nalvor home folder, shared with this "
          "app) or drop .js files into the folder above — the list refreshes by itself.";
    } else if (!filter.empty()) {
      heading = "No macro matches the filter";
    } else {
      heading = "None of the " + std::to_string(total) + " macros is written for this app";
      explanation =
          "Name a macro <name>.d.js (d = desktop app) to run it here; “All .js” lists the browser macros too — Play "
          "sends those to the browser extension.";
    }
    float avail = ImGui::GetContentRegionAvail().x;
    // Each line centred on its own, broken at blanks.
    auto centred = [&](const std::string& t, float pt) {
      ImFont* f = fonts().get(pt);
      auto measure = [&](std::string_view s) {
        return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
      };
      float x0 = ImGui::GetCursorPosX();
      ImGui::PushFont(f);
      ImGui::PushStyleColor(ImGuiCol_Text, colv(0x6B7280));
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      for (const std::string& line : wrap_at_blanks(t, avail, measure)) {
        // The offset is half the unused width. A line of 200 in 300 available pixels starts 50
        // further right, and a line wider than the space starts at the left edge.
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
  // The action runs only after the child window is closed and the loops over the entries are done,
  // so it may rescan the list or change the editor without disturbing the drawing.
  if (slot) carry_out(w, *slot, now);
}

// --- Macro tab ---

void macro_tab(MainWindow& w) {
  AppState& s = *w.state;
  EditorState copy;
  {
    // Only the name and the flag are copied, not the text, which may be long. The lock ends with
    // this block, so it is not held when Save is handled below.
    auto ed = s.editor.lock();
    copy.name = ed->name;
    copy.dirty = ed->dirty;
  }
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(26);
  // The substitute is for display only; the editor's name stays empty.
  std::string shown = copy.name.empty() ? std::string("Untitled.js") : copy.name;
  ImVec2 ns = text_size(shown, 15, true);
  float save_w = P(64);
  float name_room = width - save_w - P(8);
  float x = row.x;
  {
    ImFont* f = fonts().get(15, true);
    ImVec4 clip(row.x, row.y, row.x + name_room, row.y + row_h);
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(x, row.y + (row_h - ns.y) / 2), col(0x1F2937),
                                        shown.c_str(), nullptr, 0, &clip);
    x += ns.x + P(8);
  }
  if (copy.dirty) {
    ImVec2 us = text_size("● unsaved", 12);
    // The mark is dropped whole when it does not fit before Save. At one pixel per point and a
    // width of 352 the name has 280. A name of 180 and a mark of 60 end at 248, so it shows; with
    // a name of 220 they would end at 288.
    if (x + us.x < row.x + name_room) paint_text(ImVec2(x, row.y + (row_h - us.y) / 2), "● unsaved", 12, 0xD97706);
  }
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - save_w, row.y));
  if (styled_button("Save##macro", 0xFFFFFF, 0x1A6CE0, 64, 26)) save_macro(w);
  gui::layout_mark("macro save");
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h));
  ImGui::Dummy(ImVec2(0, P(4)));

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
    // The editor is at least 28 lines tall plus its padding of 4 points above and below. When the
    // panel is shorter, the surrounding child scrolls; when it is taller, the editor fills it.
    float rows_h = ImGui::GetTextLineHeight() * 28 + P(8);
    ImVec2 size(-FLT_MIN, std::max(rows_h, ImGui::GetContentRegionAvail().y));
    auto ed = s.editor.lock();  // held while the widget edits the shared text
    // The std::string overload resizes the shared text while the user types, so the lock must
    // cover the whole call. It returns true in frames where the text was edited, and only then is
    // the macro marked as unsaved.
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

// --- Logs tab ---

void log_row(const LogEntry& e, bool odd, float width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  // The striped background needs the height of the wrapped message, so it is painted last into the
  // lower channel, by the same method as boxed.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + P(4), p0.y + P(3)));
  ImGui::BeginGroup();
  float x = p0.x + P(4);
  float line_top = p0.y + P(3);
  // Keeps at most the first eight characters. A shorter or empty time is taken as it is, because
  // substr from position 0 does not throw.
  std::string time = e.time.substr(0, 8);
  ImFont* mono11 = fonts().mono(11);
  ImVec2 ts = mono11->CalcTextSizeA(mono11->FontSize, FLT_MAX, 0, time.c_str());
  float line_h = std::max(ts.y, text_size("Ag", 12).y);
  dl->AddText(mono11, mono11->FontSize, ImVec2(x, line_top + (line_h - ts.y) / 2), col(0x6B7280), time.c_str());
  x += ts.x + P(6);
  // The badge is coloured by kind alone; the colour stored with the entry is passed only for the
  // message text further down.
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
  // The wrap edge is at least 60 points from the row's left side, so in a very narrow window the
  // message does not follow the width all the way down to nothing.
  float wrap_right = p0.x + std::max(width - P(4), P(60));
  text_blank_wrapped(e.text, wrap_right - x);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();
  // Time and badge are painted directly and do not count in the group, so one full line is the
  // minimum. At one pixel per point with 14-pixel lines, a one-line entry is 3 + 14 + 3 = 20 high
  // and a message of three lines is 3 + 42 + 3 = 48.
  float h = std::max(ImGui::GetItemRectMax().y - p0.y, line_h + P(3)) + P(3);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, ImVec2(p0.x + width, p0.y + h), odd ? col(0xF4F6F9) : col(0xFFFFFF));
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + h));
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + h));
}

void logs_tab(MainWindow& w) {
  AppState& s = *w.state;
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 row = ImGui::GetCursorScreenPos();
  float row_h = P(26);
  ImVec2 hs = text_size("Log", 15, true);
  paint_text(ImVec2(row.x, row.y + (row_h - hs.y) / 2), "Log", 15, 0x1F2937, true);
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - P(60), row.y));
  if (styled_button("Clear##logs", 0xFFFFFF, 0x1F2937, 60, 26)) s.run_log.lock()->clear();
  ImGui::PushFont(fonts().get(12));
  float cb_w = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("MCP only").x;
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - P(60) - P(8) - cb_w, row.y + (row_h - ImGui::GetFrameHeight()) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(3), P(3)));
  ImGui::Checkbox("MCP only", &w.mcp_only);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h + P(2)));
  text_ellipsis((data_dir() / "log.txt").string(), 12, 0x6B7280, width);
  ImGui::Dummy(ImVec2(0, P(4)));
  ImGui::Separator();

  // The log is copied, so writers are not blocked while the rows are drawn, and the indexes in
  // rows remain valid even if entries are added or cleared meanwhile.
  std::vector<LogEntry> snapshot = s.run_log.get();
  std::vector<std::string> kinds;
  kinds.reserve(snapshot.size());
  for (const auto& e : snapshot) kinds.push_back(e.kind);
  std::vector<size_t> rows = log_rows_shown(kinds, w.mcp_only);

  ImGui::BeginChild("##logview", ImVec2(0, 0), false);
  // Read before the new rows are submitted, when the scroll range still describes the previous
  // frame. It therefore tells whether the user was at the end before new lines arrived; one pixel
  // of tolerance absorbs rounding.
  bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(6), 0));
  float row_w = ImGui::GetContentRegionAvail().x;
  size_t n = 0;
  // The stripe follows the count of rows shown and not the index in the log, so the shading still
  // alternates when the filter skips entries.
  for (size_t i : rows) log_row(snapshot[i], (n++ % 2) == 1, row_w);
  ImGui::PopStyleVar();
  if (w.tab_changed) {
    // Opening the tab jumps to the newest entry; ImGui clamps the oversized value to the real
    // maximum. Otherwise the view follows new lines only if it was already at the end, so a user
    // who scrolled up is left in place.
    ImGui::SetScrollY(1e9f);
    w.tab_changed = false;
  } else if (at_end) {
    ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

// --- Settings tab ---

void settings_tab(MainWindow& w, const std::string& mcp_status, bool connected) {
  ImGui::BeginChild("##settings", ImVec2(0, 0), false);
  // Entering the tab starts at the top of the form; afterwards the scroll position belongs to the
  // user.
  if (w.tab_changed) {
    ImGui::SetScrollY(0);
    w.tab_changed = false;
  }
  {
    // The help link and the test-target toggle share the first row, centred on its height; in a
    // narrow window the toggle goes under the link.
    ImVec2 row = ImGui::GetCursorScreenPos();
    const char* label = "Explain this app & its settings \u2197";
    ImVec2 ls = text_size(label, 13);
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (P(24) - ls.y) / 2));
    if (link("##settingshelp", label, 13, 0x1A6CE0)) (void)open_url(help_url("desktop-app-settings"));
    float toggle_w = styled_button_width(w.show_targets ? "Hide test targets" : "Show test targets", 130);
    // Link, gap and toggle must fit side by side. At one pixel per point, a link of 210 and a
    // toggle of 130 need 352, so they share the row at exactly that width and split at 351.
    if (ls.x + P(12) + toggle_w <= ImGui::GetContentRegionAvail().x) {
      ImGui::SetCursorScreenPos(ImVec2(row.x + ls.x + P(12), row.y));
    } else {
      ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + P(24) + P(4)));
    }
    test_target_toggle(w);
  }
  ImGui::Dummy(ImVec2(0, P(8)));
  settings_form(w, mcp_status, connected);
  ImGui::Dummy(ImVec2(0, P(8)));
  if (auto& section = window_gui_hooks().settings_section) section(w.state);
  ImGui::Dummy(ImVec2(0, P(8)));
  ai_provider_section(w);
  ImGui::Dummy(ImVec2(0, P(12)));
  settings_save_row(w);
  ImGui::Dummy(ImVec2(0, P(8)));
  settings_file_lines();
  ImGui::EndChild();
}

void central_panel(MainWindow& w, Instant now, const std::string& mcp_status, bool connected) {
  switch (w.current_tab) {
    case kFilesTab: files_tab(w, now); break;
    case kMacroTab: macro_tab(w); break;
    case kLogsTab: logs_tab(w); break;
    // Any value other than the first three tabs lands on Settings, so a tab added later needs a
    // case of its own here.
    default: settings_tab(w, mcp_status, connected); break;
  }
}

void upload_logo(MainWindow& w) {
  // Needs the window's OpenGL context to be current, which is why it is called from within a
  // frame. Without an image nothing is changed and the header simply starts with the name.
  auto img = load_logo(48);
  if (!img) return;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter expects mipmaps. Only level 0 is uploaded here, so without this
  // setting the texture would be incomplete and would not show the image.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // A row length of 0 means the rows are tightly packed; a value set by an earlier upload would
  // otherwise skew the picture.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // ImGui's renderer blends straight alpha, so the pixels go up as decoded.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(img->width), GLsizei(img->height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               img->rgba.data());
  // The texture name, once stored, also keeps app_frame_update from uploading the logo again. Only
  // the width is recorded because header_bar draws the logo as a square.
  w.logo = tex;
  w.logo_size = float(img->width);
}

void publish_window_rect(MainWindow& w, gui::Frame& frame) {
  auto r = frame.outer_rect_pixels();
  // When the window system gives no rectangle, the last published value stays in place.
  if (!r) return;
  // JSON has no infinity or NaN, so such a coordinate becomes null. Finite ones are rounded to
  // single precision first, and the comparison below sees the same rounded form as the stored
  // value.
  auto num = [](double v) { return std::isfinite(v) ? Json(double(float(v))) : Json(nullptr); };
  Json rect = {{"x", num(r->x)}, {"y", num(r->y)}, {"width", num(r->width)}, {"height", num(r->height)}};
  auto vars = w.state->run_vars.lock();
  auto it = vars->find("!APP_WINDOW");
  if (it == vars->end() || it->second != rect) vars->insert_or_assign("!APP_WINDOW", rect);
}

}  // namespace

void app_frame_update(MainWindow& w, gui::Frame& frame) {
  AppState& s = *w.state;
  Instant now = Clock::now();
  if (w.minimize_countdown > 0) {
    // Counts frames, not time: a value of 3 minimises the window in the third frame from now. The
    // repaint request keeps the frames coming, since an idle window would otherwise be slow to
    // count down.
    --w.minimize_countdown;
    if (w.minimize_countdown == 0) frame.minimize();
    frame.request_repaint();
  }
  // Done ahead of the early return for the visual check, so macros can read the current rectangle
  // in that state too.
  publish_window_rect(w, frame);

  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colv(0xE3EEFC));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));  // the boxes place themselves
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has already taken over the padding and background, so both are popped at once and do not
  // affect the windows and tooltips opened inside.
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  if (auto& hook = window_gui_hooks().on_frame) hook(s);
  bool chart = false;
  {
    // The block ends the lock before the chart is drawn, because the Cancel button below locks the
    // same lease again.
    auto lease = s.visual_lease.lock();
    chart = lease->alive(now);
  }
  if (chart) {
    auto& view = window_gui_hooks().chart_view;
    // The plain notice with its Cancel button appears when no chart view is installed or when the
    // installed one returns false.
    if (!view || !view(s)) {
      ImGui::SetCursorScreenPos(ImVec2(vp->Pos.x + P(12), vp->Pos.y + P(12)));
      section_heading("Visual compatibility check", "A visual-compatibility check is using the app.");
      if (styled_button("Cancel check##chart", 0xFFFFFF, 0x1F2937, 100)) s.visual_lease.lock()->until.reset();
    }
    // This path leaves early, so it has to close the root window itself. Row clicks, deferred runs
    // and the folder scan are all held back while the check is alive.
    ImGui::End();
    frame.request_repaint_after(std::chrono::milliseconds(80));
    return;
  }

  if (complete_row_click(w, now)) frame.request_repaint_after(std::chrono::milliseconds(100));

  if (start_deferred_run_when_due(w, now)) frame.request_repaint_after(std::chrono::milliseconds(200));

  std::optional<BrowserRun> browser = s.browser_run.get();
  bool busy = s.running_flag.load() || browser.has_value();
  // Asks for a further frame even without input, so that elapsed time and status move on: ten
  // times a second during a run, twice a second otherwise.
  frame.request_repaint_after(std::chrono::milliseconds(busy ? 100 : 500));

  // The first frame scans at once because no time is stored yet; after that the folder is read
  // again when more than three seconds have passed, not in every frame.
  if (!w.macros_scanned_at || now - *w.macros_scanned_at > std::chrono::seconds(3)) {
    Instant at{};
    scan_macro_list(w.macro_entries, at);
    w.macros_scanned_at = at;
  }

  std::string status = s.mcp_status.get();
  std::string calls;
  {
    // The text is built while the calls are locked, and the lock is gone before anything is drawn.
    auto c = s.mcp_calls.lock();
    calls = mcp_calls_text(c->calls);
  }
  std::string peer_label = s.mcp_label.get();
  bool connected = mcp_connected(status);
  std::string link_label = mcp_link_label(status);

  if (!w.logo) upload_logo(w);

  ImVec2 origin = vp->Pos;
  float full_w = vp->Size.x;
  ImGui::SetCursorScreenPos(origin);
  if (auto& strip = window_gui_hooks().beacon_strip; strip && strip(s)) frame.request_repaint();
  boxed(inner(12, 12, 10, 4), [&](float inner) { header_bar(w, inner); }, full_w);
  if (connected) {
    boxed(outer(filled(inner(12, 12, 7, 7), calls.empty() ? 0x7A6FD0u : 0x5B4BC4u, 10), 12, 12, 4, 2),
          [&](float inner) { mcp_bar(w, inner, link_label, peer_label, calls); }, full_w);
  }
  boxed(outer(filled(inner(3, 3, 3, 3), 0xD6E2F1, 10), 12, 12, 6, 8), [&](float inner) { tab_bar(w, inner); },
        full_w);
  if (w.show_targets) {
    boxed(filled(inner(12, 12, 6, 6), 0xFFF7ED, 0),
          [&](float inner) {
            // Fixes the strip's full width up front, whatever the widgets inside take up.
            ImGui::Dummy(ImVec2(inner, 0));
            bool changed = false;
            test_target_strip(w, inner, changed);
            if (changed) publish_test_targets(w);
          },
          full_w);
  }
  // The boxes above vary in number and height, so the card's upper edge is read from the cursor
  // after the last of them.
  float top_end = ImGui::GetCursorScreenPos().y;

  // The bottom panel sits on the window's lower edge; its height is the one measured last frame.
  float bottom_h = w.bottom_height > 0 ? w.bottom_height : P(100);
  float bottom_y = origin.y + vp->Size.y - bottom_h;
  ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom_y));
  ImRect bottom = boxed(inner(12, 12, 8, 10),
                        [&](float inner) {
                          run_bar(w, inner, busy);
                          ImGui::Dummy(ImVec2(0, P(6) - ImGui::GetStyle().ItemSpacing.y * 2));
                          status_pill(w, inner, busy, browser, link_label, connected);
                        },
                        full_w);
  float measured = bottom.GetHeight();
  // The panel was placed with the old height, so a real change asks for another frame that places
  // it correctly. The half-pixel tolerance keeps rounding from causing repaints without end.
  if (std::abs(measured - bottom_h) > 0.5f) {
    w.bottom_height = measured;
    frame.request_repaint();
  }

  // The central card over all the space left.
  ImVec2 cmin(origin.x + P(12), top_end);
  ImVec2 cmax(origin.x + full_w - P(12), bottom_y - P(4));
  // With 20 points or less between the panels the card and its tab are left out for this frame,
  // which avoids a child window of zero or negative size.
  if (cmax.y - cmin.y > P(20)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A soft shadow from three faint layers, largest first, drawn before the card so that it lies
    // behind. At one pixel per point they reach 3, 2 and 1 beyond the card, shifted down by 1, and
    // their overlap is darkest near the edge.
    for (int i = 3; i >= 1; --i) {
      float spread = P(2.0f * i);
      dl->AddRectFilled(ImVec2(cmin.x - spread / 2, cmin.y + P(1) - spread / 2),
                        ImVec2(cmax.x + spread / 2, cmax.y + P(1) + spread / 2), IM_COL32(0x1F, 0x29, 0x37, 6),
                        P(12) + spread / 2);
    }
    ImGui::SetCursorScreenPos(cmin);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colv(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Border, colv(0xD9E5F2));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, P(12));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, P(1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(P(12), P(10)));
    // The card itself does not scroll; each tab has a child window of its own for that, which
    // keeps the rows above it in place.
    ImGui::BeginChild("##card", ImVec2(cmax.x - cmin.x, cmax.y - cmin.y), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Popped before the tab is drawn, so that its own child windows do not inherit the card's
    // rounding, border and padding.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    central_panel(w, now, status, connected);
    ImGui::EndChild();
  }
  ImGui::End();
}

}  // namespace qel::shell
