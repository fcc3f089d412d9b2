/*
 * Only a string under "capture" in an object is passed on; any other args leave the option empty.
 */
#include "script_ops/capture_option.h"

#include <string>

#include "host/capture.h"

namespace qel {

CaptureMode capture_option(const Json& args) {
  std::string option;
  if (args.is_object()) {
    auto it = args.find("capture");
    if (it != args.end() && it->is_string()) option = it->get<std::string>();
  }
  return capture_mode_from_option(option);
}

}  // namespace qel
