// The geometry of the overlays: outlines and shades as strips, the input cues' shapes, and the
// length of a banner's text.
#include <algorithm>
#include <cmath>

#include "overlays/worker_state.h"
#include "platform/saturate.h"

namespace qel::border {

// std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3; the rounding comes
// before the narrowing to 32 bits.
int32_t nearest(double v) { return saturate_cast<int32_t>(std::round(v)); }

std::array<OverlayRect, 4> outline_strips(const OverlayRect& r, int32_t thickness) {
  // Half the shorter side is the limit, so that opposite strips meet at most in the middle. The
  // floor of 1 comes second, because a side of 1 pixel gives 1 / 2 = 0 and the strips would
  // vanish.
  int32_t t = std::min({thickness, r.width / 2, r.height / 2});
  t = std::max(t, 1);
  // The top and bottom strips take the corners; the side strips start t lower and are 2 * t
  // shorter, so no corner is covered twice.
  return {OverlayRect{r.x, r.y, r.width, t}, OverlayRect{r.x, r.y + r.height - t, r.width, t},
          OverlayRect{r.x, r.y + t, t, r.height - 2 * t},
          OverlayRect{r.x + r.width - t, r.y + t, t, r.height - 2 * t}};
}

std::array<OverlayRect, 4> shade_strips(const OverlayRect& hole, const OverlayRect& outer) {
  // The hole is first clipped to the outer rectangle, and the strips are measured from the clipped
  // edges, so a hole that sticks out on one side gives that side a strip of size 0.
  const int32_t top = std::max(hole.y, outer.y);
  const int32_t bottom = std::min(hole.y + hole.height, outer.y + outer.height);
  const int32_t left = std::max(hole.x, outer.x);
  const int32_t right = std::min(hole.x + hole.width, outer.x + outer.width);
  const int32_t band = bottom - top;
  return {OverlayRect{outer.x, outer.y, outer.width, top - outer.y},
          OverlayRect{outer.x, bottom, outer.width, outer.y + outer.height - bottom},
          OverlayRect{outer.x, top, left - outer.x, band},
          OverlayRect{right, top, outer.x + outer.width - right, band}};
}

CueGeometry cue_geometry(CueKind kind, int32_t radius) {
  CueGeometry g;
  // A seventh of the radius, but 3 while that is below 4: radius 27 gives 3, radius 28 gives 4.
  auto pen_for = [](int32_t r) { return r / 7 >= 4 ? r / 7 : 3; };
  switch (kind) {
    case CueKind::kClick:
      g.radius = std::max(radius, 8);
      g.pen = pen_for(g.radius);
      g.side = 2 * (g.radius + g.pen) + 8;
      g.duration_ms = 450;
      break;
    case CueKind::kMove:
      g.radius = std::max(45 * radius / 100, 6);
      g.pen = pen_for(g.radius);
      g.side = 2 * g.radius + 16;
      g.duration_ms = 250;
      break;
    // duration_ms keeps its default of 0 for this kind, unlike the others.
    case CueKind::kDown:
      g.radius = std::max(2 * radius / 5, 5);
      g.pen = 2;
      g.side = 2 * g.radius + 12;
      break;
    case CueKind::kUp:
      g.radius = std::max(7 * radius / 10, 8);
      g.pen = pen_for(g.radius);
      g.side = 2 * (g.radius + g.pen) + 8;
      g.duration_ms = 450;
      break;
    case CueKind::kType:
      g.radius = std::max(55 * radius / 100, 8);
      g.pen = pen_for(g.radius);
      g.side = 2 * g.radius + 16;
      g.duration_ms = 400;
      break;
  }
  return g;
}

size_t utf16_length(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = uint8_t(text[i]);
    // Continuation bytes (10xxxxxx) are skipped, so a character is counted once, at its lead byte.
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte from 0xF0 starts a four-byte sequence, a character above U+FFFF, which UTF-16
    // writes as a surrogate pair.
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

}  // namespace qel::border
