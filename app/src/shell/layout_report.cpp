#include "shell/layout_report.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_io.h"

namespace qel::gui {
namespace {

// Anti-aliased edges and rounding reach a pixel past a shape; a glyph or item that far over is
// no fault.
constexpr float kSlack = 1.5f;

struct ReportState {
  std::optional<std::string> path;
  std::map<std::string, ImRect> marks;
  std::vector<std::string> active;  // marks of the item being edited or held this frame
  std::string last;
};

ReportState& state() {
  static ReportState* s = [] {
    auto* r = new ReportState;
    if (const char* p = std::getenv("QEL_LAYOUT_REPORT"); p && *p) r->path = p;
    return r;
  }();
  return *s;
}

Json rect_json(const ImRect& r, float ppp) {
  auto pt = [ppp](float v) { return std::round(v / ppp * 10) / 10; };
  return Json::array({pt(r.Min.x), pt(r.Min.y), pt(r.Max.x), pt(r.Max.y)});
}

// The editor's text scrolls sideways inside its own box: its lines may run past what it shows.
// (Content wider than a window without that scrollbar only gives it a scroll range nobody can
// reach: that is the fault looked for.)
bool scrolls_sideways(const ImGuiWindow* w) {
  for (; w; w = w->ParentWindow) {
    if ((w->Flags &
         (ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysHorizontalScrollbar)) ||
        w->ScrollbarX) {
      return true;
    }
  }
  return false;
}

// A window without the no-scrollbar flag grows a scrollbar for content below its end.
bool scrolls_down(const ImGuiWindow* w) {
  return !(w->Flags & ImGuiWindowFlags_NoScrollbar) || w->ScrollbarY;
}

}  // namespace

bool layout_report_on() { return state().path.has_value(); }

void layout_mark(const char* name) {
  if (!layout_report_on()) return;
  state().marks[name] = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (ImGui::IsItemActive()) state().active.push_back(name);
}

Json layout_report(float ppp) {
  ImGuiContext& g = *GImGui;
  Json windows = Json::array();
  Json overflows = Json::array();
  auto overflow = [&](const ImGuiWindow* w, const char* kind, const ImRect& ends,
                      const ImRect& bounds) {
    overflows.push_back(Json{{"window", w->Name},
                             {"kind", kind},
                             {"ends", rect_json(ends, ppp)},
                             {"bounds", rect_json(bounds, ppp)}});
  };

  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden) continue;
    bool popup = (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0;
    windows.push_back(Json{
        {"name", w->Name},
        {"rect",
         rect_json(ImRect(w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), ppp)},
        {"padding", Json::array({w->WindowPadding.x / ppp, w->WindowPadding.y / ppp})},
        {"popup", popup}});
    // Laid-out items: the furthest point the window's items reached this frame.
    const ImRect& clip = w->InnerClipRect;
    ImVec2 end = w->DC.CursorMaxPos;
    bool right = !scrolls_sideways(w) && end.x > clip.Max.x + kSlack;
    bool below = !scrolls_down(w) && end.y > clip.Max.y + kSlack;
    if (right || below) overflow(w, "items", ImRect(w->DC.CursorStartPos, end), clip);
  }

  // Drawn glyphs: a glyph quad crossing its clip rectangle is text cut off where it is shown.
  // Shapes are left out: separators and backgrounds are drawn wide and clipped on purpose.
  ImDrawData* dd = ImGui::GetDrawData();
  const ImFontAtlas* atlas = g.IO.Fonts;
  ImVec2 white = atlas->TexUvWhitePixel;
  // Anti-aliased lines take their texels from baked strips of the atlas, not from the glyphs.
  ImRect line_uvs(atlas->TexUvLines[0].x, atlas->TexUvLines[0].y, atlas->TexUvLines[0].z,
                  atlas->TexUvLines[0].w);
  for (const ImVec4& uv : atlas->TexUvLines) {
    line_uvs.Add(ImVec2(uv.x, uv.y));
    line_uvs.Add(ImVec2(uv.z, uv.w));
  }
  auto shape = [&](const ImVec2& uv) {
    return (uv.x == white.x && uv.y == white.y) ||
           (uv.x >= line_uvs.Min.x && uv.x <= line_uvs.Max.x && uv.y >= line_uvs.Min.y &&
            uv.y <= line_uvs.Max.y);
  };
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    ImGuiWindow* w = list->_OwnerName ? ImGui::FindWindowByName(list->_OwnerName) : nullptr;
    if (!w || scrolls_sideways(w)) continue;
    bool check_y = !scrolls_down(w);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      const ImVec4& c = cmd.ClipRect;
      std::optional<ImRect> out;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v =
            list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + i)])];
        if (shape(v.uv)) continue;
        bool x_out = v.pos.x > c.z + kSlack || v.pos.x < c.x - kSlack;
        bool y_out = check_y && (v.pos.y > c.w + kSlack || v.pos.y < c.y - kSlack);
        if (!x_out && !y_out) continue;
        if (!out) {
          out = ImRect(v.pos, v.pos);
        } else {
          out->Add(v.pos);
        }
      }
      if (out) overflow(w, "text", *out, ImRect(c.x, c.y, c.z, c.w));
    }
  }

  Json marks = Json::object();
  for (const auto& [name, r] : state().marks) marks[name] = rect_json(r, ppp);
  ImVec2 size = g.IO.DisplaySize;
  return Json{{"size", Json::array({std::round(size.x / ppp), std::round(size.y / ppp)})},
              {"windows", windows},
              {"overflows", overflows},
              {"marks", marks},
              {"active", state().active}};
}

void skip_layout_report() {
  state().marks.clear();
  state().active.clear();
}

void write_layout_report(float ppp) {
  ReportState& s = state();
  if (!s.path) return;
  std::string text = layout_report(ppp).dump();
  s.marks.clear();
  s.active.clear();
  if (text == s.last) return;
  s.last = text;
  (void)platform::replace_file(*s.path, text);
}

}  // namespace qel::gui
