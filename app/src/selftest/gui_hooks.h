// The main window's slots for the self-test's and the visual-compatibility chart's drawing. The
// drawing lives with the self-test and fills the slots when the program is linked with it; the
// window calls whatever is installed, so a window built without the self-test draws nothing there.
#pragma once

#include <functional>

#include "host/json.h"
#include "shared/app_state.h"

namespace qel {

struct WindowGuiHooks {
  // Paints the beacon strip at the current place of the root area while a self-test measures;
  // answers whether the window must repaint at once.
  std::function<bool(AppState&)> beacon_strip;
  // The Settings tab's self-test section: heading, start button and the last measurement.
  std::function<void(const AppStateHandle&)> settings_section;
  // Draws the visual-compatibility chart over the whole window while the lease is alive and
  // renews the lease's frame count, scale and complaint; answers false when nothing was drawn.
  std::function<bool(AppState&)> chart_view;
  // Called once at the start of every frame (hook-ups that must wait for the window).
  std::function<void(AppState&)> on_frame;
  // Start-up: the stored measurement into the run variables it feeds.
  std::function<void(AppState&, const Json&)> publish_measurement;
  // Start-up: a self-test of the first start (or of --selftest), run a moment after the window is
  // up.
  std::function<void(const AppStateHandle&)> start_first_self_test;
};

inline WindowGuiHooks& window_gui_hooks() {
  static WindowGuiHooks hooks;
  return hooks;
}

}  // namespace qel
