// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult visual_compat_report(std::string_view, const Json&) {
  return error("capture_failed: visual-compatibility reports are not available in this build");
}
HostResult capture_visual_compat(std::string_view, const Json&) {
  return error("capture_failed: visual-compatibility captures are not available in this build");
}
}  // namespace qel
