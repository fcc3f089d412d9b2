// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult zclick_dispatch(std::string_view, const Json&) {
  return error("input_failed: desktop input is not available in this build");
}
}  // namespace qel
