// The messages an admitted extension peer sends, each answered on its own connection.
#pragma once

#include <string>

#include "ext/ext_session.h"
#include "host/json.h"
#include "platform/result.h"

namespace qel {

// Runs the handler of `type` and sends its replies; an error is a failed send (which ends the
// session). Handlers never end the session themselves.
VoidResult dispatch_extension_message(ExtensionSession& ss, const Json& message,
                                      const std::string& type);

}  // namespace qel
