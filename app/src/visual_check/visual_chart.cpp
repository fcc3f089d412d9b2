/*
 * Answers the extension's chart requests by changing or reading the shared lease that the chart
 * view draws from. A show starts the lease and zeroes its frame count, the view counts the frames
 * it draws, and a capture goes ahead once two are drawn, the lease is alive and no complaint
 * stands. The busy and ownership checks come before any action is carried out.
 */
#include "visual_check/visual_chart.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "ext/visual_chart_link.h"
#include "host/visual_compatibility.h"
#include "host/json.h"

namespace qel {

namespace {

Json scale_json(float scale) {
  // JSON has no infinity or NaN, so such a scale is sent as null.
  return std::isfinite(scale) ? Json(static_cast<double>(scale)) : Json(nullptr);
}

// Ready looks at the frame count alone, so it stays true after a hide or while the chart is too
// small.
Json status_answer(const VisualCheckLease& lease) {
  return Json{{"error", lease.problem_text},
              {"ready", lease.chart_frames >= 2},
              {"scale", scale_json(lease.scale)}};
}

// Only a JSON integer (no fraction, no exponent: the parser keeps those as floats) in 0..2^32-1.
std::optional<uint32_t> read_nonce(const Json& message) {
  auto it = message.find("nonce");
  if (it == message.end()) return std::nullopt;
  const std::optional<uint64_t> v = json_non_negative_integer(&*it);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

Result<Json> handle_visual_chart(AppState& s, uint64_t connection_id, const Json& message) {
  bool self_testing;
  {
    // The self-test lock is released before the lease lock is taken, so the two are never held
    // together here.
    auto st = s.self_test.lock();
    self_testing = st->measuring || st->claimed;
  }
  if (s.running_flag.load() || browser_run_active(s) || self_testing) {
    return error("Finish the running macro or self-test before checking visual compatibility.");
  }
  // A missing or non-string action counts as show, which then still needs a nonce.
  std::string action = "show";
  if (message.is_object()) {
    auto it = message.find("action");
    if (it != message.end() && it->is_string()) action = it->get<std::string>();
  }
  const Instant now = std::chrono::steady_clock::now();
  float scale;
  {
    auto lease = s.visual_lease.lock();
    if (lease->alive(now) && lease->owner_connection != connection_id) {
      return error("Another visual compatibility check is using the app. Wait for it to finish.");
    }
    if (action == "show") {
      // The nonce is read before the lease is touched, so a refusal changes nothing.
      auto nonce = message.is_object() ? read_nonce(message) : std::nullopt;
      if (!nonce) return error("visual_chart requires a 32-bit nonce");
      lease->problem_text.clear();
      lease->until = now + std::chrono::seconds(30);
      lease->owner_connection = connection_id;
      lease->chart_frames = 0;
      lease->nonce = *nonce;
      lease->scale = 0.0f;
      // The lease lock is held while the window is told: lease before GUI context.
      if (auto gui = s.gui_context.get()) {
        gui->raise_window();
        gui->request_repaint();
      }
      return status_answer(*lease);
    }
    if (action == "status") return status_answer(*lease);
    if (action == "hide") {
      lease->until.reset();
      return status_answer(*lease);
    }
    if (action != "capture") {
      return error("visual_chart: supported actions are show, status, capture, hide");
    }
    if (!(lease->chart_frames >= 2 && lease->alive(now) && lease->problem_text.empty())) {
      return error("The desktop chart is not ready. " + lease->problem_text);
    }
    // Copied out so that the capture runs without the lease lock, which the chart view takes for
    // every frame it draws.
    scale = lease->scale;
  }
  Json hint = nullptr;
  {
    auto vars = s.run_vars.lock();
    auto it = vars->find("!APP_WINDOW");
    if (it != vars->end()) hint = it->second;
  }
  HostResult captured = capture_visual_compat(Json{{"displayHint", hint}}, desktop_context());
  if (!captured) return error(captured.error());
  return Json{{"capture", *captured}, {"scale", scale_json(scale)}};
}

void install_visual_chart_handling() {
  install_visual_chart_handler([](const AppStateHandle& state, uint64_t id, const Json& message) {
    return handle_visual_chart(*state, id, message);
  });
}

}  // namespace qel
