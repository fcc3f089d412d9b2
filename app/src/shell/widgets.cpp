/*
 * Draws link texts and plain texts into the current window's draw list and measures them, in sizes
 * given in points. Measuring and painting fetch the same font from fonts() and use no wrap width,
 * so a text_size result matches what paint_text draws. help_url only builds a string and opens
 * nothing.
 */
#include "shell/widgets.h"

#include <cfloat>

#include "qel/version.h"

namespace qel::shell {
namespace {

constexpr const char* kHelpBase = "https://qelvane.com/help";

}  // namespace

bool link(const char* id, std::string_view text, float points, uint32_t colour, bool strong) {
  ImFont* font = fonts().get(points, strong);
  ImVec2 size =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // ImGui asserts on an invisible button of zero size, and an empty text measures zero wide, hence
  // the floor of one pixel.
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(font, font->FontSize, pos, col(colour), text.data(), text.data() + text.size());
  // Still asks about the button: AddText paints without adding an item.
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddLine(ImVec2(pos.x, pos.y + size.y - P(1)), ImVec2(pos.x + size.x, pos.y + size.y - P(1)),
                col(colour), P(1));
  }
  return clicked;
}

ImVec2 text_size(std::string_view t, float points, bool strong) {
  ImFont* f = fonts().get(points, strong);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size());
}

void paint_text(ImVec2 pos, std::string_view t, float points, uint32_t colour, bool strong) {
  ImFont* f = fonts().get(points, strong);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, pos, col(colour), t.data(),
                                      t.data() + t.size());
}

std::string help_url(const char* key) {
  return std::string(kHelpBase) + "?help=" + key + "&gui=desktop-app&version=" + kVersion;
}

}  // namespace qel::shell
