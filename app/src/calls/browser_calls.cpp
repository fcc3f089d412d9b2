/*
 * Runs one browser macro at a time on behalf of a desktop macro and blocks the caller until there
 * is an outcome. The call is recorded in the shared browser_call slot, then a message is queued
 * for the side panel's connection. The link delivers the answer through accept_browser_call_done,
 * which writes it into the slot, and the waiting loop picks it up from there. Whatever the
 * outcome, the slot is emptied at the end so that the next call can start.
 */
#include "calls/browser_calls.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "script_ops/dispatcher.h"
#include "calls/macro_calls.h"
#include "calls/macro_names.h"

namespace qel {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr const char* kNoSidePanel =
    "No browser extension side panel is connected. Open Qelvane in the browser first.";

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// the fixed format rules out an exponent: 1e21 becomes a 1 and 21 zeros. The largest double has
// 309 digits, well within the buffer.
std::string shortest_fixed(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

std::string new_browser_call_id() {
  return "browser-call-" + std::to_string(static_cast<long long>(::getpid())) + "-" +
         shortest_fixed(epoch_millis());
}

Result<uint64_t> browser_call_timeout(const Json& options) {
  if (!options.is_object()) return kBrowserCallDefaultTimeoutMs;
  auto it = options.find("timeoutMs");
  // An unsigned integer: parsed JSON keeps positive whole numbers unsigned, built values may be
  // signed.
  if (it == options.end() || !it->is_number_integer() ||
      (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    return kBrowserCallDefaultTimeoutMs;
  }
  uint64_t ms = it->get<uint64_t>();
  // Negative numbers have already fallen back to the default, so -5 gives 900000 while 0 is an
  // error.
  if (ms < 1 || ms > kBrowserCallMaxTimeoutMs) {
    return error("timeoutMs must be between 1 and 3600000");
  }
  return ms;
}

Result<Json> call_browser_macro(AppStateHandle state, const Json& args) {
  AppState& s = *state;
  // Gives null both for a missing key and for args that are no object, so the later checks need
  // only one path.
  auto member = [&](const char* key) -> Json {
    if (!args.is_object()) return Json(nullptr);
    auto it = args.find(key);
    return it == args.end() ? Json(nullptr) : *it;
  };
  Json name_v = member("name");
  auto file = check_macro_name(name_v.is_string() ? name_v.get<std::string>() : std::string());
  if (!file) return error(file.error());
  std::optional<ExtensionPeer> panel = side_panel_peer(s);
  if (!panel) return error(kNoSidePanel);
  std::string id = new_browser_call_id();
  Json options = member("options");
  auto timeout_ms = browser_call_timeout(options);
  if (!timeout_ms) return error(timeout_ms.error());
  {
    // Testing the slot and filling it happen under one lock, so two callers cannot both claim it.
    // It is filled before the message is queued, because an answer without a record to match would
    // be dropped.
    auto call = s.browser_call.lock();
    if (call->has_value()) return error("A browser submacro is already running");
    *call = BrowserCall{id, std::nullopt, panel->connection_id};
  }
  append_run_log(s, "status", "[browser: " + *file + "] called");
  queue_extension_message(s, panel->connection_id,
                          Json{{"type", "browser_call"},
                               {"id", id},
                               {"name", *file},
                               {"args", member("args")},
                               {"options", options}});

  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(*timeout_ms);
  Result<Json> outcome = Json(nullptr);
  for (;;) {
    // Checked ahead of the result, so a stop wins over an answer that arrived during the same
    // sleep.
    if (s.stop_flag.load()) {
      queue_extension_message(s, panel->connection_id,
                              Json{{"type", "cancel_browser_call"}, {"id", id}});
      outcome = error(kStopError);
      break;
    }
    std::optional<Json> result;
    {
      auto call = s.browser_call.lock();
      // Moves the answer out under the lock and leaves the record in place, so the slot still
      // counts as taken while the answer is examined.
      if (call->has_value()) result = std::exchange((*call)->result, std::nullopt);
    }
    if (result) {
      auto ok = result->is_object() ? result->find("ok") : result->end();
      // Only a boolean true is success; an "ok" of "yes" or 1 ends in the failure branch, even
      // with a value present.
      if (result->is_object() && ok != result->end() && ok->is_boolean() && ok->get<bool>()) {
        auto v = result->find("value");
        outcome = v == result->end() ? Json(nullptr) : *v;
      } else {
        std::string why = "failed";
        if (result->is_object()) {
          auto e = result->find("error");
          if (e != result->end() && e->is_string()) why = e->get<std::string>();
        }
        outcome = error("Browser macro '" + *file + "': " + why);
      }
      break;
    }
    // Comes after the look at the result, so an answer that is already stored is used even when
    // the limit has passed.
    if (std::chrono::steady_clock::now() - started >= limit) {
      queue_extension_message(s, panel->connection_id,
                              Json{{"type", "cancel_browser_call"}, {"id", id}});
      outcome = error("Browser macro '" + *file + "' timed out after " +
                      std::to_string(*timeout_ms) + " ms");
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // From here on a late answer finds no record and is ignored.
  s.browser_call.set(std::nullopt);
  if (outcome) {
    append_run_log(s, "status", "[browser: " + *file + "] returned");
  } else {
    append_run_log(s, "error", "[browser: " + *file + "] failed");
  }
  return outcome;
}

bool browser_call_log_matches(AppState& s, uint64_t connection_id, const Json& message) {
  auto call = s.browser_call.lock();
  return call->has_value() && matches_call_of_connection(connection_id, message, **call);
}

void accept_browser_call_done(AppState& s, uint64_t connection_id, const Json& message) {
  auto call = s.browser_call.lock();
  // While one answer waits to be picked up, a second one does not replace it.
  if (!call->has_value() || (*call)->result.has_value()) return;
  if (!matches_call_of_connection(connection_id, message, **call)) return;
  (*call)->result = message;
}

}  // namespace qel
