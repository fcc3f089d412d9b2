// One application instance per user and display. The first instance holds a lock on a file in the
// user's private runtime folder (mode 0700, this user's own: no other user can make or hold a name
// there; when that folder is not its own, the data folder in the user's home) and listens on a
// socket beside it; a later start finds the lock held, connects to the
// socket, asks it to bring the window with its own title to the front, and then leaves. The kernel
// drops the lock when the holder's process ends, crashes included.
#pragma once

#include <functional>
#include <string>

namespace qel::shell {

enum class InstanceRole { kFirst, kSecond };

// The names of the lock file and the socket of a display in the private folder:
// "desktop-app-<display>.lock" and ".sock"
// (characters of the display other than letters, digits, ".", ":" and "-" become "_").
std::string instance_file_name(const std::string& display, const char* suffix);

// Becomes the first instance (serving activation requests on a detached thread "instance" by
// calling `activate` when the asked-for title equals `title`), or, when another process holds the
// lock, sends it the activation request for `title` and answers kSecond. When neither folder, nor
// the lock or the socket can be had, this process is the first instance, as a missing lock
// cannot be told from none; only a holder that is this user's own makes a start the second.
// `activate` runs on the listener thread and answers whether a window was there to raise; a second
// instance learns that answer through `raised` (when given).
InstanceRole claim_single_instance(const std::string& display, const std::string& title,
                                   std::function<bool()> activate, bool* raised = nullptr);

}  // namespace qel::shell
