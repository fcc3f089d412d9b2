// The desktop facilities the host's handlers act through, handed to every call: the desktop's own
// in the running program, stand-ins in tests. A handler takes what it uses from here and reaches
// for no process-wide object of its own.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "host/capture.h"
#include "host/host_result.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/windows.h"

namespace qel {

namespace border {
class OverlayQueue;
}

// Every member may be left empty by a test whose handlers do not use it.
struct HostContext {
  platform::Clipboard* clipboard = nullptr;
  platform::Windows* windows = nullptr;
  platform::Processes* processes = nullptr;
  // One synthesizer per input call: it reads the screen mapping once for its life.
  input::SynthesizerFactory make_synthesizer;
  pid_t self_pid = 0;  // where the search for the launching browser starts
  // The screen's captures, their stamps and the display choice.
  ScreenCapture* capture = nullptr;
  // The overlay thread the overlays are drawn by.
  border::OverlayQueue* overlays = nullptr;
  // Where a handler's calls of other host methods go (a rule run's text reads, a report's display
  // list); the router over this context when empty.
  HostResult (*call)(HostContext& ctx, std::string_view method, const Json& params) = nullptr;
};

// `method` answered for a handler running over `ctx`: by ctx.call, else by the router.
HostResult call_method(HostContext& ctx, std::string_view method, const Json& params);

// The desktop's own facilities (the X11 clipboard, windows and XTest input, the process table, the
// screen's captures, the overlay thread), made on the first host call and kept for the process's
// life: the router hands it to every call that is not given a context of its own.
HostContext& desktop_context();

}  // namespace qel
