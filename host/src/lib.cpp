#include <vector>

#include "host/host.h"
#include "host/modules.h"
#include "host/params.h"

namespace qel {
namespace {

HostResult answer_version(const Json&, HostContext&) { return Json(kVersion); }

constexpr HostMethod kOwnMethods[] = {
    {"get_version", answer_version},
};

struct Route {
  HostMethod method;
  // Image files, capture targets and the home folder are paths like those of the file methods:
  // the router refuses one holding a NUL before the handler sees it. The file methods check their
  // own path parameters.
  bool check_path;
};

std::vector<Route> join_tables() {
  struct Table {
    HostMethods methods;
    bool check_path;
  };
  const Table tables[] = {
      {kOwnMethods, true},
      {settings_methods(), true},
      {clipboard_methods(), true},
      {image_search_methods(), true},
      {visual_compatibility_methods(), true},
      {input_methods(), true},
      {browser_windows_methods(), true},
      {screen_rules_methods(), true},
      {ocr_module_methods(), true},
      {overlays_methods(), true},
      {files_methods(), false},
  };
  std::vector<Route> routes;
  for (const Table& t : tables) {
    for (const HostMethod& m : t.methods) routes.push_back(Route{m, t.check_path});
  }
  return routes;
}

// Never destroyed: detached threads (a macro run, an extension connection) may still dispatch
// while the process exits and its static objects are torn down.
const std::vector<Route>& routes() {
  static const std::vector<Route>& joined = *new std::vector<Route>(join_tables());
  return joined;
}

}  // namespace

HostMethods host_methods() {
  static const std::vector<HostMethod> methods = [] {
    std::vector<HostMethod> out;
    for (const Route& r : routes()) out.push_back(r.method);
    return out;
  }();
  return methods;
}

HostResult host_dispatch(std::string_view method, const Json& params) {
  return host_dispatch(desktop_context(), method, params);
}

HostResult host_dispatch(HostContext& ctx, std::string_view method, const Json& params) {
  for (const Route& r : routes()) {
    if (r.method.name != method) continue;
    if (r.check_path) {
      if (auto refused = nul_refusal(params, {"path"})) return error("bad_params: " + *refused);
    }
    return r.method.run(params, ctx);
  }
  return unknown_method(method);
}

HostResult call_method(HostContext& ctx, std::string_view method, const Json& params) {
  if (ctx.call != nullptr) return ctx.call(ctx, method, params);
  return host_dispatch(ctx, method, params);
}

}  // namespace qel
