/*
 * Clears an ended connection out of the shared state in short separate steps. What must happen
 * after a lookup, such as stopping a run, waits until that lookup's lock is released.
 */
#include "ext/ext_release.h"

#include <algorithm>

namespace qel {

void release_extension_connection(AppState& s, uint64_t c) {
  {
    auto lease = s.visual_check.lock();
    if (lease->owner_connection == c) lease->until.reset();
  }
  {
    auto peers = s.extension_peers.lock();
    std::erase_if(*peers, [c](const ExtensionPeer& p) { return p.connection_id == c; });
  }
  {
    auto pending = s.pending_calls.lock();
    std::erase_if(*pending, [c](const auto& kv) { return kv.second.connection_id == c; });
  }
  // The answer is carried out of the block because request_stop is called with caller unlocked.
  bool stop_caller = false;
  {
    auto caller = s.caller.lock();
    stop_caller = caller->has_value() && (*caller)->connection_id == c;
  }
  if (stop_caller) request_stop(s, "calling browser disconnected");
  {
    auto call = s.browser_call.lock();
    // The call gets a failed result instead of being removed, so whoever waits for it finds an
    // answer.
    if (call->has_value() && (*call)->connection_id == c) {
      (*call)->result = Json{{"ok", false}, {"error", "browser extension disconnected"}};
    }
  }
  {
    auto outbox = s.outbox.lock();
    std::erase_if(*outbox, [c](const OutboxMessage& m) { return m.connection_id == c; });
  }
  std::optional<std::string> run_id;
  {
    auto run = s.browser_run.lock();
    if (run->has_value() && (*run)->connection_id == c) run_id = (*run)->run_id;
  }
  if (run_id) report_run_status(s, *run_id, false, "the browser extension disconnected");
}

}  // namespace qel
