// The selfTest script operation: the whole self-test on the macro thread.
#include "script_ops/dispatcher.h"
#include "selftest/self_test.h"

namespace qel {
namespace {
BridgeResult op_self_test(EngineContext& ctx, const Json&) { return run_self_test(*ctx.state); }
}  // namespace

QEL_BRIDGE_OPS(self_test_ops, {
                                  {"selfTest", op_self_test},
                              });
}  // namespace qel
