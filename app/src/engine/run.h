// Starting and running a desktop macro: one run at a time, each on its own "macro" thread with a
// 256 MiB stack and a fresh JavaScriptCore context group.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

// The only way a run begins. False (nothing written, nothing changed) while a visual check holds
// the application or another run is active; true once the macro thread exists. Never waits for
// the run.
bool start_macro_run(AppStateHandle state, std::string name, std::string source, Json args,
                     Json context, std::optional<MacroCallOrigin> origin);
// start_macro_run with {} as args and context and no origin.
bool start_macro_run_plain(AppStateHandle state, std::string name, std::string source);

// Descriptors that must still be free for a run to begin (the engine, its event loop, capture and
// overlay connections, files and processes of the macro); with fewer the run fails at once with
// "cannot start: ...".
inline constexpr size_t kRunDescriptorReserve = 64;

struct MacroRunRequest {
  std::string name;
  std::string source;
  std::optional<MacroCallOrigin> caller;
  Json args;
  Json context;
  AppStateHandle state;
  uint64_t generation = 0;  // the failsafe watcher of this run ends when it changes
};

// The body of the macro thread: engine, natives, prelude, extras, macro, outcome, clean-up, and
// `running` cleared as the very last action.
void run_macro_script(MacroRunRequest request);

// The engine label of the "qel API loaded" line, e.g. "JavaScriptCore 2.50.6".
std::string engine_label();
// Whether the execution-time watchdog (the stop of loops that never call the API) is available.
bool stop_watchdog_available();

// The prelude and the extra script as the binary embeds them.
std::string_view prelude_script();
std::string_view extra_script();

}  // namespace qel
