// The "config-watch" thread: reloads the settings when settings.json, keys.json or config.json
// changes on disk, logs the load's warnings and a change of the extension link port, and replaces
// the settings of the shared state.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "config/macro_folder.h"

namespace qel {

struct AppState;

// One look at the stamps: when they differ from `reference`, keeps the new ones there, loads the
// settings again and puts them in place. Answers whether it reloaded.
bool settings_watch_step(AppState& state, SettingsFileStamps& reference);

// Checks every `period` against `reference` until `stop` is requested.
void settings_watch_loop(std::shared_ptr<AppState> state, std::chrono::milliseconds period,
                         std::stop_token stop, SettingsFileStamps reference);

// The thread body: takes the reference stamps, then checks every 2 s for the life of the process.
void settings_watcher(std::shared_ptr<AppState> state);

// Starts "config-watch" detached; answers false when the thread could not be made.
bool start_settings_watcher(std::shared_ptr<AppState> state);

}  // namespace qel
