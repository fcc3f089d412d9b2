// Reads of the CLIPBOARD selection on X11, each on a short-lived connection of its own.
#pragma once

#include "platform/clipboard.h"

namespace qel::platform {

// The clipboard's text as UTF-8: the first text target the owner offers (UTF8_STRING or STRING
// when it does not list its targets), a Latin-1 STRING converted.
ClipboardData read_clipboard_text();
// The clipboard's image/png, when the owner offers it.
ClipboardData read_clipboard_png();

}  // namespace qel::platform
