// The main window's widget kit: sizes in points, boxes laid out around their content, link texts,
// texts measured and painted at a position. The tabs and the frame's bars are built from these.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/theme.h"

namespace qel::shell {

inline float P(float points) { return points * fonts().pixels_per_point; }

// A box: inner margin (left, right, top, bottom), fill, 1-point stroke, corner radius, outer
// margin.
struct BoxSpec {
  float il = 0, ir = 0, it = 0, ib = 0;
  std::optional<uint32_t> fill;
  std::optional<uint32_t> stroke;
  float rounding = 0;
  float ol = 0, orr = 0, ot = 0, ob = 0;
};
inline BoxSpec inner(float l, float r, float t, float b) {
  BoxSpec s;
  s.il = l, s.ir = r, s.it = t, s.ib = b;
  return s;
}
inline BoxSpec filled(BoxSpec s, uint32_t fill, float rounding,
                      std::optional<uint32_t> stroke = std::nullopt) {
  s.fill = fill, s.rounding = rounding, s.stroke = stroke;
  return s;
}
inline BoxSpec outer(BoxSpec s, float l, float r, float t, float b) {
  s.ol = l, s.orr = r, s.ot = t, s.ob = b;
  return s;
}

// Lays `content(inner_width)` out inside a box; the box is painted behind it once its height is
// known. Boxes do not nest inside one window's draw list when both paint.
template <class F>
ImRect boxed(const BoxSpec& b, F&& content, float full_width = -1) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  float avail = full_width >= 0 ? full_width : ImGui::GetContentRegionAvail().x;
  ImVec2 bmin(p0.x + P(b.ol), p0.y + P(b.ot));
  float bw = std::max(1.0f, avail - P(b.ol) - P(b.orr));
  bool paints = b.fill || b.stroke;
  if (paints) {
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
  }
  ImGui::SetCursorScreenPos(ImVec2(bmin.x + P(b.il), bmin.y + P(b.it)));
  ImGui::BeginGroup();
  content(std::max(1.0f, bw - P(b.il) - P(b.ir)));
  ImGui::EndGroup();
  float inner_h = ImGui::GetItemRectSize().y;
  ImVec2 bmax(bmin.x + bw, bmin.y + P(b.it) + inner_h + P(b.ib));
  if (paints) {
    dl->ChannelsSetCurrent(0);
    if (b.fill) dl->AddRectFilled(bmin, bmax, col(*b.fill), P(b.rounding));
    if (b.stroke) dl->AddRect(bmin, bmax, col(*b.stroke), P(b.rounding), 0, P(1));
    dl->ChannelsMerge();
  }
  ImGui::SetCursorScreenPos(ImVec2(p0.x, bmax.y + P(b.ob)));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, bmax.y + P(b.ob)));
  return ImRect(bmin, bmax);
}

// A text that acts as a link: colour, hover underline and hand cursor.
bool link(const char* id, std::string_view text, float points, uint32_t colour,
          bool strong = false);
ImVec2 text_size(std::string_view t, float points, bool strong = false);
// Text painted at an absolute position (not laid out).
void paint_text(ImVec2 pos, std::string_view t, float points, uint32_t colour, bool strong = false);
// The help page of `key` on the web site.
std::string help_url(const char* key);

}  // namespace qel::shell
