// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult overlay_dispatch(std::string_view, const Json&) {
  return error("border_failed: overlay windows are not available in this build");
}
}  // namespace qel
