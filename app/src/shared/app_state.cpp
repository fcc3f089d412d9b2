/*
 * Carries out the operations on the shared state, mostly as short steps that each take one
 * member's lock, so another thread can run between two steps. A browser-played run begins in
 * start_browser_run, which records it and queues a message for the peer's connection. It ends in
 * report_run_status, which matches the run id, removes the record, logs the outcome and stores the
 * last result. The elapsed time in that log line comes from the start instant set at the
 * beginning.
 */
#include "shared/app_state.h"

#include <cstdio>

namespace qel {
namespace {

std::mutex g_published_mu;
AppStateHandle g_published;

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

AppState::AppState(Settings loaded, std::optional<LogFile> log)
    : settings(std::move(loaded)), log_file(std::move(log)) {}

AppStateHandle make_app_state(Settings loaded, std::optional<LogFile> log) {
  return std::make_shared<AppState>(std::move(loaded), std::move(log));
}

// The slot shares ownership, so a published state lives at least until another handle replaces it.
void publish_app_state(AppStateHandle state) {
  std::lock_guard lk(g_published_mu);
  g_published = std::move(state);
}

AppStateHandle published_app_state() {
  std::lock_guard lk(g_published_mu);
  return g_published;
}

std::string stop_reason(const AppState& s) { return s.stop_reason.get(); }

bool request_stop(AppState& s, std::string reason) {
  // The reason is stored before the flag, so a thread that sees the stop can already read why. A
  // repeated request replaces the reason and returns true.
  s.stop_reason.set(std::move(reason));
  return s.stop.exchange(true);
}

void set_status_text(AppState& s, std::string text) { s.status_text.set(std::move(text)); }

std::optional<ExtensionPeer> side_panel_peer(const AppState& s) {
  auto peers = s.extension_peers.lock();
  // Peers are kept in acceptance order, so walking backwards finds the newest first.
  for (auto it = peers->rbegin(); it != peers->rend(); ++it) {
    if (it->side_panel) return *it;
  }
  return std::nullopt;
}

bool browser_run_active(const AppState& s) { return s.browser_run.lock()->has_value(); }

void start_browser_run(AppState& s, const ExtensionPeer& peer, std::string macro_name,
                       std::optional<std::string> script) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which becomes "app-0".
  std::string run_id = "app-" + std::to_string(ms < 0 ? 0 : ms);
  // The run is recorded before its message is queued, so even a quick status report finds a
  // matching id.
  s.browser_run.set(BrowserRun{run_id, macro_name, peer.connection_id});
  s.macro_name.set(macro_name);
  s.run_started.set(steady_clock::now());
  s.last_result.set(std::nullopt);
  s.status_text.set(std::string());

  Json msg = {{"type", "run_macro"}, {"id", run_id}, {"name", macro_name}};
  if (script) msg["script"] = *script;
  std::string line =
      macro_name + " sent to the browser (" + peer.label + ") \xE2\x80\x94 " +
      (script ? "a browser script: the extension plays it"
              : "a browser macro: the extension plays it from the shared macro folder");
  append_run_log(s, "status", line, "");
  queue_extension_message(s, peer.connection_id, std::move(msg));
}

void report_run_status(AppState& s, std::string_view run_id, bool ok, std::string_view error) {
  std::optional<BrowserRun> run;
  {
    // Matching and removal share one lock, so a second report with the same id finds nothing and
    // returns. The guard ends with this block, before the logging below takes other locks.
    auto g = s.browser_run.lock();
    if (!g->has_value() || (*g)->run_id != run_id) return;
    run = std::move(*g);
    g->reset();
  }
  std::string secs = two_decimals(run_elapsed_secs(s));
  if (ok) {
    append_run_log(s, "status",
                   run->macro_name + " completed in the browser (Runtime " + secs + "s)", "green");
  } else {
    append_run_log(s, "error",
                   run->macro_name + " failed in the browser: " + std::string(error) +
                       " (Runtime " + secs + "s)",
                   "red");
  }
  s.last_result.set(LastResult{!ok, ok ? std::string() : std::string(error)});
}

Settings settings_snapshot(const AppState& s) { return s.settings.get(); }

void queue_extension_message(AppState& s, uint64_t connection_id, Json message) {
  // Built before locking, so the outbox is held only for the push.
  OutboxMessage m{connection_id, std::move(message)};
  s.outbox.lock()->push_back(std::move(m));
}

double run_elapsed_secs(const AppState& s) {
  std::optional<Instant> start = s.run_started.get();
  if (!start) return 0.0;
  auto now = std::chrono::steady_clock::now();
  if (*start > now) return 0.0;
  auto d = now - *start;
  // Whole seconds and the remainder are converted separately: 2.5 s becomes 2 plus 500000000 /
  // 1e9.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string mcp_calls_text(const std::vector<McpCall>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i) {
    // The separator precedes every text but the first, so one call gets none and an empty list
    // gives an empty string.
    if (i) out += " \xC2\xB7 ";
    out += calls[i].text;
  }
  return out;
}

}  // namespace qel
