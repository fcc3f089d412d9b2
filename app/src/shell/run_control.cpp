// Play, Stop, opening and saving macros, and the Files tab's actions.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "host/settings.h"
#include "shell/desktop_open.h"
#include "shell/main_window.h"
#include "shell/panel_rules.h"
#include "platform/fd_io.h"

namespace qel::shell {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) {
  for (char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  }
  return true;
}

}  // namespace

bool start_deferred_run_when_due(MainWindow& w, Instant now) {
  if (!w.deferred_run_since) return false;
  // The self-test claims its slot before it chooses the beacon colour and measures: a run started
  // in between would move the mouse and load the machine while it is being measured.
  bool testing = false;
  {
    auto st = w.state->self_test.lock();
    testing = st->claimed || st->measuring;
  }
  if (testing || now - *w.deferred_run_since <= std::chrono::seconds(3)) return true;
  w.deferred_run_since.reset();
  start_run(w);
  return false;
}

void start_run(MainWindow& w) {
  AppState& s = *w.state;
  EditorState ed = s.editor.get();
  if (blank(ed.text)) {
    append_run_log(s, "error", "nothing to run — open a macro in the Files tab");
    return;
  }
  if (s.running_flag.load() || browser_run_active(s)) {
    append_run_log(s, "error", "a macro is already running");
    return;
  }
  RunRoute route = run_route(ed.name, macro_directive(ed.text));
  if (route.local) {
    bool started = w.run_starter && w.run_starter(w.state, route.run_name, ed.text);
    if (!started) {
      // The run start also refuses while a visual-compatibility check holds the application;
      // naming a running macro then would send the user looking for the wrong thing.
      bool lease = s.visual_lease.lock()->alive(std::chrono::steady_clock::now());
      if (!w.run_starter) {
        append_run_log(s, "error", "this build has no macro engine: the run cannot start");
      } else if (lease && !s.running_flag.load()) {
        append_run_log(
            s, "error",
            "a visual-compatibility check is using the application — wait for it to finish");
      } else {
        append_run_log(s, "error", "a macro is already running");
      }
    }
    w.current_tab = kLogsTab;
    return;
  }
  if (ed.dirty) {
    append_run_log(
        s, "error",
        route.run_name + " has unsaved changes — Save first: the browser plays the file on disk");
    return;
  }
  if (auto peer = side_panel_peer(s)) {
    start_browser_run(s, *peer, route.run_name, std::nullopt);
  } else {
    append_run_log(
        s, "error",
        route.run_name +
            " is a browser macro, but no browser extension is connected — open the Qelvane side "
            "panel in your browser (it links to this app by itself and plays the macro from the "
            "shared macro folder). Macros named <name>.d.js run in this app.");
  }
  w.current_tab = kLogsTab;
}

void stop_run(AppState& s) {
  request_stop(s, "Stop button");
  std::optional<uint64_t> conn;
  {
    auto br = s.browser_run.lock();
    if (*br) conn = (*br)->connection_id;
  }
  if (conn) {
    queue_extension_message(s, *conn, Json{{"type", "stop"}});
    append_run_log(s, "status", "Stop sent to the browser");
  } else {
    append_run_log(s, "status", "Stop requested");
  }
}

bool open_macro_in_editor(AppState& s, const std::string& name) {
  auto path = resolve_macro_path(name);
  if (!path) return false;
  auto text = read_text_file(*path);
  if (!text) return false;
  auto ed = s.editor.lock();
  ed->name = name;
  ed->text = std::move(*text);
  ed->dirty = false;
  return true;
}

std::optional<std::string> read_text_file(const fs::path& path, std::string* error_text) {
  // A regular file only: a FIFO or device named like a macro must not hold the window.
  std::string text;
  if (auto failed = platform::read_regular_file(path, text)) {
    if (error_text) {
      *error_text = failed->not_regular.empty()
                        ? std::error_code(failed->err, std::generic_category()).message()
                        : platform::read_failure_text(*failed);
    }
    return std::nullopt;
  }
  return text;
}

VoidResult write_file_atomic(const fs::path& path, std::string_view text) {
  if (auto failed = platform::replace_file(path, text))
    return error(failed->call + ": " + os_error_text(failed->err));
  return ok_status();
}

void save_macro(MainWindow& w) {
  AppState& s = *w.state;
  {
    auto ed = s.editor.lock();
    if (ed->name.empty()) ed->name = "Untitled.js";
    auto named = resolve_macro_path(ed->name);
    // A macro that is a link inside the folder is saved into the file it names.
    auto path = named ? macro_write_target(*named) : named;
    if (!path) {
      append_run_log(s, "error", "save failed: " + path.error());
    } else {
      std::error_code ec;
      fs::create_directories(path->parent_path(), ec);
      // A read-only file stays read-only: replacing it by a rename would bypass its mode.
      if (fs::exists(*path, ec) && ::access(path->c_str(), W_OK) != 0) {
        append_run_log(s, "error", "save failed: " + os_error_text(errno));
      } else if (auto r = write_file_atomic(*path, ed->text); !r) {
        append_run_log(s, "error", "save failed: " + r.error());
      } else {
        ed->dirty = false;
        append_run_log(s, "info", "saved " + ed->name);
      }
    }
  }
  Instant at{};
  scan_macro_list(w.macro_entries, at);
  w.macros_scanned_at = at;
}

namespace {

// Brings the named macro into the editor unless that would replace unsaved changes: those of
// another macro refuse (and say so in the log), those of the same macro are kept as they are.
// Answers whether the editor now holds the macro.
bool open_keeping_unsaved(AppState& s, const std::string& name) {
  EditorState ed = s.editor.get();
  if (!ed.dirty) return open_macro_in_editor(s, name);
  if (ed.name == name) return true;
  std::string shown = ed.name.empty() ? std::string("Untitled.js") : ed.name;
  append_run_log(s, "error", shown + " has unsaved changes — Save first");
  return false;
}

}  // namespace

void carry_out(MainWindow& w, const MacroListAction& a, Instant now) {
  AppState& s = *w.state;
  switch (a.action) {
    case MacroAction::kClicked: {
      if (w.last_row_click && w.last_row_click->first == a.name &&
          is_double_click(now - w.last_row_click->second)) {
        w.last_row_click.reset();
        // A double click plays what the first click opened; the Files tab stays shown.
        uint8_t tab = w.current_tab;
        start_run(w);
        w.current_tab = tab;
        return;
      }
      // Unsaved changes are never replaced, by a click or by the menu: another macro is
      // refused, the same one is kept as it is in the editor (so a double click still plays it).
      if (open_keeping_unsaved(s, a.name)) w.last_row_click = std::make_pair(a.name, now);
      return;
    }
    case MacroAction::kPlay:
      w.last_row_click.reset();
      if (open_keeping_unsaved(s, a.name)) start_run(w);
      return;
    case MacroAction::kOpenInMacroTab:
      w.last_row_click.reset();
      if (open_keeping_unsaved(s, a.name)) {
        w.current_tab = kMacroTab;
        w.tab_changed = true;
      }
      return;
    case MacroAction::kShowInFolder: {
      auto path = resolve_macro_path(a.name);
      if (!path) {
        append_run_log(s, "error", "could not show " + a.name + " in its folder: " + path.error());
      } else if (w.show_in_folder) {
        if (auto err = w.show_in_folder(*path)) {
          append_run_log(s, "error", "could not show " + a.name + " in its folder: " + *err);
        }
      } else {
        // The session bus call may take a moment (or time out): never on the GUI thread.
        std::thread([state = w.state, name = a.name, file = *path] {
          if (auto err = show_in_file_manager(file)) {
            append_run_log(*state, "error", "could not show " + name + " in its folder: " + *err);
          }
        }).detach();
      }
      return;
    }
  }
}

bool complete_row_click(MainWindow& w, Instant now) {
  if (!w.last_row_click) return false;
  if (single_click_expired(now - w.last_row_click->second)) {
    w.last_row_click.reset();
    w.current_tab = kMacroTab;
    w.tab_changed = true;
    return false;
  }
  return true;
}

}  // namespace qel::shell
