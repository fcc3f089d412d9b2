// The clipboard handler over a given clipboard (the desktop's, or a stand-in in tests).
#pragma once

#include <string_view>

#include "host/host_result.h"
#include "platform/clipboard.h"

namespace qel {

HostResult clipboard_dispatch_with(std::string_view method, const Json& params,
                                   platform::Clipboard& clip);

}  // namespace qel
