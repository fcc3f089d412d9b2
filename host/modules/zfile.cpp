// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult zfile_dispatch(std::string_view method, const Json&) { return unknown_method(method); }
}  // namespace qel
