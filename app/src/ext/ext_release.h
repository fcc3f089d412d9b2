// The clean-up of an admitted extension connection: everything kept for it is let go and every
// party waiting on it learns that it is gone.
#pragma once

#include <cstdint>

#include "shared/app_state.h"

namespace qel {

// Frees the visual-check lease of the connection, removes its peer, its pending call results and
// its queued messages, stops a desktop run it called ("calling browser disconnected"), fails a
// browser call it runs ("browser extension disconnected") and a run it plays for the application
// ("the browser extension disconnected"). Never holds two locks at once.
void release_extension_connection(AppState& s, uint64_t connection_id);

// Armed at admission; releases the connection once, however the session ends.
class ExtensionConnectionGuard {
 public:
  ExtensionConnectionGuard(AppStateHandle state, uint64_t connection_id)
      : state_(std::move(state)), connection_id_(connection_id) {}
  ~ExtensionConnectionGuard() {
    if (state_) release_extension_connection(*state_, connection_id_);
  }
  ExtensionConnectionGuard(const ExtensionConnectionGuard&) = delete;
  ExtensionConnectionGuard& operator=(const ExtensionConnectionGuard&) = delete;

 private:
  AppStateHandle state_;
  uint64_t connection_id_ = 0;
};

}  // namespace qel
