/*
 * Polls the stamps of the settings files and reloads the shared settings when they change. The
 * thread takes its first stamps and enters the loop, which runs one step per period; the step
 * loads from disk, logs, and swaps the result in under the settings lock. The run log and the
 * settings belong to the shared state, which the thread keeps alive by owning a pointer to it.
 */
#include "config/settings_watcher.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "shared/app_state.h"

namespace qel {
namespace {

// The extension link listens on the bridge port plus one, staying at 65535.
unsigned link_port(uint16_t bridge_port) {
  return bridge_port == 65535 ? 65535u : static_cast<unsigned>(bridge_port) + 1;
}

}  // namespace

bool settings_watch_step(AppState& state, SettingsFileStamps& reference) {
  SettingsFileStamps now = settings_file_stamps();
  if (now == reference) return false;
  // Stored before the load, so a file changed while it is being read differs again at the next
  // step and is loaded once more.
  reference = now;
  Settings fresh = load_settings();
  for (const std::string& w : fresh.warnings) {
    append_run_log(state, "info", "settings: " + w, "orange");
  }
  auto current = state.settings.lock();
  unsigned old_port = link_port(current->mcpBridgePort);
  unsigned new_port = link_port(fresh.mcpBridgePort);
  // Link ports are compared, not bridge ports: going from 65535 to 65534 leaves the link at 65535
  // and logs nothing.
  if (old_port != new_port) {
    append_run_log(state, "info",
                   "settings changed on disk: extension link port " + std::to_string(old_port) +
                       " -> " + std::to_string(new_port) + " (bridge port + 1)",
                   "");
  }
  *current = std::move(fresh);
  return true;
}

void settings_watch_loop(std::shared_ptr<AppState> state, std::chrono::milliseconds period,
                         std::stop_token stop, SettingsFileStamps reference) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(mu);
      // The predicate is never true, so the wait ends only by timeout, which leads to a step, or
      // by a stop request, which wakes it early.
      if (cv.wait_for(lk, stop, period, [] { return false; }) || stop.stop_requested()) return;
    }
    settings_watch_step(*state, reference);
  }
}

void settings_watcher(std::shared_ptr<AppState> state) {
  SettingsFileStamps reference = settings_file_stamps();
  settings_watch_loop(std::move(state), std::chrono::seconds(2), std::stop_token(), reference);
}

bool start_settings_watcher(std::shared_ptr<AppState> state) {
  try {
    std::thread t([state = std::move(state)]() mutable {
      pthread_setname_np(pthread_self(), "config-watch");
      settings_watcher(std::move(state));
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace qel
