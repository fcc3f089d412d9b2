// Browser-to-desktop macro calls: an extension connection's "macro_call" starts a desktop macro
// as a run that carries its origin; the result goes back on that connection once the run's own
// log lines have been forwarded there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script_ops/op_args.h"
#include "host/json.h"
#include "platform/result.h"
#include "shared/app_state.h"

namespace qel {

inline constexpr size_t kMacroCallIdMaxBytes = 160;

// The fields of one extension session that the macro calls read and write. The session's own
// thread is the only one that touches them.
struct MacroCallSession {
  uint64_t connection_id = 0;
  uint64_t last_log_seq = 0;                  // the last run-log line forwarded to the peer
  std::optional<Json> pending_run_done;       // "id" of a run_script run whose run_done is due
  std::optional<std::string> call_in_flight;  // id of this connection's accepted macro_call
};

// True when the record belongs to `connection_id` and `message.id` is a string equal to its call
// id, byte for byte.
bool matches_call_of_connection(uint64_t connection_id, const Json& message,
                                const MacroCallOrigin& record);
bool matches_call_of_connection(uint64_t connection_id, const Json& message,
                                const BrowserCall& record);

// Handles "macro_call". Answers the refusal to send at once ("macro_call_done" with ok false), or
// nullopt once the run has started and `call_in_flight` is set.
std::optional<Json> handle_macro_call(const AppStateHandle& state, MacroCallSession& session,
                                      const Json& message);

// One step of the session's turn: the stored "macro_call_done" of the call in flight, taken out
// of the pending results once the run is over and the peer has seen the log up to its lastSeq.
// `call_in_flight` is cleared when a message is answered.
std::optional<Json> deliver_macro_call_result(AppState& s, MacroCallSession& session);

// "cancel_macro_call": stops the running desktop macro when this connection's call started it.
void cancel_macro_call(AppState& s, uint64_t connection_id, const Json& message);

struct DesktopMacro {
  std::string file_name;  // folder-relative, ".js" added when missing
  std::string source;
};
// The desktop macro of a folder-relative name, read from inside the macro folder.
Result<DesktopMacro> resolve_desktop_macro(std::string_view name);

// The called macro's context: browser areas (physical pixels) turned into screen points with the
// displays given, "scope" set to "desktop".
Result<Json> resolve_call_context(Json context, const std::vector<AppDisplay>& displays);

// The whole file as text; refused when it is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace qel
