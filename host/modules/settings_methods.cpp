// Placeholder until this module is built: it owns its names and answers one clear error.
#include "host/modules.h"

namespace qel {
HostResult probe_port(std::string_view, const Json&) {
  return error("probe_port: port missing");
}
HostResult get_settings_paths(std::string_view, const Json&) {
  return error("settings_failed: settings paths are not available in this build");
}
HostResult launch_app(const Json&) {
  return error("launch_failed: launching is not available in this build");
}
HostResult set_home_dir(const Json&) {
  return error("settings_failed: the home folder cannot be set in this build");
}
}  // namespace qel
