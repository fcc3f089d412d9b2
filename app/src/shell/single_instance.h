// One application instance per user and display. The first instance holds an abstract Unix socket
// named after the user and the display; a later start connects to it, asks it to bring the window
// with its own title to the front, and then leaves. The kernel frees the name when the holder's
// process ends, crashes included.
#pragma once

#include <functional>
#include <string>

namespace qel::shell {

enum class InstanceRole { kFirst, kSecond };

// The socket name without the leading NUL: "QelvaneRPA.desktop-app-<uid>-<display>".
std::string instance_socket_name(const std::string& display);

// Becomes the first instance (serving activation requests on a detached thread "instance" by
// calling `activate` when the asked-for title equals `title`), or, when another process holds the
// name, sends it the activation request for `title` and answers kSecond. Failures to create the
// socket leave this process the first instance, as a missing lock cannot be told from none.
// `activate` runs on the listener thread and answers whether a window was there to raise; a second
// instance learns that answer through `raised` (when given).
InstanceRole claim_single_instance(const std::string& display, const std::string& title,
                                   std::function<bool()> activate, bool* raised = nullptr);

}  // namespace qel::shell
