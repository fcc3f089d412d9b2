// Pieces of the settings and launch methods shared with their tests.
#pragma once

#include <string>
#include <string_view>

#include "host/host_context.h"
#include "host/host_result.h"
#include "platform/process.h"

namespace qel {

// The desktop application's executable name starts with this.
inline constexpr std::string_view kAppExecutableName = "qelvane";

Json settings_paths_answer();

HostResult probe_port(std::string_view method, const Json& params);
HostResult get_settings_paths(std::string_view method, const Json& params);
// Launches through the context's process table.
HostResult launch_app(const Json& params, HostContext& ctx);
HostResult set_home_dir(const Json& params);

// launch_app for a given executable path (the running one, or a stand-in in tests).
HostResult launch_app_from(const platform::SysResult<std::string>& exe, const Json& params,
                           platform::Processes& procs);

}  // namespace qel
