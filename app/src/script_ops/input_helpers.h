// The input pieces the engine itself needs: sending key sequences (with the Esc stamp the failsafe
// reads and the list of keys a macro holds), releasing keys after a stopped run, the pointer
// position, and the display border shown once a run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_context.h"
#include "host/host_result.h"
#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

// host send_text with the params object. A text holding KEY_ESC (ASCII letters compared
// upper-cased) stamps last_key_input just before and just after the call. A text sent with hold
// true joins the list of held texts until the same text is sent with hold false.
HostResult desktop_send_text(AppState& state, const Json& params);

// The texts sent with hold true and not released since, oldest first.
std::vector<std::string> held_key_texts();

// Releases what macros hold: every held text (most recent first), then the arrow keys, space and
// the four modifiers. Errors are ignored; releasing a key that is up is harmless.
void release_held_keys(AppState& state);

// host get_mouse_position as (x, y) in screen points; none on an error or another shape.
std::optional<std::pair<double, double>> mouse_position(AppState& state);

// Shows the display border at the first desktop action of a run when animations are on.
void show_border_once(EngineContext& ctx);

}  // namespace qel
