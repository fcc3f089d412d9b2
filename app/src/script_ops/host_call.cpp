/*
 * Passes host calls either to a replacement function held by the state's road or to the desktop's
 * router, and carries the capture mode along.
 */
#include "script_ops/host_call.h"

#include "host/host.h"
#include "host/host_context.h"
#include "shared/app_state.h"

namespace qel {

HostRoad::HostRoad(HostCallFn fn) {
  // Wrapping an empty function would make `replacement_` non-empty, and the first call would then
  // throw std::bad_function_call.
  if (!fn) return;
  replacement_ = [fn = std::move(fn)](std::string_view method, const Json& params, CaptureMode) {
    return fn(method, params);
  };
}

HostResult HostRoad::call(std::string_view method, const Json& params, CaptureMode mode) const {
  if (replacement_) return replacement_(method, params, mode);
  if (mode == CaptureMode::kDefault) return host_dispatch(method, params);
  // The desktop's facilities, with this call's mode.
  HostContext ctx = desktop_context();
  // Set on a local context, so the mode ends with this call.
  ctx.capture_mode = mode;
  return host_dispatch(ctx, method, params);
}

HostResult host_call(AppState& state, std::string_view method, const Json& params) {
  return state.host.call(method, params, CaptureMode::kDefault);
}

HostResult host_call(AppState& state, std::string_view method, const Json& params,
                     CaptureMode mode) {
  return state.host.call(method, params, mode);
}

}  // namespace qel
