#include "platform/displays.h"

namespace qel::platform {
Result<DisplayLayout> read_display_layout() { return error("XRRGetMonitors: not yet available"); }
Result<ScreenMapping> read_screen_mapping() { return error("XRRGetMonitors: not yet available"); }
double display_scale(Display*) { return 1.0; }
std::optional<ForegroundWindow> foreground_window() { return std::nullopt; }
}  // namespace qel::platform
