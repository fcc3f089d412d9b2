/*
 * Holds one process-wide chart handler behind a mutex and passes requests to it.
 */
#include "ext/visual_chart_link.h"

#include <mutex>

namespace qel {
namespace {

std::mutex g_mu;
VisualChartHandler g_handler;

}  // namespace

void install_visual_chart_handler(VisualChartHandler handler) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(handler);
}

Result<Json> visual_chart_request(const AppStateHandle& state, uint64_t connection_id,
                                  const Json& message) {
  VisualChartHandler handler;
  {
    // The handler is copied under the lock and called outside it, so a slow handler blocks no
    // other request and may itself install another.
    std::lock_guard lk(g_mu);
    handler = g_handler;
  }
  if (!handler) return error("visual_chart: the desktop chart is not available");
  return handler(state, connection_id, message);
}

}  // namespace qel
