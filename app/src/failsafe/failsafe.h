// The failsafe watcher: lets the user abort a running desktop macro with Esc or by moving the
// pointer into the configured screen corner, even while the macro moves the pointer and types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "shared/app_state.h"

namespace qel {

// Where the watcher reads the key and the pointer (screen points).
class FailsafeInputs {
 public:
  virtual ~FailsafeInputs() = default;
  virtual bool esc_down() = 0;
  // Esc went down since the last call, also when it is up again (a tap between two polls).
  virtual bool esc_pressed_since_last() { return false; }
  virtual std::optional<std::pair<double, double>> pointer() = 0;
};

// Esc from XQueryKeymap and the XInput2 raw key presses on a connection of its own; the pointer
// from the host's get_mouse_position over the state's road, else XQueryPointer (root
// coordinates). Without a display Esc reads up.
std::unique_ptr<FailsafeInputs> make_x11_failsafe_inputs(AppStateHandle state);

// A number that changes at every run start: a watcher ends when it no longer matches, so a run
// that ends and a new one that starts within one poll never leave two watchers on the new run.
uint64_t current_run_generation();
uint64_t advance_run_generation();

inline constexpr int kFailsafePollMs = 50;
inline constexpr double kCornerHalfWidth = 12.0;
inline constexpr int kOwnEscGraceMs = 400;

// Body of the "failsafe" thread of the run with this generation.
void failsafe_watch(AppStateHandle state, uint64_t generation);
void failsafe_watch_with(AppStateHandle state, uint64_t generation, FailsafeInputs& inputs);

}  // namespace qel
