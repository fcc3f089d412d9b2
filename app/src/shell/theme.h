// The main window's look: the light theme, text styles, spacing and fonts, and the drawing helpers
// every panel shares.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "shell/panel_rules.h"

namespace qel::shell {

inline uint32_t hex_of(Rgb c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }
inline ImU32 col(Rgb c, uint8_t alpha = 255) { return IM_COL32(c.r, c.g, c.b, alpha); }
inline ImU32 col(uint32_t hex, uint8_t alpha = 255) { return col(rgb(hex), alpha); }
inline ImVec4 colv(uint32_t hex, float alpha = 1.0f) {
  Rgb c = rgb(hex);
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

// Fonts by size in points; `strong` picks the bold face.
struct FontSet {
  float pixels_per_point = 1.0f;
  ImFont* get(float points, bool strong = false) const;
  ImFont* mono(float points) const;
};
const FontSet& fonts();

// Adds the window's fonts to the atlas (DejaVu from the system's font folder, the built-in font
// where a file is missing), sets the theme and the text styles.
void apply_theme(float pixels_per_point);

// The program's button: strong text in `text`, the fill, a border (#D9E5F2 on white, else the
// fill's colour), corner radius 8, at least `min_width` x `min_height` points.
bool styled_button(const char* label, uint32_t fill, uint32_t text, float min_width,
                   float min_height = 32, bool enabled = true);

// The width in pixels that styled_button gives `label` (its text up to "##").
float styled_button_width(const char* label, float min_width);

// A section heading of the Settings tab.
void section_heading(const char* title, const char* hint);

enum class Anchor { kLeftTop, kCenterCenter, kLeftCenter, kRightCenter };
// Paints one line of hint-grey text with its anchor at `pos`; answers the text's rectangle.
struct TextRect {
  ImVec2 min, max;
};
TextRect paint_hint_text(ImDrawList* dl, ImVec2 pos, Anchor anchor, std::string_view text,
                         ImFont* font);

// Text painted at a size with a colour, from the current cursor; advances the layout.
void text_at(std::string_view text, float points, uint32_t colour, bool strong = false);
// The same, wrapped at the right edge of the content area.
void text_wrapped(std::string_view text, float points, uint32_t colour);
// Text in the current font and colour from the cursor, its lines broken at blanks only
// (wrap_at_blanks) to fit `width` pixels, by default the room left to the content area's right
// edge. Every line starts at the cursor's x, so a text beside a label wraps under itself.
void text_blank_wrapped(std::string_view text, float width = -1);
// One line cut with an ellipsis at `max_width`; hovering a cut line shows it whole.
void text_ellipsis(std::string_view text, float points, uint32_t colour, float max_width);
// A tooltip of at most 300 points' width.
void hover_text(const char* text);
// The same tooltip with its lower edge just above the item last drawn instead of under the
// pointer, for items near the window's lower edge whose tooltip would cover their neighbours.
void hover_text_above(const char* text);

}  // namespace qel::shell
