#include "script_ops/host_call.h"

#include "host/host.h"
#include "host/host_context.h"

namespace qel {

namespace {
HostCallWithModeFn& replacement() {
  static HostCallWithModeFn fn;
  return fn;
}
}  // namespace

HostResult host_call(std::string_view method, const Json& params) {
  return host_call(method, params, CaptureMode::kDefault);
}

HostResult host_call(std::string_view method, const Json& params, CaptureMode mode) {
  if (const HostCallWithModeFn& fn = replacement()) return fn(method, params, mode);
  if (mode == CaptureMode::kDefault) return host_dispatch(method, params);
  // The desktop's facilities, with this call's mode.
  HostContext ctx = desktop_context();
  ctx.capture_mode = mode;
  return host_dispatch(ctx, method, params);
}

void set_host_call_for_tests(HostCallFn fn) {
  if (!fn) {
    replacement() = nullptr;
    return;
  }
  replacement() = [fn = std::move(fn)](std::string_view method, const Json& params, CaptureMode) {
    return fn(method, params);
  };
}

void set_host_call_with_mode_for_tests(HostCallWithModeFn fn) { replacement() = std::move(fn); }

}  // namespace qel
