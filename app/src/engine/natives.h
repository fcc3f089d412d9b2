// The seven global native functions behind the qel prelude.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace qel {

// Registers __qel_bridge, __qel_pause, __qel_exit, __qel_get, __qel_set, __qel_log and __qel_now
// (with their declared argument counts) on the context's global object. The error is the
// engine's text.
VoidResult register_natives(JSGlobalContextRef ctx);

// Ops that write no "Executing" line.
bool is_quiet_op(std::string_view op);

// "Executing: qel <op> <args> (<ms> ms)" with the args cut to 120 characters and "…".
std::string executing_line(std::string_view op, std::string_view args_json, long long ms);

}  // namespace qel
