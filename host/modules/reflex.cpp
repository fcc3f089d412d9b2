// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult still_reflex_dispatch(std::string_view, const Json&) {
  return error("capture_failed: stillness waits and screen rules are not available in this build");
}
}  // namespace qel
