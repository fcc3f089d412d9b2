#include "script_ops/capture_option.h"

#include <string>

#include "host/capture.h"

namespace qel {

CaptureMode apply_capture_option(const Json& args) {
  std::string option;
  if (args.is_object()) {
    auto it = args.find("capture");
    if (it != args.end() && it->is_string()) option = it->get<std::string>();
  }
  return set_capture_mode(capture_mode_from_option(option));
}

void restore_capture_mode(CaptureMode previous) { set_capture_mode(previous); }

CaptureMode current_capture_mode() { return capture_mode(); }

}  // namespace qel
