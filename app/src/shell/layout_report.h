// A checking mode of the window for tests and layout work: with QEL_LAYOUT_REPORT=<file> in the
// environment, every frame that differs from the last leaves a JSON report in that file (replaced
// in one step) of where the frame's items ended against the windows that show them:
//   {"size": [w, h], "windows": [{"name", "rect": [x0, y0, x1, y1], "padding": [x, y], "popup"}],
//    "overflows": [{"window", "kind": "items" | "text", "ends": [x0, y0, x1, y1],
//                   "bounds": [x0, y0, x1, y1]}],
//    "marks": {"<name>": [x0, y0, x1, y1]}, "active": ["<name>"]}
// All in points of the window. "items": the laid-out items of a window reach past its visible
// inner area on an axis it cannot scroll. "text": drawn glyphs cross the clip rectangle they were
// drawn with (text cut at a card's edge). Marks name single items for a test to find; "active"
// names the marked items that take the keys or are held down in that frame.
#pragma once

#include "host/json.h"

namespace qel::gui {

bool layout_report_on();
// Records the last item under `name` for this frame's report; nothing unless the report is on.
void layout_mark(const char* name);
// The report of the frame just rendered (after ImGui::Render).
Json layout_report(float pixels_per_point);
// Writes the report when the mode is on and it changed; clears this frame's marks.
void write_layout_report(float pixels_per_point);
// A frame that is not drawn leaves no report: its marks are dropped.
void skip_layout_report();

}  // namespace qel::gui
