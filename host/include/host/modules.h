// Module handlers behind the router. Each answers the names it owns and "Unknown method: <name>"
// for every other name.
#pragma once

#include <string_view>

#include "host/host_result.h"

namespace qel {

HostResult cv_dispatch(std::string_view method, const Json& params);
HostResult zclick_dispatch(std::string_view method, const Json& params);
HostResult still_reflex_dispatch(std::string_view method, const Json& params);
HostResult clipboard_dispatch(std::string_view method, const Json& params);
HostResult ocr_dispatch(std::string_view method, const Json& params);
// The router's entry for the text-recognition methods: ocr_dispatch once the recognition module
// is loaded, "ocr_failed: text recognition module: ..." when it cannot be.
HostResult ocr_module_dispatch(std::string_view method, const Json& params);
HostResult overlay_dispatch(std::string_view method, const Json& params);
// The file-system handler: the file methods, run_process, and every name nobody else owns.
HostResult zfile_dispatch(std::string_view method, const Json& params);

// Visual-compatibility reports.
HostResult visual_compat_report(std::string_view method, const Json& params);
HostResult capture_visual_compat(std::string_view method, const Json& params);

// Settings and launch methods.
HostResult probe_port(std::string_view method, const Json& params);
HostResult get_settings_paths(std::string_view method, const Json& params);
HostResult launch_app(const Json& params);
HostResult set_home_dir(const Json& params);

}  // namespace qel
