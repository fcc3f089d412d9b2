// Pieces of the file-system handler shared by its sources and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/host_context.h"
#include "host/host_result.h"

namespace qel {

// Starts the program through the context's process table.
HostResult run_process(const Json& params, HostContext& ctx);

// The error text of a program that cannot be started or watched: the name, the system's text and,
// for a file that is not an executable program, how to put its interpreter in front.
std::string run_failed_error(std::string_view file_name, int err);

// Invalid sequences become U+FFFD (each maximal invalid prefix one replacement).
std::string lossy_utf8(std::string_view s);

}  // namespace qel
