// The client of the local MCP bridge: one WebSocket connection at a time to 127.0.0.1 at the
// configured port, tool calls on the workers of tool_call_queue, results sent back in turns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/json.h"
#include "mcp/mcp_tools.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

// Body of the "mcp" thread. Runs until the process ends (or `quit` is set: tests).
void run_mcp_bridge_client(AppStateHandle state, const std::atomic<bool>* quit = nullptr);

// One connection. Success: ended because the bridge was switched off; otherwise why it ended.
VoidResult run_mcp_bridge_session(AppStateHandle state, uint16_t port, const std::string& token,
                                  const std::atomic<bool>* quit = nullptr);

// How many tool calls wait or run now (tool_call_queue: kToolCallWorkers run at once, the rest
// wait their turn, a call past kToolCallCapacity is answered busy as an error result).
size_t tool_calls_in_flight();

// The status detail for a failed connection or read.
std::string bridge_error_hint(std::string_view text);

// The "tool_result" message of one finished call.
Json tool_result_message(const Json& id, const ToolOutcome& outcome);

}  // namespace qel
