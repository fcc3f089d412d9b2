// The main window's per-frame update: header, MCP bar, tab bar, status line with the run bar, and
// the central card that shows the current tab (each tab is a file of its own).
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>

#include "host/host.h"
#include "host/settings.h"
#include "shell/desktop_open.h"
#include "shell/layout_report.h"
#include "shell/logo.h"
#include "shell/main_window.h"
#include "shell/panel_rules.h"
#include "shell/settings_tab.h"
#include "shell/tabs.h"
#include "shell/theme.h"
#include "shell/widgets.h"
#include "qel/version.h"
#include "selftest/gui_hooks.h"

namespace qel::shell {
namespace {

using Clock = std::chrono::steady_clock;

// --- header, MCP bar, tab bar ---

void header_bar(MainWindow& w, float width) {
  float row_h = P(24);
  ImVec2 p = ImGui::GetCursorScreenPos();
  float x = p.x;
  if (w.logo && w.logo_size > 0) {
    float scale = std::min(24 / w.logo_size, 24 / w.logo_size);
    if (!std::isfinite(scale)) scale = 1;
    // With P(1) = 1, a logo 48 wide gets the scale 24 / 48 = 0.5 and a side of 24, the height of
    // the row.
    float side = P(w.logo_size * scale);
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(*w.logo)),
                                         ImVec2(x, p.y), ImVec2(x + side, p.y + side));
    x += side + P(8);
  }
  ImVec2 ts = text_size(kAppName, 16, true);
  paint_text(ImVec2(x, p.y + (row_h - ts.y) / 2), kAppName, 16, 0x1F2937, true);
  std::string v = std::string("v") + kVersion;
  ImVec2 vs = text_size(v, 12);
  paint_text(ImVec2(p.x + width - vs.x, p.y + (row_h - vs.y) / 2), v, 12, 0x6B7280);
  // The image is drawn straight into the draw list, which does not move the layout cursor, so the
  // Dummy claims the row for the enclosing box.
  ImGui::Dummy(ImVec2(width, row_h));
}

// Draws STOP in whites of rising opacity, so the bar's own colour shows through, and on a click
// ends the run and turns the bridge setting off.
void mcp_stop_button(MainWindow& w) {
  ImGui::PushFont(fonts().get(11, true));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(255, 255, 255, 40));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(255, 255, 255, 70));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(255, 255, 255, 100));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(255, 255, 255, 120));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(P(8), P(2)));
  bool clicked = ImGui::Button("STOP##mcp", ImVec2(P(52), P(22)));
  gui::layout_mark("mcp stop");
  if (ImGui::IsItemHovered()) hover_text("Stop the run and disconnect from the MCP bridge");
  // The counts match the two style variables and five colours pushed above. They are popped before
  // the early return, so both ways out leave ImGui's stacks balanced.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  if (!clicked) return;
  // The run is stopped before the settings lock is taken, so stop_run is not called with that lock
  // held.
  stop_run(*w.state);
  {
    // The lock lasts to the end of the block, so the setting is changed and saved in one step.
    auto s = w.state->settings.lock();
    s->mcpBridgeEnabled = false;
    (void)save_settings_keys(
        *s, {"mcpBridgeEnabled"});  // a failed write keeps the change in memory only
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
    // With P(1) = 1, p.x = 0 and a width of 400, the label ends at 400 - 52 - 8 = 340. The max
    // leaves it at least P(10) of room in a very narrow window.
    float right = std::max(at.x + P(10), p.x + width - P(52) - P(8));
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, ImVec2(right, at.y + ts.y), right,
                              right, t.c_str(), t.c_str() + t.size(), &ts);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // STOP is there for as long as the link is: besides stopping a run it turns the link off, which
  // a user may want before the bridge's agent starts anything.
  ImGui::SetCursorScreenPos(ImVec2(p.x + width - P(52), p.y));
  mcp_stop_button(w);
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + row_h + P(4)));
  // Without calls to show, the second line names the connected peer instead.
  std::string second = calls.empty() ? peer_label + " connected" : calls;
  ImGui::PushFont(fonts().get(14));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(0xE6E1FF));
  text_blank_wrapped(second, width);
  gui::layout_mark(calls.empty() ? "mcp peer" : "mcp calls");
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void tab_bar(MainWindow& w, float width) {
  // The index of a label is what goes into current_tab, so this order has to match the tab
  // constants that central_panel switches on.
  static const char* const kTabs[] = {"Files", "Macro", "Logs", "Settings"};
  // Four tabs have three gaps of P(2) between them, hence P(6): with P(1) = 1, a width of 406
  // gives tabs of 100. The ItemSpacing pushed below has to stay at P(2) for the row to fit.
  float tab_w = (width - P(6)) / 4;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(P(2), P(2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, P(8));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushFont(fonts().get(14, true));
  for (uint8_t i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine();
    bool current = w.current_tab == i;
    ImGui::PushStyleColor(ImGuiCol_Button, current ? colv(0xFFFFFF) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, current ? colv(0xFFFFFF) : colv(0xFFFFFF, 0.45f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colv(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Text, current ? colv(0x111827) : colv(0x6B7280));
    std::string id = std::string(kTabs[i]) + "##tab";
    if (ImGui::Button(id.c_str(), ImVec2(tab_w, P(28)))) {
      // Compared before current_tab is overwritten, so a click on the tab already shown does not
      // count as a change.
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
  // The key picks the page through help_url and also makes the widget's id. `strong` is used for
  // measuring and for drawing alike, as bold text has another width.
  struct L {
    const char* label;
    const char* key;
    bool strong;
  } links[] = {{"Help", "desktop-app-settings", true},
               {"Qelvane", "home", false},
               {"Forum", "forum", false},
               {"Github", "github", false}};
  float gap = P(5);
  // The row is right-aligned, so a first pass adds up its width and a second one draws from
  // right_edge - total. Link widths of 20, 40, 30 and 35 with a dot of 4 and P(1) = 1 give 125 + 3
  // * 14 = 167.
  float total = 0;
  float dot_w = text_size("·", 12).x;
  for (size_t i = 0; i < 4; ++i)
    total += text_size(links[i].label, 12, links[i].strong).x + (i ? 2 * gap + dot_w : 0);
  float x = right_edge - total;
  for (size_t i = 0; i < 4; ++i) {
    if (i) {
      ImVec2 ds = text_size("·", 12);
      paint_text(ImVec2(x + gap, y + (row_h - ds.y) / 2), "·", 12, 0x6B7280);
      // The same step as in the first pass: a separator before each link but the first. If the two
      // differed, the last link would miss the right edge.
      x += 2 * gap + dot_w;
    }
    ImVec2 s = text_size(links[i].label, 12, links[i].strong);
    ImGui::SetCursorScreenPos(ImVec2(x, y + (row_h - s.y) / 2));
    std::string id = std::string("##help") + links[i].key;
    ImGui::PushID(id.c_str());
    if (link(id.c_str(), links[i].label, 12, 0x1A6CE0, links[i].strong))
      (void)open_url(help_url(links[i].key));
    ImGui::PopID();
    x += s.x;
  }
}

void run_bar(MainWindow& w, float width, bool busy) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  if (styled_button("▶  Play##run", 0x1A6CE0, 0xFFFFFF, 88, 32, !busy)) start_run(w);
  gui::layout_mark("run play");
  // Above the button: under the pointer it would cover Stop and the status line.
  if (!busy && ImGui::IsItemHovered()) hover_text_above("Run the macro in the editor");
  ImGui::SameLine();
  // Both forms have the same label and size, so nothing in the row moves when a run starts or
  // ends; only the colours and the enabled flag change.
  bool stop_clicked = busy ? styled_button("■  Stop##run", 0xCF1322, 0xFFFFFF, 80, 32, true)
                           : styled_button("■  Stop##run", 0xF4F6F9, 0xA0A6B0, 80, 32, false);
  gui::layout_mark("run stop");
  if (stop_clicked) stop_run(*w.state);
  help_links(p.x + width, p.y, P(32));
  // help_links leaves the cursor by the last link. It goes back to the left edge under the
  // buttons, and the empty Dummy makes that position count in the layout.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + P(32)));
  ImGui::Dummy(ImVec2(width, 0));
}

// Gathers the run's state into PillInputs and lets the status_pill overload that takes them choose
// the text and colours; this function only draws the result.
void status_pill(MainWindow& w, float width, bool busy, const std::optional<BrowserRun>& browser,
                 const std::string& mcp_label, bool connected) {
  AppState& s = *w.state;
  PillInputs in;
  if (browser) in.browser_run_macro = browser->macro_name;
  in.run_active = busy;
  in.macro_name = s.macro_name.get();
  in.elapsed_secs = run_elapsed_secs(s);
  in.status_text = s.status_text.get();
  // With no result yet, last_result stays unset, which is different from a run that ended without
  // failing.
  if (auto lr = s.last_result.get()) in.last_result = std::make_pair(lr->failed, lr->error);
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
        // The line is filled from the right: the MCP label, then the log link, each moving `right`
        // further left. The status text gets what remains between the dot and `right`.
        float right = p.x + inner;
        paint_text(ImVec2(right - ms.x, p.y), m, 12, connected ? 0x5B4BC4 : 0x6B7280);
        right -= ms.x + P(8);
        if (w.current_tab != kLogsTab) {
          ImVec2 ls = text_size("log ›", 12);
          ImGui::SetCursorScreenPos(ImVec2(right - ls.x, p.y));
          if (link("##loglink", "log ›", 12, 0x1A6CE0)) {
            if (w.current_tab != kLogsTab) w.tab_changed = true;
            // The card is drawn after this panel, so it shows the log in this same frame; the tab
            // bar is already drawn and follows in the next one.
            w.current_tab = kLogsTab;
          }
          if (ImGui::IsItemHovered()) hover_text_above("Show the log");
          right -= ls.x + P(8);
        }
        ImVec2 ds = text_size("●", 9);
        paint_text(ImVec2(p.x, p.y + (row_h - ds.y) / 2), "●", 9, hex_of(pill.dot));
        float tx = p.x + ds.x + P(6);
        ImGui::SetCursorScreenPos(ImVec2(tx, p.y));
        // The text keeps a width of at least P(10), even where the MCP label and the link have
        // used up the line.
        text_ellipsis(pill.text, 12, hex_of(pill.text_colour), std::max(P(10), right - tx));
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
        ImGui::Dummy(ImVec2(inner, row_h));
        gui::layout_mark("status line");
      },
      width);
}

void central_panel(MainWindow& w, Instant now, const std::string& mcp_status, bool connected) {
  switch (w.current_tab) {
    case kFilesTab: files_tab(w, now); break;
    case kMacroTab: macro_tab(w); break;
    case kLogsTab: logs_tab(w); break;
    default: settings_tab(w, mcp_status, connected); break;
  }
}

// Needs the window's GL context to be current. If the image cannot be loaded, w.logo stays unset
// and the header is drawn without it.
void upload_logo(MainWindow& w) {
  auto img = load_logo(48);
  if (!img) return;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // A row length of 0 means that rows follow each other without gaps. This is context-wide state,
  // so it is set here and not assumed.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // ImGui's renderer blends straight alpha, so the pixels go up as decoded.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(img->width), GLsizei(img->height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, img->rgba.data());
  w.logo = tex;
  w.logo_size = float(img->width);
}

// Puts the window's outer rectangle into the run variables. While the window is iconified or
// hidden there is no rectangle, and the variable keeps its last value.
void publish_window_rect(MainWindow& w, gui::Frame& frame) {
  auto r = frame.outer_rect_pixels();
  if (!r) return;
  // Numbers are rounded to float precision; one that is not finite becomes null, as JSON has no
  // form for it.
  auto num = [](double v) { return std::isfinite(v) ? Json(double(float(v))) : Json(nullptr); };
  Json rect = {
      {"x", num(r->x)}, {"y", num(r->y)}, {"width", num(r->width)}, {"height", num(r->height)}};
  auto vars = w.state->run_vars.lock();
  auto it = vars->find("!APP_WINDOW");
  if (it == vars->end() || it->second != rect) vars->insert_or_assign("!APP_WINDOW", rect);
}

}  // namespace

// Runs one whole frame in immediate mode: what is due is carried out first, then the top boxes,
// the bottom panel and last the card, whose size depends on the other two. A frame request only
// ever brings the next frame nearer, since Frame keeps the earliest time asked for.
void app_frame_update(MainWindow& w, gui::Frame& frame) {
  AppState& s = *w.state;
  Instant now = Clock::now();
  // A countdown of 2 becomes 1 in this frame and 0 in the next, which then asks to minimize. The
  // repaint keeps the frames coming, as the loop would otherwise wait for input or a later time.
  if (w.minimize_countdown > 0) {
    --w.minimize_countdown;
    if (w.minimize_countdown == 0) frame.minimize();
    frame.request_repaint();
  }
  // Done before a deferred run may start below, so a macro started in this frame finds the current
  // rectangle.
  publish_window_rect(w, frame);

  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colv(0xE3EEFC));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));  // the boxes place themselves
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has already read the padding and the colour; popping them here keeps them from child
  // windows and popups.
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  if (auto& hook = window_gui_hooks().on_frame) hook(s);
  bool chart = false;
  {
    // The lock is held only in this block: the view is called without it, and the cancel button
    // below takes it again.
    auto lease = s.visual_lease.lock();
    chart = lease->alive(now);
  }
  if (chart) {
    auto& view = window_gui_hooks().chart_view;
    // The plain notice with its cancel button is the fallback for when no view is set or the view
    // declines to draw.
    if (!view || !view(s)) {
      ImGui::SetCursorScreenPos(ImVec2(vp->Pos.x + P(12), vp->Pos.y + P(12)));
      section_heading("Visual compatibility check",
                      "A visual-compatibility check is using the app.");
      if (styled_button("Cancel check##chart", 0xFFFFFF, 0x1F2937, 100))
        s.visual_lease.lock()->until.reset();
    }
    ImGui::End();
    // Without input, the next frame is what notices that the lease has run out. The return also
    // means that no row click is completed and no deferred run started while the check has the
    // window.
    frame.request_repaint_after(std::chrono::milliseconds(80));
    return;
  }

  if (complete_row_click(w, now)) frame.request_repaint_after(std::chrono::milliseconds(100));

  // Comes before running_flag is read, so a run started here can already show as busy in this
  // frame.
  if (start_deferred_run_when_due(w, now))
    frame.request_repaint_after(std::chrono::milliseconds(200));

  std::optional<BrowserRun> browser = s.browser_run.get();
  bool busy = s.running_flag.load() || browser.has_value();
  // While busy, ten frames a second keep the elapsed time moving; when idle, two a second pick up
  // changes made by other threads. The shorter delays asked for above still hold.
  frame.request_repaint_after(std::chrono::milliseconds(busy ? 100 : 500));

  // Scans on the first frame and then once more than 3 seconds have passed since the time noted
  // for the last scan.
  if (!w.macros_scanned_at || now - *w.macros_scanned_at > std::chrono::seconds(3)) {
    Instant at{};
    scan_macro_list(w.macro_entries, at);
    w.macros_scanned_at = at;
  }

  // The status is copied once, so the MCP bar, the pill and the settings tab agree within a frame
  // even if another thread changes it meanwhile.
  std::string status = s.mcp_status.get();
  std::string calls;
  {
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
  // As long as the strip reports that it is showing, frames follow each other without a pause.
  if (auto& strip = window_gui_hooks().beacon_strip; strip && strip(s)) frame.request_repaint();
  boxed(
      inner(12, 12, 10, 4), [&](float inner) { header_bar(w, inner); }, full_w);
  if (connected) {
    boxed(
        outer(filled(inner(12, 12, 7, 7), calls.empty() ? 0x7A6FD0u : 0x5B4BC4u, 10), 12, 12, 4, 2),
        [&](float inner) { mcp_bar(w, inner, link_label, peer_label, calls); }, full_w);
  }
  boxed(
      outer(filled(inner(3, 3, 3, 3), 0xD6E2F1, 10), 12, 12, 6, 8),
      [&](float inner) { tab_bar(w, inner); }, full_w);
  if (w.show_targets) {
    boxed(
        filled(inner(12, 12, 6, 6), 0xFFF7ED, 0),
        [&](float inner) {
          ImGui::Dummy(ImVec2(inner, 0));
          bool changed = false;
          test_target_strip(w, inner, changed);
          // Published once after the strip has been drawn, and only if something in it changed.
          if (changed) publish_test_targets(w);
        },
        full_w);
  }
  // The boxes above stack downwards, so the cursor now marks where the card may begin; it moves
  // down when the MCP bar or the target strip is shown.
  float top_end = ImGui::GetCursorScreenPos().y;

  // The bottom panel sits on the window's lower edge; its height is the one measured last frame.
  float bottom_h = w.bottom_height > 0 ? w.bottom_height : P(100);
  float bottom_y = origin.y + vp->Size.y - bottom_h;
  ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom_y));
  ImRect bottom = boxed(
      inner(12, 12, 8, 10),
      [&](float inner) {
        run_bar(w, inner, busy);
        // ImGui adds its item spacing both before and after this Dummy, so both are taken off to
        // leave a gap of P(6). With P(1) = 1 and a spacing of 2 the height is 2, and 2 + 2 + 2 =
        // 6.
        ImGui::Dummy(ImVec2(0, P(6) - ImGui::GetStyle().ItemSpacing.y * 2));
        status_pill(w, inner, busy, browser, link_label, connected);
      },
      full_w);
  float measured = bottom.GetHeight();
  // If 100 was assumed and 92 measured, this frame's panel sits 8 too high and the repaint puts it
  // right at once. The half-pixel tolerance keeps rounding from causing repaints without end.
  if (std::abs(measured - bottom_h) > 0.5f) {
    w.bottom_height = measured;
    frame.request_repaint();
  }

  // The central card over all the space left.
  ImVec2 cmin(origin.x + P(12), top_end);
  ImVec2 cmax(origin.x + full_w - P(12), bottom_y - P(4));
  // BeginChild reads a zero or negative size as a request for the remaining space, so a card
  // without room is left out. The current tab's code then does not run in that frame.
  if (cmax.y - cmin.y > P(20)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A soft shadow from three faint rectangles, the widest first. Their spreads of 6, 4 and 2
    // reach 3, 2 and 1 beyond each edge, so they overlap and darken towards the card.
    for (int i = 3; i >= 1; --i) {
      float spread = P(2.0f * i);
      dl->AddRectFilled(ImVec2(cmin.x - spread / 2, cmin.y + P(1) - spread / 2),
                        ImVec2(cmax.x + spread / 2, cmax.y + P(1) + spread / 2),
                        IM_COL32(0x1F, 0x29, 0x37, 6), P(12) + spread / 2);
    }
    ImGui::SetCursorScreenPos(cmin);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colv(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Border, colv(0xD9E5F2));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, P(12));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, P(1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(P(12), P(10)));
    // The border flag also makes the child use WindowPadding, which a child without a border
    // ignores. The card itself does not scroll.
    ImGui::BeginChild("##card", ImVec2(cmax.x - cmin.x, cmax.y - cmin.y), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Popped before the tab is drawn, so the card's rounding, border and padding do not pass to
    // child windows inside it.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    central_panel(w, now, status, connected);
    // EndChild is due whatever BeginChild returned, so its result is not tested.
    ImGui::EndChild();
  }
  ImGui::End();
}

}  // namespace qel::shell
