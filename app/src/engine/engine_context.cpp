/*
 * Keeps a run's state in one thread-local struct of optionals, so each thread sees only its own
 * slots and an empty slot means "not set". The slots are independent: clearing one leaves the
 * others as they were, so a thread that is used again must reset each of them.
 */
#include "engine/engine_context.h"

#include <chrono>

namespace qel {

namespace {
struct RunThreadSlots {
  std::optional<EngineContext> context;
  std::optional<std::string> exit_reason;
  std::optional<std::chrono::steady_clock::time_point> run_clock;
  std::optional<std::string> panic;
};
thread_local RunThreadSlots slots;
}  // namespace

void install_engine_context(AppStateHandle state) {
  slots.context = EngineContext{std::move(state), false};
}
void clear_engine_context() { slots.context.reset(); }

EngineContext& current_engine_context() {
  if (!slots.context) throw EnginePanic("engine ctx");
  return *slots.context;
}
EngineContext* engine_context_or_null() { return slots.context ? &*slots.context : nullptr; }

void set_exit_reason(std::string reason) { slots.exit_reason = std::move(reason); }
void reset_exit_reason() { slots.exit_reason.reset(); }
std::optional<std::string> take_exit_reason() {
  auto r = std::move(slots.exit_reason);
  // A moved-from optional still counts as holding a value; without this reset a second take would
  // answer a leftover string.
  slots.exit_reason.reset();
  return r;
}

void start_run_clock() { slots.run_clock = std::chrono::steady_clock::now(); }
void reset_run_clock() { slots.run_clock.reset(); }
double run_clock_ms() {
  if (!slots.run_clock) return 0.0;
  const auto d = std::chrono::steady_clock::now() - *slots.run_clock;
  return std::chrono::duration<double, std::milli>(d).count();
}

void set_pending_panic(std::string text) {
  // The first panic wins; later ones are dropped until reset_pending_panic.
  if (!slots.panic) slots.panic = std::move(text);
}
std::optional<std::string> pending_panic() { return slots.panic; }
void reset_pending_panic() { slots.panic.reset(); }

}  // namespace qel
