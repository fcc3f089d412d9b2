// The script op behind qel.browser.run: the desktop-to-browser call on the macro thread.
#include "script_ops/dispatcher.h"
#include "calls/browser_calls.h"

namespace qel {
namespace {

BridgeResult op_browser_run(EngineContext& ctx, const Json& args) {
  return call_browser_macro(ctx.state, args);
}

}  // namespace

QEL_BRIDGE_OPS(browser_call_ops, {
                                     {"browserRun", op_browser_run},
                                 });

}  // namespace qel
