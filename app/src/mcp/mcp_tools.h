// The tools that AI agents reach through the MCP bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

struct ToolOutcome {
  bool ok = true;
  std::string text;                  // the answer, or the error text on failure
  std::optional<std::string> image;  // base64 PNG (the screenshot only)

  static ToolOutcome success(std::string t, std::optional<std::string> img = std::nullopt) {
    return {true, std::move(t), std::move(img)};
  }
  static ToolOutcome failure(std::string t) { return {false, std::move(t), std::nullopt}; }
};

// Bytes of log lines a run_status answer carries at most (the largest run_macro log tail): up to
// 100 lines of 64 KiB each would otherwise be joined for every call, however many run at once.
inline constexpr size_t kRunStatusLogLimit = 40000;

// Selects the tool by its exact name; never fails otherwise. May block for minutes (run_macro).
ToolOutcome dispatch_mcp_tool(const AppStateHandle& state, std::string_view tool, const Json& args);

// The run-result text of a run started when the log's last sequence number was `start_seq`.
std::string wait_for_run_result(AppState& state, uint64_t start_seq, uint64_t log_limit);

// "<name>.js" unless the name already ends with ".js" (case-sensitive).
std::string macro_file_name(std::string_view name);

// The fixed guide to the desktop script API.
const std::string& authoring_guide();

// The size the screenshot tool sends a picture of this size at (at most 1600 pixels wide).
std::pair<uint32_t, uint32_t> screenshot_size(uint32_t width, uint32_t height);

}  // namespace qel
