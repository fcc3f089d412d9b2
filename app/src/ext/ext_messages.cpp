/*
 * Carries out one parsed message from an admitted extension connection and, where its type has an
 * answer, sends that on the same socket. dispatch_extension_message finds the handler by exact
 * type in a fixed table; handlers read fields through helpers that turn missing or wrongly typed
 * members into fallbacks. A request that fails becomes an error message to the peer, while the
 * returned error stands for a send that failed. Answers that come later are not sent here:
 * on_run_script leaves its id in the session, and the session loop reports the end of the run.
 */
#include "ext/ext_messages.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "calls/browser_calls.h"
#include "calls/macro_calls.h"
#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "engine/run.h"
#include "ext/ext_status.h"
#include "ext/visual_chart_link.h"
#include "host/host.h"
#include "host/settings.h"

namespace qel {
namespace {

using Handler = VoidResult (*)(ExtensionSession& ss, const Json& msg);

// A message that is no object, an absent key and a value of another type all give the fallback, so
// {"name":7} reads as if no name had been sent.
std::string text_member(const Json& v, const char* key, std::string fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts: 1, "true" and an absent key are all false.
bool bool_member(const Json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Keeps the value in the type the peer sent, which lets an id of 7, "x" or {"k":1} go back
// unchanged; an absent one goes back as null.
Json json_member(const Json& v, const char* key) {
  if (!v.is_object()) return Json(nullptr);
  auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

VoidResult reply(ExtensionSession& ss, const Json& m) { return send_json_message(*ss.ws, m); }

Json error_reply(std::string message) {
  return Json{{"type", "error"}, {"message", std::move(message)}};
}

// The extra key tells the two callers apart: "saved" after a save, "dir" for a listing. The names
// are listed at the time of the call, and on_save_macro calls it after writing, so the new macro
// can be among them.
Json macros_reply(const char* key, std::string value) {
  Json names = Json::array();
  for (auto& n : list_macro_names()) names.push_back(std::move(n));
  return Json{{"type", "macros"}, {"names", std::move(names)}, {key, std::move(value)}};
}

VoidResult on_log(ExtensionSession& ss, const Json& msg) {
  log_extension_line(*ss.state, msg);
  return ok_status();
}

VoidResult on_ping(ExtensionSession& ss, const Json&) { return reply(ss, Json{{"type", "pong"}}); }

// Stops on both sides: request_stop for a run in this application, and a queued message for a run
// that a browser plays.
VoidResult on_stop(ExtensionSession& ss, const Json&) {
  AppState& s = *ss.state;
  request_stop(s, "Stop in the browser extension");
  append_run_log(s, "status", "Stop requested by the browser extension");
  // The connection id is copied out so that browser_run is unlocked again before the message is
  // queued.
  std::optional<uint64_t> playing;
  {
    auto run = s.browser_run.lock();
    if (run->has_value()) playing = (*run)->connection_id;
  }
  // The playing connection may be another one than ss, so the stop goes through its queue and not
  // through ss.ws.
  if (playing) queue_extension_message(s, *playing, Json{{"type", "stop"}});
  return ok_status();
}

VoidResult on_error(ExtensionSession& ss, const Json& msg) {
  std::string message = text_member(msg, "message", "unknown error");
  Json id = json_member(msg, "id");
  // A string id names a run, and the error is reported as the failure of that run. Any other id,
  // such as 5 or none, leaves just a log line.
  if (id.is_string()) {
    report_run_status(*ss.state, id.get<std::string>(), false, message);
  } else {
    append_run_log(*ss.state, "error", "browser extension: " + message);
  }
  return ok_status();
}

// Without a boolean "ok" the run is reported as failed.
VoidResult on_run_done(ExtensionSession& ss, const Json& msg) {
  report_run_status(*ss.state, text_member(msg, "id", ""), bool_member(msg, "ok"),
                    text_member(msg, "error", ""));
  return ok_status();
}

VoidResult on_get_macro(ExtensionSession& ss, const Json& msg) {
  std::string name = text_member(msg, "name", "");
  auto path = resolve_macro_path(name);
  // A refused path is passed on as a failed read, so one check below answers both kinds of
  // failure.
  auto text = path ? read_utf8_file(*path) : Result<std::string>(error(path.error()));
  if (!text) return reply(ss, error_reply("get_macro " + name + ": " + text.error()));
  return reply(ss, Json{{"type", "macro"}, {"name", name}, {"script", *text}});
}

VoidResult on_get_status(ExtensionSession& ss, const Json&) {
  return reply(ss, build_status_message(*ss.state));
}

// A started run gets no reply here; run_done follows from turn_work once no run is active.
VoidResult on_run_script(ExtensionSession& ss, const Json& msg) {
  Json id = json_member(msg, "id");
  std::string name = text_member(msg, "name", "extension");
  std::string script = text_member(msg, "script", "");
  append_run_log(
      *ss.state, "info",
      "extension: run_script \"" + name + "\" (" + std::to_string(script.size()) + " chars)");
  if (trim_unicode_ws(script).empty()) {
    return reply(ss, Json{{"type", "error"}, {"id", id}, {"message", "run_script: empty script"}});
  }
  if (start_macro_run_plain(ss.state, name, std::move(script))) {
    // Set only after the start succeeded, so a refused request does not replace the id that a
    // running script is still waiting to answer.
    ss.pending_run_done = id;
    return ok_status();
  }
  append_run_log(
      *ss.state, "info",
      "extension: run_script \"" + name + "\" refused \xE2\x80\x94 a macro is already running");
  return reply(ss, Json{{"type", "error"}, {"id", id}, {"message", "a macro is already running"}});
}

VoidResult on_save_macro(ExtensionSession& ss, const Json& msg) {
  std::string name = text_member(msg, "name", "");
  // Separators are replaced before the path is resolved, so "web/login" becomes "web_login" and
  // then "web_login.js". on_get_macro does not do this and looks the name up as sent.
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  // The test is case-sensitive: "a.JS" is saved as "a.JS.js".
  if (!std::string_view(name).ends_with(".js")) name += ".js";
  auto path = resolve_macro_path(name);
  if (!path) return reply(ss, error_reply("save_macro: " + path.error()));
  const std::string script = text_member(msg, "script", "");
  if (auto saved = write_macro_file(*path, script); !saved) {
    return reply(ss, error_reply("save_macro: " + saved.error()));
  }
  return reply(ss, macros_reply("saved", name));
}

VoidResult on_list_macros(ExtensionSession& ss, const Json&) {
  return reply(ss, macros_reply("dir", macros_dir().string()));
}

VoidResult on_visual_chart(ExtensionSession& ss, const Json& msg) {
  Json id = json_member(msg, "id");
  auto answer = visual_chart_request(ss.state, ss.connection_id, msg);
  if (!answer) return reply(ss, Json{{"type", "error"}, {"id", id}, {"message", answer.error()}});
  return reply(ss, Json{{"type", "visual_chart_result"}, {"id", id}, {"result", *answer}});
}

VoidResult on_get_settings(ExtensionSession& ss, const Json&) {
  // Settings, keys and install id come from one snapshot, so a change made meanwhile cannot mix
  // old and new values in the reply.
  Settings snap = settings_snapshot(*ss.state);
  auto paths = host_dispatch("get_settings_paths", Json::object());
  return reply(ss, Json{{"type", "settings"},
                        {"settings", settings_to_json(snap)},
                        {"keys", api_keys_to_json(snap.keys)},
                        {"installId", snap.installId},
                        {"paths", paths ? *paths : Json(nullptr)}});
}

VoidResult on_set_settings(ExtensionSession& ss, const Json& msg) {
  VoidResult saved = ok_status();
  {
    // Held across the save so that no other writer slips between applying and writing.
    auto settings = ss.state->settings.lock();
    apply_settings_json(*settings, json_member(msg, "settings"));
    saved = save_settings(*settings);
  }
  // Logging and sending happen after the settings lock is gone. Either outcome is followed by a
  // fresh status, unless the first send failed.
  VoidResult sent = ok_status();
  if (saved) {
    append_run_log(*ss.state, "info", "settings updated by the browser extension");
    sent = reply(ss, Json{{"type", "set_settings_ok"}});
  } else {
    sent = reply(ss, error_reply("settings not saved: " + saved.error()));
  }
  if (!sent) return sent;
  return reply(ss, build_status_message(*ss.state));
}

VoidResult on_macro_call(ExtensionSession& ss, const Json& msg) {
  // A value here is an immediate refusal. The result of an accepted call is picked up later by
  // turn_work through deliver_macro_call_result.
  if (auto refused = handle_macro_call(ss.state, ss, msg)) return reply(ss, *refused);
  return ok_status();
}

VoidResult on_browser_call_log(ExtensionSession& ss, const Json& msg) {
  // A line that does not belong to the current browser call of this connection is dropped without
  // an answer.
  if (browser_call_log_matches(*ss.state, ss.connection_id, msg)) {
    log_extension_line(*ss.state, msg);
  }
  return ok_status();
}

VoidResult on_browser_call_done(ExtensionSession& ss, const Json& msg) {
  accept_browser_call_done(*ss.state, ss.connection_id, msg);
  return ok_status();
}

VoidResult on_cancel_macro_call(ExtensionSession& ss, const Json& msg) {
  cancel_macro_call(*ss.state, ss.connection_id, msg);
  return ok_status();
}

struct MessageEntry {
  std::string_view type;
  Handler handler;
};

// A handler is reachable only through its entry here, so a new message type needs one.
constexpr MessageEntry kMessages[] = {
    {"log", on_log},
    {"ping", on_ping},
    {"stop", on_stop},
    {"error", on_error},
    {"run_done", on_run_done},
    {"get_macro", on_get_macro},
    {"get_status", on_get_status},
    {"run_script", on_run_script},
    {"save_macro", on_save_macro},
    {"list_macros", on_list_macros},
    {"visual_chart", on_visual_chart},
    {"get_settings", on_get_settings},
    {"set_settings", on_set_settings},
    {"macro_call", on_macro_call},
    {"browser_call_log", on_browser_call_log},
    {"browser_call_done", on_browser_call_done},
    {"cancel_macro_call", on_cancel_macro_call},
};

}  // namespace

// "hello" has no entry, so a second hello on an admitted connection is answered as an unknown
// type. So is text that was not JSON, with an empty type.
VoidResult dispatch_extension_message(ExtensionSession& ss, const Json& message,
                                      const std::string& type) {
  for (const MessageEntry& e : kMessages) {
    if (e.type == type) return e.handler(ss, message);
  }
  append_run_log(*ss.state, "info", "extension: unknown message type '" + type + "'");
  return reply(ss, error_reply("unknown message type '" + type + "'"));
}

}  // namespace qel
