// Module handlers behind the router. Each module lists its methods once, in one table of names and
// handlers; the router answers the names of all the tables, and each module's own dispatcher
// answers the names of its table and "Unknown method: <name>" for every other name.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

// A handler that acts through the facilities of the context it is handed.
using ContextHandler = HostResult (*)(const Json& params, HostContext& ctx);

// One host method: the name it is called by and the handler that answers it. A method of a module
// whose handlers take their facilities from a context also has `run`, which the router calls with
// the context it is given; `handler` runs it over the desktop's own.
struct HostMethod {
  std::string_view name;
  HostHandler handler;
  ContextHandler run = nullptr;
};
using HostMethods = std::span<const HostMethod>;

// The handler of `method` in `methods`, or "Unknown method: <name>".
inline HostResult answer_from(HostMethods methods, std::string_view method, const Json& params) {
  for (const HostMethod& m : methods) {
    if (m.name == method) return m.handler(method, params);
  }
  return unknown_method(method);
}

// The handler of `method` in `methods` run over `ctx`: over its facilities for a method that takes
// them from a context, else as answer_from does.
inline HostResult answer_from(HostMethods methods, std::string_view method, const Json& params,
                              HostContext& ctx) {
  for (const HostMethod& m : methods) {
    if (m.name != method) continue;
    return m.run != nullptr ? m.run(params, ctx) : m.handler(method, params);
  }
  return unknown_method(method);
}

// The handler of a row {name, over_desktop<F>, F}: F over the desktop's own context.
template <ContextHandler F>
HostResult over_desktop(std::string_view, const Json& params) {
  return F(params, desktop_context());
}

// A handler that needs only the parameters.
template <HostResult (*F)(const Json&)>
HostResult params_only(std::string_view, const Json& params) {
  return F(params);
}

// A method that runs over a context: the desktop's own facilities behind the router, stand-ins in
// tests.
struct ContextMethod {
  std::string_view name;
  ContextHandler run;
};

// The router's table for a module whose methods run over a context: one method per row of `rows`,
// run over the context the router is handed (the desktop's when it is handed none). The names
// stay written once, in `rows`.
template <const auto& rows>
constexpr auto methods_over_context() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<HostMethod, sizeof...(I)>{HostMethod{
        rows[I].name,
        [](std::string_view, const Json& params) { return rows[I].run(params, desktop_context()); },
        rows[I].run}...};
  }
  (std::make_index_sequence<std::size(rows)>{});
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
HostResult ocr_dispatch(std::string_view method, const Json& params);
// The text-recognition methods once the recognition module is loaded, "ocr_failed: text
// recognition module: ..." when it cannot be.
HostResult ocr_module_dispatch(std::string_view method, const Json& params);
HostResult overlay_dispatch(std::string_view method, const Json& params);
// The file methods and run_process.
HostResult zfile_dispatch(std::string_view method, const Json& params);

// Every method the router answers, all the tables joined, in the order it looks them up.
HostMethods host_methods();

}  // namespace qel
