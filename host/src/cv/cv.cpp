/*
 * Answers every method name with the same capture_failed error.
 */
#include "host/modules.h"
namespace qel {
HostResult cv_dispatch(std::string_view, const Json&) {
  return error("capture_failed: screen capture is not available in this build");
}
}  // namespace qel
