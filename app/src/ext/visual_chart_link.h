// Where the extension's "visual_chart" requests meet the visual-compatibility chart of the main
// window. The chart installs its handler once at start-up; the link only forwards requests and
// wraps the answers.
#pragma once

#include <cstdint>
#include <functional>

#include "host/json.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

// The connection id of the asking peer and the whole visual_chart message; answers the "result"
// of the reply or the error text to send.
using VisualChartHandler = std::function<Result<Json>(const AppStateHandle& state,
                                                      uint64_t connection_id, const Json& message)>;

// Replaces the handler (an empty one removes it). Process-wide.
void install_visual_chart_handler(VisualChartHandler handler);

// The installed handler's answer; without one, "visual_chart: the desktop chart is not available".
Result<Json> visual_chart_request(const AppStateHandle& state, uint64_t connection_id,
                                  const Json& message);

}  // namespace qel
