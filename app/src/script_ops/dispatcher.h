// The script op dispatcher: every qel operation of a desktop macro arrives here as an op name and
// a JSON value of arguments. Ops are entries of one table keyed by the exact name; each ops_*.cpp
// file adds its entries with QEL_BRIDGE_OPS, so a new group of ops is a new file:
//
//   namespace {
//   BridgeResult op_zwheel(EngineContext& ctx, const Json& args) { ... }
//   }
//   QEL_BRIDGE_OPS(input_ops, {
//       {"zWheel", op_zwheel},
//   });
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_context.h"
#include "host/json.h"
#include "platform/result.h"

namespace qel {

// A JSON value (null: no value; the script sees undefined) or an error text (the script sees an
// Error with that message).
using BridgeResult = Result<Json>;

inline constexpr const char* kStopError = "__qel_stop__: stopped by the user";

using OpHandler = BridgeResult (*)(EngineContext& ctx, const Json& args);

struct OpEntry {
  const char* name;
  OpHandler handler;
};

// Adds entries to the table at load time (nothing else happens then). A name registered twice is
// a programming error: the first entry stays and the process prints the name once to stderr.
struct OpRegistration {
  OpRegistration(std::initializer_list<OpEntry> entries);
};

#define QEL_BRIDGE_OPS(group, ...) \
  static const ::qel::OpRegistration qel_bridge_ops_##group(__VA_ARGS__)

// Refuses everything once the stop flag is set; then the table; then the browser-only names;
// then the unknown-op answer. Runs on the macro thread, one op at a time.
BridgeResult dispatch_bridge_op(EngineContext& ctx, std::string_view op, const Json& args);

// The op names the table holds, sorted (tests, diagnostics).
std::vector<std::string> registered_op_names();

// Every name the registrations gave, in load order, one registered twice listed twice (tests).
std::vector<std::string> registered_op_entries();

// The API name that the browser refusal names for a browser-only op; empty for other names.
std::string_view browser_only_api_name(std::string_view op);

// "{api} needs the browser — ..." with the connected-extension suffix when `extension_connected`.
std::string browser_refusal_text(std::string_view api_name, bool extension_connected);
std::string unknown_op_text(std::string_view op);

// Wall-clock milliseconds since 1970 with fraction; 0 for a clock before 1970.
double epoch_millis();

}  // namespace qel
