// The processes a test's child has started, read from /proc: to end all of them, and to say what
// each was doing when the child did not come up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::test {

// `top` and the processes under it, parents before their children (none when `top` has gone).
std::vector<pid_t> process_tree(pid_t top);

// Each of process_tree(top) as "[pid name state wait-channel cpu ran=ms switches=n]": what a
// program's processes were doing, and whether the kernel ever ran them (a runnable process that
// has run 0 ms was never given a core).
std::string describe_processes(pid_t top);

}  // namespace qel::test
