// The main window's application object and its per-frame update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/macro_folder.h"
#include "shell/gui_app.h"
#include "shared/app_state.h"

namespace qel::shell {

enum MainTab : uint8_t { kFilesTab = 0, kMacroTab = 1, kLogsTab = 2, kSettingsTab = 3 };

// One square of the test-target strip.
struct ClickTarget {
  std::optional<Json> result;
  float side = 0;  // window points
};

// Starts a local run: (state, name, source) -> false when the run start refused. The engine's
// start_macro_run with empty arguments and context and no caller.
using RunStarter =
    std::function<bool(const AppStateHandle&, const std::string&, const std::string&)>;

// Starts the long-lived link threads ("mcp", "ext-server") with the state; false when a thread
// could not be made, with the text naming it.
using LinkStarter = std::function<VoidResult(const AppStateHandle&)>;

// Shows a file in the desktop's file manager; answers the error text when nothing could be started.
using FolderShower = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct MainWindow {
  AppStateHandle state;
  std::optional<unsigned> logo;  // texture id of the 48-pixel logo
  float logo_size = 0;
  std::vector<MacroEntry> macro_entries;
  std::optional<Instant> macros_scanned_at;
  std::string macro_filter;
  bool show_all_macros = false;
  std::optional<std::pair<std::string, Instant>> last_row_click;
  std::string port_text;
  std::string macro_dir_text;
  std::string failsafe_corner_text;
  bool mcp_enabled = false;
  bool animations_enabled = false;
  std::string save_status_text;
  std::vector<ClickTarget> click_targets;
  bool show_targets = false;
  std::string target_text;
  std::optional<Instant> deferred_run_since;
  uint8_t current_tab = kFilesTab;
  bool tab_changed = false;
  bool mcp_only = false;
  uint8_t minimize_countdown = 0;

  RunStarter run_starter;
  FolderShower show_in_folder;
  float bottom_height = 0;  // measured last frame, points
};

// Construction: fields from the settings and the command line, the demo macros, the last
// self-test's figures, and a "--run" macro started or scheduled.
std::unique_ptr<MainWindow> app_new(AppStateHandle state, const std::vector<std::string>& args,
                                    RunStarter starter);

// --- run control ---
void start_run(MainWindow& w);
// The frame's half of a "--run" that waits for the self-test: the run starts once no self-test
// holds the machine and 3 s have passed since the start. Answers whether it is still waiting.
bool start_deferred_run_when_due(MainWindow& w, Instant now);
void stop_run(AppState& s);
bool open_macro_in_editor(AppState& s, const std::string& name);
// Writes the editor's text to its macro file (a temporary file beside it, then a rename).
void save_macro(MainWindow& w);
// Writes `text` to `path` through a temporary file in the same folder; the error names the call.
VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view text);
// A whole file as bytes; none when it cannot be opened or read (the reason in `error_text`).
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::string* error_text = nullptr);

// --- Files tab actions ---
enum class MacroAction { kClicked, kPlay, kOpenInMacroTab, kShowInFolder };
struct MacroListAction {
  MacroAction action;
  std::string name;
};
void carry_out(MainWindow& w, const MacroListAction& a, Instant now);
// The frame's half of a single click: the switch to the Macro tab once the click is old enough.
// Answers whether the frame must come back soon (the click is still pending).
bool complete_row_click(MainWindow& w, Instant now);

// --- demo macros ---
// Brings the demo folder up to date; answers the number of files written.
int write_demo_macros(const std::filesystem::path& demo_dir);

// The per-frame update (GUI thread).
void app_frame_update(MainWindow& w, gui::Frame& frame);

// The toolkit's application object around MainWindow.
class MainWindowApp : public gui::App {
 public:
  explicit MainWindowApp(std::unique_ptr<MainWindow> w) : w_(std::move(w)) {}
  void update(gui::Frame& frame) override { app_frame_update(*w_, frame); }
  MainWindow& window() { return *w_; }

 private:
  std::unique_ptr<MainWindow> w_;
};

// The creator: theme and fonts, the GUI context in the state, the window object, the link threads.
// A failure to start a link thread is answered as null, its text in `failure`.
std::unique_ptr<gui::App> create_app(AppStateHandle state, const std::vector<std::string>& args,
                                     RunStarter starter, const LinkStarter& links,
                                     gui::CreationContext& cc, std::string* failure);

}  // namespace qel::shell
