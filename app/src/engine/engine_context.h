// What the macro thread carries for its run: the engine context (the state handle and whether the
// display border was shown), the exit reason set by qel.exit, the run clock, and a pending panic.
// All of it is thread-local: the natives and the script operations run on the macro thread only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "shared/app_state.h"

namespace qel {

struct EngineContext {
  AppStateHandle state;
  bool border_shown = false;  // the display border was shown in this run
};

// A broken internal invariant inside a run. The run's guard turns it into
// "internal error (panic): <what>".
struct EnginePanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void install_engine_context(AppStateHandle state);
void clear_engine_context();
// The installed context; throws EnginePanic("engine ctx") on a thread without one.
EngineContext& current_engine_context();
EngineContext* engine_context_or_null();

void set_exit_reason(std::string reason);
void reset_exit_reason();
std::optional<std::string> take_exit_reason();

void start_run_clock();
void reset_run_clock();
// Milliseconds (with fraction) since the run clock was started; 0 when it is not set.
double run_clock_ms();

// A panic caught inside a native: the natives keep failing and the watchdog ends the evaluation
// so that the run ends with it even if the script catches the error it was turned into.
void set_pending_panic(std::string text);
std::optional<std::string> pending_panic();
void reset_pending_panic();

}  // namespace qel
