// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult ocr_dispatch(std::string_view, const Json&) {
  return error("ocr_failed: text recognition is not available in this build");
}
}  // namespace qel
