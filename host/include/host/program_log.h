// Where the host's libraries write the few lines they have for whoever runs the program: into the
// program's own log once it has set one (the desktop application's run log), else onto standard
// error (the native host, whose standard output is the protocol), one line each.
#pragma once

#include <functional>
#include <string_view>

namespace qel {

// Takes a line's kind ("info" or "error", as the run log's kinds) and its text.
using ProgramLog = std::function<void(std::string_view kind, std::string_view text)>;

// Sets where program_log writes; an empty one writes onto standard error again.
void set_program_log(ProgramLog log);
// Writes one line; callable from any thread, also while the process exits.
void program_log(std::string_view kind, std::string_view text);

}  // namespace qel
