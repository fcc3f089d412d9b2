/*
 * Builds the status message for a browser extension, condenses such a message into a short text
 * for comparison, and writes an extension's own log messages into the run log. The status is
 * gathered first and turned into JSON afterwards. Each piece of shared state is read on its own,
 * so the values may come from slightly different moments.
 */
#include "ext/ext_status.h"

#include <cmath>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "host/host.h"
#include "host/settings.h"

namespace qel {
namespace {

// A value that is no object, a missing member and a member of another type all give the fallback,
// so a malformed message still yields usable text.
std::string text_member(const Json& v, const char* key, const char* fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The result is a reference, either into `v`, which must outlive it, or to the static null, which
// lasts as long as the program. Calls can therefore be nested for inner members.
const Json& member_or_null(const Json& v, const char* key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace

Json build_status_message(AppState& s) {
  Settings settings = settings_snapshot(s);
  auto permissions = host_dispatch("get_permission_status", Json::object());
  EditorState editor;
  {
    // The inner block holds the editor's lock just long enough to copy two fields.
    auto e = s.editor.lock();
    editor.name = e->name;
    editor.dirty = e->dirty;
  }
  bool engine_running = s.running_flag.load();
  // A browser run alone gives running true and engineRunning false.
  bool running = engine_running || browser_run_active(s);
  std::string run_name = s.macro_name.get();
  double runtime = run_elapsed_secs(s);
  std::string last;
  if (auto r = s.last_result.get()) last = r->failed ? "failed" : "ok";
  std::string mcp_status = s.mcp_status.get();
  std::string mcp_tool = mcp_calls_text(s.mcp_calls.lock()->calls);

  Json m = Json::object();
  m["type"] = "status";
  m["appVersion"] = std::string(kVersion);
  m["hostVersion"] = kVersion;
  m["running"] = running;
  m["engineRunning"] = engine_running;
  m["runName"] = run_name;
  // JSON has no NaN or infinity, so such a runtime goes out as null.
  m["runtimeS"] = std::isfinite(runtime) ? Json(runtime) : Json(nullptr);
  m["lastResult"] = last;
  m["mcp"] = Json{{"status", mcp_status}, {"tool", mcp_tool}};
  m["permissions"] = permissions ? *permissions : Json(nullptr);
  m["settings"] = settings_to_json(settings);
  // Paths go out as they are; the writer replaces bytes that are not UTF-8 by U+FFFD.
  m["dataDir"] = files_dir().string();
  m["homeDir"] = home_dir().string();
  m["settingsPath"] = settings_json_path().string();
  m["keysPath"] = keys_json_path().string();
  m["macroDir"] = macros_dir().string();
  m["editor"] = Json{{"name", editor.name}, {"dirty", editor.dirty}};
  return m;
}

// Values outside these four, such as runtimeS or the editor's dirty flag, do not change the text.
std::string status_fingerprint(const Json& status) {
  return json_text(member_or_null(status, "running")) + "|" +
         json_text(member_or_null(status, "lastResult")) + "|" +
         json_text(member_or_null(member_or_null(status, "mcp"), "status")) + "|" +
         json_text(member_or_null(member_or_null(status, "editor"), "name"));
}

// An unknown kind is logged as plain info; a warning is info too, but orange.
void log_extension_line(AppState& s, const Json& message) {
  const std::string kind = text_member(message, "kind", "info");
  const std::string text = text_member(message, "text", "");
  std::string log_kind = "info";
  std::string colour;
  if (kind == "echo") {
    log_kind = "echo";
  } else if (kind == "error") {
    log_kind = "error";
    colour = "red";
  } else if (kind == "status") {
    log_kind = "status";
  } else if (kind == "warning") {
    colour = "orange";
  }
  std::string prefix;
  if (text_member(message, "type", "") == "browser_call_log") {
    // With id "7" and time "10:02" the line starts "[browser 7 10:02] ".
    prefix = " " + text_member(message, "id", "") + " " + text_member(message, "time", "");
  }
  append_run_log(s, log_kind, "[browser" + prefix + "] " + text, colour);
}

}  // namespace qel
