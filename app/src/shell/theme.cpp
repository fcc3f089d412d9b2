/*
 * Sets up the look of the ImGui window and supplies the text, button and tooltip helpers that draw
 * with it. apply_theme loads the faces at a fixed list of sizes into one process-wide store,
 * records the pixels per point there and replaces the global style. The helpers read both back
 * through fonts(), so apply_theme has to run before they give the intended sizes. Sizes are passed
 * in points and multiplied by the scale here, while measured text is already in pixels. Wrapped
 * text is broken by wrap_at_blanks with the width of the current font, so the font is pushed
 * before measuring.
 */
#include "shell/theme.h"

#include <string>
#include <string_view>

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {
namespace {

// Proportional and monospace faces: the system's DejaVu files; the first that reads wins.
const char* const kSansFiles[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSans.ttf",
                                  "/usr/share/fonts/dejavu/DejaVuSans.ttf"};
const char* const kSansBoldFiles[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                      "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
                                      "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf"};
const char* const kMonoFiles[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSansMono.ttf",
                                  "/usr/share/fonts/dejavu/DejaVuSansMono.ttf"};

// Latin, Greek, Cyrillic, punctuation, arrows, maths, box drawing, shapes and symbols: the texts
// of the window (● ▶ ■ › … — ·) and what macros commonly log.
const ImWchar kRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0,
                           0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF,
                           0x2500, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0};

// The ImFont pointers belong to ImGui's atlas and are valid only until it is cleared. Whole tenths
// as keys give exact lookups: 10.5 points is key 105.
struct Fonts {
  FontSet set;
  std::map<int, ImFont*> regular, bold, mono;  // key: size in tenths of a point
};
Fonts& store() {
  static Fonts f;
  return f;
}

// Tests for a regular file, not whether it can be opened. The error_code form makes a missing or
// unreachable path count as absent instead of throwing. The answer points into the static lists
// above, so it stays valid.
const char* first_readable(const char* const* files, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(files[i], ec)) return files[i];
  }
  return nullptr;
}

// A null file, or one ImGui cannot load, gives the built-in font at the same pixel size, so the
// caller has a font to store either way.
ImFont* add_font(const char* file, float points, float ppp) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  // Whole pixels keep the glyphs sharp: 10.5 points at a scale of 1.5 is 15.75 and becomes 16.
  float px = std::round(points * ppp);
  if (file) {
    // ImGui keeps the pointer to the ranges until the atlas is built, which is why they are a
    // static array and not a local one.
    if (ImFont* f = io.Fonts->AddFontFromFileTTF(file, px, &cfg, kRanges)) return f;
  }
  cfg.SizePixels = px;
  return io.Fonts->AddFontDefault(&cfg);
}

// Picks the loaded size closest to the wanted one, the smaller on a tie. Among the regular sizes
// 14.5 lies midway between 14 and 15 and gives 14, while 20 is past the end and gives 17. An empty
// map, as before apply_theme, gives ImGui's current font.
ImFont* nearest(const std::map<int, ImFont*>& m, float points) {
  int key = int(std::lround(points * 10));
  auto it = m.lower_bound(key);
  if (it == m.end()) return m.empty() ? ImGui::GetFont() : std::prev(it)->second;
  if (it->first == key || it == m.begin()) return it->second;
  auto prev = std::prev(it);
  return (key - prev->first <= it->first - key) ? prev->second : it->second;
}

}  // namespace

// The bold and monospace lists are shorter than the regular one, so a request can land on another
// size: strong text at 9 points comes out at 10.5.
ImFont* FontSet::get(float points, bool strong) const {
  return nearest(strong ? store().bold : store().regular, points);
}
ImFont* FontSet::mono(float points) const { return nearest(store().mono, points); }
const FontSet& fonts() { return store().set; }

// Can be called again when the scale changes: the size lists are fixed, so a second run overwrites
// each stored font. It needs an ImGui context and must run outside a frame, as ImGui locks the
// atlas between NewFrame and Render.
void apply_theme(float ppp) {
  Fonts& f = store();
  f.set.pixels_per_point = ppp;
  const char* sans = first_readable(kSansFiles, std::size(kSansFiles));
  const char* sans_bold = first_readable(kSansBoldFiles, std::size(kSansBoldFiles));
  const char* mono = first_readable(kMonoFiles, std::size(kMonoFiles));
  // Without a bold file strong text uses the regular face, which still covers the wanted
  // characters, rather than the built-in font.
  if (!sans_bold) sans_bold = sans;
  ImGuiIO& io = ImGui::GetIO();
  // From here until the loops below have run, the pointers in the store refer to fonts that are
  // gone.
  io.Fonts->Clear();
  // Body (14) first: the atlas's first font is ImGui's default.
  for (float pt : {14.0f, 9.0f, 10.5f, 11.0f, 12.0f, 13.0f, 15.0f, 16.0f, 17.0f}) {
    f.regular[int(std::lround(pt * 10))] = add_font(sans, pt, ppp);
  }
  for (float pt : {10.5f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f}) {
    f.bold[int(std::lround(pt * 10))] = add_font(sans_bold, pt, ppp);
  }
  for (float pt : {11.0f, 12.0f}) f.mono[int(std::lround(pt * 10))] = add_font(mono, pt, ppp);
  // The fonts are already made at their pixel size, so a further scale would enlarge them twice.
  io.FontGlobalScale = 1.0f;

  // Built from a fresh style and copied over the live one at the end. Scaling the live style in
  // place would add up over calls: a rounding of 12 at scale 2 would be 24 and then 48.
  ImGuiStyle style;
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colv(0x1F2937);
  c[ImGuiCol_TextDisabled] = colv(0xA0A6B0);
  c[ImGuiCol_WindowBg] = colv(0xE3EEFC);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = colv(0xFFFFFF);
  c[ImGuiCol_Border] = colv(0xD9E5F2);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = colv(0xFFFFFF);
  c[ImGuiCol_FrameBgHovered] = colv(0xEEF2F7);
  c[ImGuiCol_FrameBgActive] = colv(0xE7F0FD);
  c[ImGuiCol_Button] = colv(0xFFFFFF);
  c[ImGuiCol_ButtonHovered] = colv(0xEEF2F7);
  c[ImGuiCol_ButtonActive] = colv(0xE7F0FD);
  c[ImGuiCol_Header] = colv(0xE7F0FD);
  c[ImGuiCol_HeaderHovered] = colv(0xEEF2F7);
  c[ImGuiCol_HeaderActive] = colv(0xE7F0FD);
  c[ImGuiCol_CheckMark] = colv(0x1A6CE0);
  c[ImGuiCol_SliderGrab] = colv(0x1A6CE0);
  c[ImGuiCol_SliderGrabActive] = colv(0x1A6CE0);
  c[ImGuiCol_Separator] = colv(0xD9E5F2);
  c[ImGuiCol_SeparatorHovered] = colv(0xB9D0EE);
  c[ImGuiCol_SeparatorActive] = colv(0x1A6CE0);
  c[ImGuiCol_TextSelectedBg] = colv(0xCFE2FB);
  c[ImGuiCol_ScrollbarBg] = colv(0xF4F6F9);
  c[ImGuiCol_NavHighlight] = colv(0x1A6CE0);
  c[ImGuiCol_TableRowBgAlt] = colv(0xF4F6F9);
  style.WindowRounding = 12;
  style.ChildRounding = 12;
  style.PopupRounding = 6;
  style.FrameRounding = 8;
  style.GrabRounding = 8;
  style.TabRounding = 8;
  style.ScrollbarRounding = 8;
  style.FrameBorderSize = 1;
  style.PopupBorderSize = 1;
  style.WindowBorderSize = 0;
  style.ItemSpacing = ImVec2(8, 6);
  style.FramePadding = ImVec2(12, 6);
  // Popups, menus and tooltips keep their items off their frame; the main window's own areas
  // set their padding where they begin.
  style.WindowPadding = ImVec2(10, 8);
  // Has to follow the size assignments above, which are in points; a size set after it would stay
  // unscaled.
  style.ScaleAllSizes(ppp);
  ImGui::GetStyle() = style;
  ImGui::GetStyle().Colors[ImGuiCol_PopupBg] = colv(0xFFFFFF);
}

// Lets a caller reserve room before drawing. It must keep the same font and 24-point padding as
// styled_button. At scale 2 a label 70 pixels wide with a minimum of 50 points needs 118 pixels,
// more than the minimum of 100. Wrapping is not considered.
float styled_button_width(const char* label, float min_width) {
  float ppp = fonts().pixels_per_point;
  ImGui::PushFont(fonts().get(14, true));
  float text_w = ImGui::CalcTextSize(label, nullptr, true).x;
  ImGui::PopFont();
  return std::max(min_width * ppp, text_w + 24 * ppp);
}

// Answers true in the frame the button is clicked. The size is worked out from the label first,
// with the minimum width and height in points as lower bounds.
bool styled_button(const char* label, uint32_t fill, uint32_t text, float min_width,
                   float min_height, bool enabled) {
  float ppp = fonts().pixels_per_point;
  ImGui::PushFont(fonts().get(14, true));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(text));
  ImGui::PushStyleColor(ImGuiCol_Button, colv(fill));
  // Hover and press darken the fill a little, as the toolkit does for its own buttons.
  ImVec4 f = colv(fill);
  // Scales the three colour channels and keeps the button opaque: a channel of 200 becomes 184
  // under the pointer and 170 when pressed.
  auto shade = [&](float k) { return ImVec4(f.x * k, f.y * k, f.z * k, 1.0f); };
  // White gets the theme's own tints and a visible border; other fills are shaded and take a
  // border in their own colour.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill == 0xFFFFFF ? colv(0xEEF2F7) : shade(0.92f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill == 0xFFFFFF ? colv(0xE7F0FD) : shade(0.85f));
  ImGui::PushStyleColor(ImGuiCol_Border, fill == 0xFFFFFF ? colv(0xD9E5F2) : colv(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8 * ppp);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1 * ppp);
  // A label wider than the room left on its line wraps at its spaces, so the button keeps to its
  // card.
  std::string shown = label;
  bool wraps = false;
  ImVec2 label_size = ImGui::CalcTextSize(label, nullptr, true);
  // The room can be zero or negative in a very narrow area; the label then stays on one line, as
  // there is no width to wrap to.
  float room = ImGui::GetContentRegionAvail().x - 24 * ppp;
  if (label_size.x > room && room > 0) {
    std::string_view whole(label);
    // Only the part before "##" is shown, so only that part is wrapped. Without a "##" the find
    // answers npos and the whole label is taken.
    size_t id_at = whole.find("##");
    std::string text(whole.substr(0, id_at));
    ImFont* font = ImGui::GetFont();
    std::string wrapped;
    for (const char* p = text.c_str(); *p;) {
      const char* end = font->CalcWordWrapPositionA(1.0f, p, text.c_str() + text.size(), room);
      // Moves on even when not one character fits; otherwise the loop would never end.
      if (end == p) end = p + 1;
      if (!wrapped.empty()) wrapped += '\n';
      wrapped.append(p, end);
      while (*end == ' ') ++end;
      p = end;
    }
    shown = wrapped;
    wraps = true;
    // Measured again because wrapping makes the label narrower and taller.
    label_size = ImGui::CalcTextSize(shown.c_str());
  }
  // Wrapped text brings its own padding above and below, since the minimum height may not cover
  // it: two lines of 14 pixels with a padding of 6 need 40. A single line relies on the minimum
  // height.
  float text_h = wraps ? label_size.y + ImGui::GetStyle().FramePadding.y * 2 : label_size.y;
  ImVec2 size(std::max(min_width * ppp, label_size.x + 24 * ppp),
              std::max(min_height * ppp, text_h));
  if (!enabled) ImGui::BeginDisabled();
  // The id stays the label's, whichever lines it is shown in.
  ImGui::PushID(label);
  // After "###" ImGui ignores the text before it when forming the id, so a label that wraps
  // differently halfway through a press is still the same button. Two buttons with one label in
  // the same id scope need different "##" endings.
  bool clicked = ImGui::Button((shown + "###styled").c_str(), size);
  ImGui::PopID();
  if (!enabled) ImGui::EndDisabled();
  // The counts must match the two style variables and five colours pushed above, or the styling
  // leaks into later items.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return clicked && enabled;
}

// A null or empty hint leaves out the hint line and keeps the spacing around the title.
void section_heading(const char* title, const char* hint) {
  float ppp = fonts().pixels_per_point;
  ImGui::Dummy(ImVec2(0, 4 * ppp));
  text_at(title, 15, 0x1F2937, true);
  if (hint && *hint) {
    ImGui::PushFont(fonts().get(14));
    ImGui::PushStyleColor(ImGuiCol_Text, colv(0x6B7280));
    text_blank_wrapped(hint);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::Dummy(ImVec2(0, 2 * ppp));
}

// Draws straight into the draw list, so the layout cursor does not move; the caller gets the
// covered rectangle instead. Centred on (100, 50), a text of 40 by 14 pixels covers (80, 43) to
// (120, 57).
TextRect paint_hint_text(ImDrawList* dl, ImVec2 pos, Anchor anchor, std::string_view text,
                         ImFont* font) {
  ImVec2 size =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImVec2 at = pos;
  switch (anchor) {
    case Anchor::kLeftTop: break;
    case Anchor::kCenterCenter: at = ImVec2(pos.x - size.x / 2, pos.y - size.y / 2); break;
    case Anchor::kLeftCenter: at = ImVec2(pos.x, pos.y - size.y / 2); break;
    case Anchor::kRightCenter: at = ImVec2(pos.x - size.x, pos.y - size.y / 2); break;
  }
  if (!text.empty())
    dl->AddText(font, font->FontSize, at, col(0x6B7280), text.data(), text.data() + text.size());
  return TextRect{at, ImVec2(at.x + size.x, at.y + size.y)};
}

// Passing the end pointer means the text needs no terminating zero, and a percent sign in it is
// plain text.
void text_at(std::string_view text, float points, uint32_t colour, bool strong) {
  ImGui::PushFont(fonts().get(points, strong));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void text_wrapped(std::string_view text, float points, uint32_t colour) {
  ImGui::PushFont(fonts().get(points));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(colour));
  text_blank_wrapped(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A negative width stands for the rest of the current line. Lines are measured in the font on top
// of ImGui's stack, so callers push theirs first.
void text_blank_wrapped(std::string_view text, float width) {
  if (width < 0) width = ImGui::GetContentRegionAvail().x;
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  auto measure = [&](std::string_view s) {
    return font->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
  };
  std::string joined;
  for (const std::string& line : wrap_at_blanks(text, std::max(1.0f, width), measure)) {
    joined += line;
    joined += '\n';
  }
  joined.pop_back();              // wrap_at_blanks answers one line at least
  ImGui::PushTextWrapPos(-1.0f);  // broken already; the toolkit's own wrapping stays out
  ImGui::TextUnformatted(joined.data(), joined.data() + joined.size());
  ImGui::PopTextWrapPos();
}

// Text of 180 pixels in a width of 120 takes up 120, is cut with an ellipsis and shows its full
// wording on hover; text of 80 takes up 80 and has no tooltip.
void text_ellipsis(std::string_view text, float points, uint32_t colour, float max_width) {
  ImFont* font = fonts().get(points);
  ImGui::PushFont(font);
  const char* b = text.data();
  const char* e = b + text.size();
  ImVec2 size = ImGui::CalcTextSize(b, e);
  // Read before the Dummy moves the cursor, as the text is then painted over the space the Dummy
  // reserves. The Dummy is also the item the hover test below asks about.
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, max_width);
  ImGui::Dummy(ImVec2(std::min(size.x, w), size.y));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(colour));
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), pos, ImVec2(pos.x + w, pos.y + size.y),
                            pos.x + w, pos.x + w, b, e, &size);
  ImGui::PopStyleColor();
  if (size.x > w && ImGui::IsItemHovered()) hover_text(std::string(text).c_str());
  ImGui::PopFont();
}

namespace {

// The tooltip's text width: 300 points less the padding at its left.
float hover_text_width() {
  // The padding is already scaled by apply_theme: at scale 2 it is 20 pixels, leaving 580 of 600.
  return 300 * fonts().pixels_per_point - ImGui::GetStyle().WindowPadding.x;
}

}  // namespace

// Does not test for hovering itself; the caller decides when to show it. The width is passed on
// because a tooltip sizes itself to its content and so offers no useful width to wrap to.
void hover_text(const char* text) {
  ImGui::PushFont(fonts().get(14));
  ImGui::BeginTooltip();
  text_blank_wrapped(text, hover_text_width());
  ImGui::EndTooltip();
  ImGui::PopFont();
}

// Works out the tooltip's size before it exists, because its top edge depends on its height. Font,
// width and wrapping must stay the same as in hover_text, or the box lands too high or covers the
// item.
void hover_text_above(const char* text) {
  const ImVec2 item = ImGui::GetItemRectMin();
  const float ppp = fonts().pixels_per_point;
  ImGui::PushFont(fonts().get(14));
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  auto measure = [&](std::string_view s) {
    return font->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
  };
  std::vector<std::string> lines = wrap_at_blanks(text, hover_text_width(), measure);
  float text_w = 0;
  for (const auto& l : lines) text_w = std::max(text_w, measure(l));
  ImGui::PopFont();
  const ImGuiStyle& st = ImGui::GetStyle();
  // Two lines of 14 pixels with a vertical padding of 8 and a border of 1 make a box 46 pixels
  // high.
  const ImVec2 box(text_w + st.WindowPadding.x * 2 + st.PopupBorderSize * 2,
                   size * float(lines.size()) + st.WindowPadding.y * 2 + st.PopupBorderSize * 2);
  // The viewport need not start at zero, so both limits are taken from its position. The inner max
  // keeps the upper limit from falling below the lower one when the box is wider than the window,
  // which std::clamp does not allow.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Left-aligned with the item, kept inside the window; above it by a small gap.
  const float x =
      std::clamp(item.x, vp->Pos.x, std::max(vp->Pos.x, vp->Pos.x + vp->Size.x - box.x));
  // For an item at 100 and a box 46 high at scale 1 the top is 50; an item at 30 would give -20,
  // so the box stops at the window's top edge.
  const float y = std::max(vp->Pos.y, item.y - 4 * ppp - box.y);
  // Applies to the next window begun, which must be the tooltip opened by hover_text.
  ImGui::SetNextWindowPos(ImVec2(x, y));
  hover_text(text);
}

}  // namespace qel::shell
