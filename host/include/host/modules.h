// Module handlers behind the router. Each module lists its methods once, in one table of names and
// handlers; the router answers the names of all the tables, and each module's own dispatcher
// answers the names of its table and "Unknown method: <name>" for every other name.
#pragma once

#include <span>
#include <string_view>

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

// A handler that acts through the facilities of the context it is handed.
using ContextHandler = HostResult (*)(const Json& params, HostContext& ctx);

// One host method: the name it is called by and the handler that answers it, run over the context
// the router is handed (the desktop's own when it is handed none, stand-ins in tests).
struct HostMethod {
  std::string_view name;
  ContextHandler run;
};
using HostMethods = std::span<const HostMethod>;

// The handler of `method` in `methods` run over `ctx`, or "Unknown method: <name>".
inline HostResult answer_from(HostMethods methods, std::string_view method, const Json& params,
                              HostContext& ctx) {
  for (const HostMethod& m : methods) {
    if (m.name == method) return m.run(params, ctx);
  }
  return unknown_method(method);
}

// The same over the desktop's own context.
inline HostResult answer_from(HostMethods methods, std::string_view method, const Json& params) {
  return answer_from(methods, method, params, desktop_context());
}

// A handler that needs only the parameters.
template <HostResult (*F)(const Json&)>
HostResult params_only(const Json& params, HostContext&) {
  return F(params);
}

// Each module's table.
HostMethods image_search_methods();     // image search, capture, displays
HostMethods input_methods();            // input, colour regions, pixel reads, frame search
HostMethods browser_windows_methods();  // browser windows and permissions
HostMethods screen_rules_methods();     // wait_for_still, reflex_run
HostMethods clipboard_methods();
HostMethods ocr_module_methods();  // text recognition, through the loaded recognition module
HostMethods overlays_methods();
HostMethods files_methods();  // the file methods and run_process
HostMethods visual_compatibility_methods();
HostMethods settings_methods();  // settings, launch and the home folder

HostResult cv_dispatch(std::string_view method, const Json& params);
HostResult zclick_dispatch(std::string_view method, const Json& params);
HostResult still_reflex_dispatch(std::string_view method, const Json& params);
HostResult clipboard_dispatch(std::string_view method, const Json& params);
// The text-recognition methods; a text wait reads the screen through the context's captures in
// its mode (the first form: the desktop's captures in the default mode).
HostResult ocr_dispatch(std::string_view method, const Json& params);
HostResult ocr_dispatch(HostContext& ctx, std::string_view method, const Json& params);
// The text-recognition methods once the recognition module is loaded, "ocr_failed: text
// recognition module: ..." when it cannot be.
HostResult ocr_module_dispatch(HostContext& ctx, std::string_view method, const Json& params);
HostResult overlay_dispatch(std::string_view method, const Json& params);
// The file methods and run_process.
HostResult zfile_dispatch(std::string_view method, const Json& params);

// Every method the router answers, all the tables joined, in the order it looks them up.
HostMethods host_methods();

}  // namespace qel
