#include "script_ops/host_call.h"

#include "host/host.h"

namespace qel {

namespace {
HostCallFn& replacement() {
  static HostCallFn fn;
  return fn;
}
}  // namespace

HostResult host_call(std::string_view method, const Json& params) {
  if (const HostCallFn& fn = replacement()) return fn(method, params);
  return host_dispatch(method, params);
}

void set_host_call_for_tests(HostCallFn fn) { replacement() = std::move(fn); }

}  // namespace qel
