// An xterm whose shell prints some text and then stays, for tests that read or search a desktop
// with a terminal on it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_program.h"

namespace qel::test {

// Starts `xterm options... -e sh -c 'shows; then'` and answers once its shell has run `shows`
// (the shell marks it in a file of its own). An xterm whose shell has not within 15 s is started
// again (start_until_up), at most 4 times; the last one is answered as it is. `then` keeps the
// terminal open.
ChildProgram xterm_showing(const std::vector<std::string>& options, const std::string& shows,
                           Ending ending = Ending::kKill,
                           const std::string& then = "exec sleep 600");

}  // namespace qel::test
