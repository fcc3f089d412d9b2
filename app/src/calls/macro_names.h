// The rule for folder-relative JavaScript macro names, shared by the calls between desktop and
// browser macros and the MCP macro tools.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace qel {

// The name unchanged when it ends in ".js" in any letter case, else with ".js" appended. Refused
// ("Macro name must be a folder-relative JavaScript macro name"): empty or blank names, names
// starting with "/" or "\", holding a control character or ":", or with a ".." component.
Result<std::string> check_macro_name(std::string_view name);

}  // namespace qel
