// Run variables: names trimmed and upper-cased by the Unicode rules, so they are case-insensitive;
// eight system variables are answered before the map is consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

// Trimmed of Unicode white space and upper-cased with the full Unicode mapping (ß -> SS).
std::string run_var_key(std::string_view name);

// The value of a system variable for a key, or none for any other key (and for the screen size
// while no display is listed).
std::optional<Json> system_variable(AppState& state, std::string_view key);

}  // namespace qel
