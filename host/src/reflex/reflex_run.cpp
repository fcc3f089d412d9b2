/*
 * Answers every call with the same error and ignores its parameters.
 */
#include "reflex_run.h"

namespace qel {

HostResult reflex_run(const Json&) {
  return error("bad_params: screen rules are not available in this build");
}

}  // namespace qel
