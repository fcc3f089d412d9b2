// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult clipboard_dispatch(std::string_view, const Json&) {
  return error("clipboard_busy: the clipboard is not available in this build");
}
}  // namespace qel
