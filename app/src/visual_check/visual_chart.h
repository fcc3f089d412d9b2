// The extension's "visual_chart" requests: a 30 s lease of the main window to one extension
// connection, the chart's state for that connection, and the capture of the chart.
#pragma once

#include <cstdint>

#include "host/json.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

// The complaint the chart view writes while it does not fit the window.
inline constexpr const char* kChartTooSmallText =
    "Enlarge the desktop app window to show the entire chart.";

// Answers one request ({"action", "nonce"}) from connection `connection_id`: the status or capture
// answer, or the refusal text.
Result<Json> handle_visual_chart(AppState& s, uint64_t connection_id, const Json& message);

// Installs handle_visual_chart as the extension link's visual_chart handler.
void install_visual_chart_handling();

}  // namespace qel
