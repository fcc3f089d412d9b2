#include "shell/startup.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "config/macro_folder.h"
#include "config/settings_watcher.h"
#include "host/host.h"
#include "host/program_log.h"
#include "host/settings.h"
#include "shell/gui_app.h"
#include "shell/logo.h"
#include "shell/self_check.h"
#include "shell/single_instance.h"
#include "overlay/overlay_queue.h"
#include "startup_args.h"

namespace qel::shell {
namespace {

// The window of this process, for activation requests of later starts (listener thread).
std::mutex g_remote_mu;
std::shared_ptr<gui::WindowRemote> g_remote;

bool raise_own_window() {
  std::shared_ptr<gui::WindowRemote> r;
  {
    std::lock_guard lock(g_remote_mu);
    r = g_remote;
  }
  if (!r || !r->alive()) return false;
  r->restore_and_focus();
  return true;
}

// A later start hands over to the running instance. What it was asked to do besides showing the
// window happens nowhere, so it says so on standard error and ends with a failure status instead
// of ending as if it had been done.
int second_start_exit(const std::vector<std::string>& args, bool raised) {
  std::string where = std::string(kAppName) + " is already running on this display" +
                      (raised ? " (its window was brought to the front)" : "");
  bool dropped = false;
  if (auto file = run_file_arg(args)) {
    std::fprintf(stderr,
                 "qelvane: --run %s: the macro was not played because %s; play it there, or close "
                 "that window and start again\n",
                 file->c_str(), where.c_str());
    dropped = true;
  }
  if (has_flag(args, "--selftest")) {
    std::fprintf(
        stderr,
        "qelvane: --selftest: the self-test was not run because %s; run it from its Settings tab\n",
        where.c_str());
    dropped = true;
  }
  return dropped ? kExitAlreadyRunning : 0;
}

// A path as a log line names it: whole, or for one too long to read (a configured folder of
// thousands of characters) its start and end with its length.
std::string shown_path(const std::string& p) {
  constexpr size_t kWhole = 300, kHead = 120, kTail = 60;
  if (p.size() <= kWhole) return p;
  auto starts_char = [&](size_t i) { return (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80; };
  size_t head = kHead, tail = p.size() - kTail;
  while (head > 0 && !starts_char(head)) --head;
  while (tail < p.size() && !starts_char(tail)) ++tail;
  return p.substr(0, head) + "\xE2\x80\xA6" + p.substr(tail) + " (" + std::to_string(p.size()) +
         " bytes)";
}

}  // namespace

std::string window_title() { return kWindowTitle; }

void write_startup_lines(AppState& s) {
  append_run_log(s, "status",
                 std::string(kAppName) + " app " + kVersion + " started (host lib " + kVersion +
                     ") — data: " + data_dir().string());
  HostResult perms = host_dispatch("get_permission_status", Json::object());
  append_run_log(s, "info", "permissions: " + (perms.ok() ? json_text(*perms) : perms.error()));
  const std::filesystem::path macros = macros_dir();
  append_run_log(s, "info",
                 "settings: " + settings_json_path().string() +
                     " · keys: " + keys_json_path().string() + " · macros: " + macros.string());
  // A folder that cannot be used (a loop of links, a name too long for the system) leaves the
  // program without macros but running: the user learns why and where to mend it.
  if (auto problem = macro_folder_problem(macros)) {
    append_run_log(s, "error",
                   "macros: the macro folder " + shown_path(macros.string()) +
                       " cannot be used: " + *problem +
                       "; no macro can be listed or saved until it is mended (macroDir in "
                       "settings.json, or homeDir "
                       "in config.json)");
  }
  for (const auto& warning : settings_snapshot(s).warnings)
    append_run_log(s, "info", "settings: " + warning, "orange");
  SelfCheck c = timed_region_capture();
  if (c.ok) {
    append_run_log(s, "info",
                   "self-check: region capture " + std::to_string(c.width) + "x" +
                       std::to_string(c.height) + " px in " + std::to_string(c.elapsed_ms) + " ms");
  } else {
    append_run_log(s, "error", "self-check: region capture failed: " + c.error);
  }
}

int run_desktop_app(const std::vector<std::string>& args, RunStarter starter, LinkStarter links) {
  std::string display = env_text("DISPLAY").value_or("");
  bool raised = false;
  if (claim_single_instance(display, window_title(), raise_own_window, &raised) ==
      InstanceRole::kSecond) {
    return second_start_exit(args, raised);
  }

  auto [sender, receiver] = make_overlay_queue();
  set_overlay_sender(sender);
  try {
    std::thread([rx = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "overlay");
      run_overlay_worker(std::move(rx));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "overlay thread: %s\n", e.what());
    return kExitStartupFailed;
  }

  // Before the settings are read: a write cut short by a kill leaves its hidden temporary file.
  const size_t stale = remove_stale_temporaries_of_own_files();
  std::optional<LogFile> log = LogFile::open_default();
  Settings settings = load_settings();
  AppStateHandle state = make_app_state(std::move(settings), std::move(log));
  publish_app_state(state);
  // After the settings: they name the macro folder.
  const size_t stale_macros = remove_stale_macro_temporaries();
  set_overlay_log_sink([weak = std::weak_ptr<AppState>(state)](
                           std::string_view kind, std::string_view text, std::string_view colour) {
    if (auto s = weak.lock()) append_run_log(*s, kind, text, colour);
  });
  // The host libraries' own lines (the text recognition's models, a reading left running at exit).
  set_program_log(
      [weak = std::weak_ptr<AppState>(state)](std::string_view kind, std::string_view text) {
        if (auto s = weak.lock()) {
          append_run_log(*s, kind, text);
        } else {
          std::fprintf(stderr, "%s\n", std::string(text).c_str());
        }
      });

  write_startup_lines(*state);
  if (stale > 0) {
    append_run_log(
        *state, "info",
        "removed " + std::to_string(stale) +
            " temporary settings file(s) left by a program that was ended while writing");
  }
  if (stale_macros > 0) {
    append_run_log(*state, "info",
                   "removed " + std::to_string(stale_macros) +
                       " temporary macro file(s) left by a program that was ended while writing");
  }
  // Without the watcher the settings are only read at start; the program goes on.
  (void)start_settings_watcher(state);

  gui::WindowOptions opts;
  opts.title = window_title();
  opts.app_id = kAppId;
  opts.width = 460;
  opts.height = 740;
  opts.min_width = 380;
  opts.min_height = 500;
  if (auto pos = parse_window_position(env_text("QEL_APP_WINDOW")))
    opts.position = std::make_pair(pos->x, pos->y);
  if (auto icon = load_logo(64))
    opts.icon = gui::Icon{int(icon->width), int(icon->height), std::move(icon->rgba)};

  std::string link_failure;
  auto result = gui::run_gui_app(opts, [&](gui::CreationContext& cc) {
    {
      std::lock_guard lock(g_remote_mu);
      g_remote = cc.remote;
    }
    return create_app(state, args, starter, links, cc, &link_failure);
  });
  if (!link_failure.empty()) {
    // A link thread that cannot start is a broken invariant of start-up.
    std::fprintf(stderr, "%s\n", link_failure.c_str());
    return kExitStartupFailed;
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return kExitGuiFailed;
  }
  return 0;
}

}  // namespace qel::shell
