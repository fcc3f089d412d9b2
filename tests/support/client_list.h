// The window manager's list of client windows, for the harness's own checks.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace qel::test {

// _NET_CLIENT_LIST of the root window: the managed client windows, none without a window manager.
std::vector<Window> client_list(Display* d);

}  // namespace qel::test
