// Creation and construction of the main window.
#include "shell/main_window.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <pthread.h>

#include "shell/settings_tab.h"
#include "shell/theme.h"
#include "mcp/mcp_client.h"
#include "selftest/gui_hooks.h"
#include "startup_args.h"

namespace qel::shell {
namespace fs = std::filesystem;

namespace {

// Gives holders of the shared state a way to wake or raise the window without depending on the
// window object. It shares ownership of the remote, which therefore lives at least as long as the
// adapter.
class GuiContextAdapter : public GuiContext {
 public:
  explicit GuiContextAdapter(std::shared_ptr<gui::WindowRemote> r) : remote_(std::move(r)) {}
  void request_repaint() override { remote_->request_repaint(); }
  void raise_window() override { remote_->restore_and_focus(); }

 private:
  std::shared_ptr<gui::WindowRemote> remote_;
};

}  // namespace

// Builds the window's data in an order that matters: demo macros are written before the folder
// scan, and the editor is filled before a run may start from it. The self-test hook comes last,
// after any "--run" macro has been scheduled.
std::unique_ptr<MainWindow> app_new(AppStateHandle state, const std::vector<std::string>& args,
                                    RunStarter starter) {
  auto w = std::make_unique<MainWindow>();
  AppState& s = *state;
  w->state = state;
  w->run_starter = std::move(starter);
  fill_settings_form(*w, settings_snapshot(s));
  w->show_targets = has_flag(args, "--targets");
  for (float side : {48.0f, 32.0f, 24.0f, 16.0f, 12.0f})
    w->click_targets.push_back(ClickTarget{std::nullopt, side});
  w->minimize_countdown = wants_minimized_start(env_text("QEL_APP_WINDOW")) ? 3 : 0;

  fs::path demo_dir = demo_macros_dir();
  int written = write_demo_macros(demo_dir);
  if (written > 0) {
    append_run_log(s, "info",
                   std::to_string(written) + " demo macro(s) written to " + demo_dir.string());
  }
  Instant at{};
  // Scanning after the write lets the first listing include files that were just created.
  scan_macro_list(w->macro_entries, at);
  w->macros_scanned_at = at;

  auto& hooks = window_gui_hooks();
  fs::path selftest = data_dir() / "selftest.json";
  if (auto text = read_text_file(selftest)) {
    try {
      Json v = Json::parse(*text);
      // The hook has to see the value before the next line moves it into the state.
      if (hooks.publish_measurement) hooks.publish_measurement(s, v);
      s.self_test.lock()->last_measurement = std::move(v);
    } catch (const std::exception&) {
      // An unreadable measurement file is passed over.
    }
  }
  s.run_vars.lock()->insert_or_assign("!FRAME_MS", Json(16.67));

  // A machine without a stored measurement has never been measured: its first start measures it.
  std::error_code ec;
  // Only the file's presence counts: an unparsable measurement does not trigger a new self-test,
  // but a failed existence check reads as absent and does.
  bool first_start = !fs::exists(selftest, ec);
  if (first_start) {
    append_run_log(
        s, "status",
        "first start on this machine: running the capture/input self-test in 2 s (Settings > "
        "Self-test to repeat)",
        "blue");
  }
  bool self_test_wanted = first_start || has_flag(args, "--selftest");

  if (auto path = run_file_arg(args)) {
    std::string err;
    if (auto text = read_text_file(*path, &err)) {
      std::string name = run_macro_name(*path);
      {
        // The inner block releases the editor's lock before the run log is written or start_run is
        // called.
        auto ed = s.editor.lock();
        ed->name = name;
        ed->text = std::move(*text);
        ed->dirty = false;
      }
      if (self_test_wanted) {
        append_run_log(s, "status", "--run " + name + ": starts after the self-test", "blue");
        // Marks the start of the wait that start_deferred_run_when_due checks on later frames.
        w->deferred_run_since = std::chrono::steady_clock::now();
      } else {
        start_run(*w);
      }
    } else {
      // A file that cannot be read does not stop the start: the window still opens with the editor
      // left as it was, and a wanted self-test still begins.
      append_run_log(s, "error", "--run " + *path + ": " + err);
      // Whoever started the program from a terminal or a script reads this, not the log.
      std::fprintf(stderr, "qelvane: --run %s: %s\n", path->c_str(), err.c_str());
    }
  }
  if (self_test_wanted && hooks.start_first_self_test) hooks.start_first_self_test(state);
  return w;
}

// The GUI context is set before app_new, because a run or self-test started in there may already
// need the window. The links start last, once the state has been filled in.
std::unique_ptr<gui::App> create_app(AppStateHandle state, const std::vector<std::string>& args,
                                     RunStarter starter, const LinkStarter& links,
                                     gui::CreationContext& cc, std::string* failure) {
  apply_theme(cc.pixels_per_point);
  state->gui_context.set(std::make_shared<GuiContextAdapter>(cc.remote));
  auto w = app_new(state, args, std::move(starter));
  if (links) {
    if (auto r = links(state); !r) {
      if (failure) *failure = r.error();
      // Returning here destroys the finished window object; the GUI context stays set in the
      // state.
      return nullptr;
    }
  }
  return std::make_unique<MainWindowApp>(std::move(w));
}

}  // namespace qel::shell
