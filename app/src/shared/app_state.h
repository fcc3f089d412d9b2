// The one state every thread of the application shares, the records kept in it, and its accessors.
//
// Every member but the atomics sits behind a lock of its own, held only for one copy, replacement
// or push; there is no lock over the whole record. Lock order where two are nested:
// `extension_peers` before `pending_calls`; `settings` (and `editor`) before the run log's locks
// (`caller`, `macro_name`, `log_file`, `run_log`, which append_run_log takes one after the other).
//
// Locks and exceptions: a thread that throws while holding a member's lock releases it as the
// exception unwinds (every lock is an RAII guard), so no member is ever left locked or unusable;
// the other threads go on. There is no "poisoned" state: a member keeps whatever value it held
// when the throw happened, and the writers here build a new value before they assign it, so a throw
// cannot leave half an update behind. A macro run catches what escapes it and ends failed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "host/json.h"
#include "platform/process.h"
#include "platform/windows.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "shared/log_file.h"

namespace qel {

using Instant = std::chrono::steady_clock::time_point;

// A value behind its own lock.
//   auto g = state.settings.lock(); g->mcpBridgePort = 1;   // lock held while `g` lives
//   Settings copy = state.settings.get();                    // copy under the lock
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& mu, T& v) : lk_(mu), v_(&v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };
  class ConstGuard {
   public:
    ConstGuard(std::mutex& mu, const T& v) : lk_(mu), v_(&v) {}
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    const T* v_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mu_, value_); }
  ConstGuard lock() const { return ConstGuard(mu_, value_); }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  // Replaces the value and answers the old one, in one locked step.
  T exchange(T v) {
    std::lock_guard lk(mu_);
    std::swap(value_, v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// One run-log line.
struct LogEntry {
  uint64_t seq = 0;     // the log sequence counter after this line's increment; the first is 1
  std::string time;     // local time of day, HH:MM:SS.mmm
  std::string kind;     // "status", "info", "echo", "error", "mcp"
  std::string text;     // unchanged up to kRunLogTextLimit bytes (then cut_log_text)
  std::string color;    // "", "blue", "orange", "green", "red"
  std::string run;      // source name: the caller's macro name, else the state's macro_name
  std::string call_id;  // call id of the calling browser macro; empty for other runs
  bool operator==(const LogEntry&) const = default;
};

inline constexpr size_t kRunLogLimit = 5000;
// Bytes of a line's text that the run log keeps: 5000 lines of this size stay within memory, and
// every copy of a line (the Logs tab, each extension peer, MCP answers) stays small.
inline constexpr size_t kRunLogTextLimit = 65536;

// Shared by the self-test (measurement thread) and the main window's frame loop. The beacon strip
// knows these fields as status_text (status), beacon_stamps (frame_stamps), beacon_frame
// (frame_counter), beacon_active (measuring) and beacon_flip (key_flip).
struct StripFrameStamp {
  uint32_t offset = 0;  // the strip bar's horizontal offset in points
  Instant at{};         // when that frame was painted
};
struct SelfTestState {
  std::string status;                         // current phase; empty when idle
  std::vector<StripFrameStamp> frame_stamps;  // when 400 or more are stored the 100 oldest go
  std::optional<Instant> key_arrival;         // last ArrowUp press the window received
  std::optional<Json> last_measurement;       // last successful self-test result
  uint64_t frame_counter = 0;                 // frames painted since the self-test started
  float pixels_per_point = 0.0f;              // the window's physical pixels per point
  bool measuring = false;                     // a self-test measures; the strip is painted
  bool claimed = false;                       // a self-test has claimed the slot (before measuring)
  bool key_flip = false;                      // toggled by every frame with an ArrowUp press
  std::array<uint8_t, 3> beacon_colour{};     // R, G, B of the strip's bar and anchor
};

// The macro open in the main window's editor.
struct EditorState {
  std::string name;  // folder-relative macro name, the file given to "--run", or empty
  std::string text;  // the source
  bool dirty = false;
};

// The run the browser extension plays for the application.
struct BrowserRun {
  std::string run_id;  // "app-<ms since 1970>"
  std::string macro_name;
  uint64_t connection_id = 0;  // the playing extension connection
};

// One accepted browser-extension connection.
struct ExtensionPeer {
  std::string label;  // "<client> v<version>"
  uint64_t connection_id = 0;
  bool side_panel = false;  // the connection can play browser macros
  bool operator==(const ExtensionPeer&) const = default;
};

// A message waiting to be sent on one extension connection.
struct OutboxMessage {
  uint64_t connection_id = 0;
  Json message;
};

// The visual-compatibility chart's hold on the application; no run starts while it is alive.
struct VisualCheckLease {
  std::string problem_text;      // the chart's complaint, empty when none
  std::optional<Instant> until;  // alive while set and in the future
  uint64_t owner_connection = 0;
  uint64_t chart_frames = 0;
  uint32_t nonce = 0;
  float scale = 0.0f;
  bool alive(Instant now) const { return until && *until > now; }
};

// The browser "macro_call" that started the running desktop macro.
struct MacroCallOrigin {
  std::string call_id;
  std::string macro_name;  // the called macro's folder-relative name as the link resolved it
  uint64_t connection_id = 0;
};

// A finished "macro_call_done" message waiting for its connection.
struct PendingCallResult {
  uint64_t connection_id = 0;
  Json message;
};

// The desktop-to-browser macro call in flight.
struct BrowserCall {
  std::string call_id;
  std::optional<Json> result;
  uint64_t connection_id = 0;  // the side panel that runs the called browser macro
};

// The outcome of the last run.
struct LastResult {
  bool failed = false;
  std::string error;  // empty when the run succeeded
};

struct McpCall {
  uint64_t seq = 0;
  std::string text;  // "<client>: <tool>"
};
struct McpCalls {
  std::vector<McpCall> calls;
  uint64_t next_seq = 0;
};

// Capture id and capture time of the last capture stamp; both null at first, replaced together.
struct LastCapture {
  Json capture_id;
  Json capture_time_ms;
};

// The last screen point of injected mouse input, in screen points.
struct PointerPos {
  double x = 400.0;
  double y = 300.0;
};

// What other threads may ask of the main window's GUI toolkit.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  virtual void request_repaint() = 0;
  virtual void raise_window() = 0;
};

struct AppState {
  AppState(Settings loaded, std::optional<LogFile> log);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Locked<SelfTestState> self_test;
  Locked<Settings> settings;
  Locked<EditorState> editor;
  Locked<std::optional<BrowserRun>> browser_run;
  Locked<std::vector<LogEntry>> run_log;  // oldest first, at most kRunLogLimit
  Locked<std::string> macro_name;
  Locked<std::string> mcp_status{std::string("off")};
  Locked<std::string> mcp_label;
  Locked<std::string> status_text;
  Locked<std::vector<ExtensionPeer>> extension_peers;  // in the order accepted
  Locked<std::vector<OutboxMessage>> outbox;           // in queueing order
  Locked<std::string> stop_reason;
  Locked<std::shared_ptr<GuiContext>> gui_context;  // null in the native-messaging host mode
  Locked<VisualCheckLease> visual_check;
  Locked<std::optional<MacroCallOrigin>> caller;
  Locked<std::map<std::string, PendingCallResult>> pending_calls;  // by call id
  Locked<std::optional<BrowserCall>> browser_call;
  Locked<Json> macro_result;  // qel.result's value; null at each run start
  Locked<LastCapture> last_capture;
  Locked<std::optional<LogFile>> log_file;
  Locked<std::optional<Instant>> run_started;
  Locked<std::optional<LastResult>> last_result;
  Locked<std::map<std::string, Json>> run_vars;  // by trimmed, upper-cased name
  Locked<McpCalls> mcp_calls;
  Locked<PointerPos> pointer;
  std::atomic<uint64_t> log_seq{0};               // number of the last run-log entry
  std::atomic<uint64_t> connection_seq{0};        // the next connection id is this plus one
  Locked<std::optional<Instant>> last_key_input;  // last injected text holding Esc
  std::atomic<bool> stop{false};                  // a stop of the current run was requested
  std::atomic<bool> running{false};  // a desktop run is active (swapped true by the run start)
  // The road of the app's own calls to the host. Replaced (by tests) before any thread uses it.
  HostRoad host;
  DisplayListCache display_list;  // the host's display list, fetched at most every 3 s
  // The desktop's windows and processes as the app's own operations use them (the host's methods
  // have their context's). Every thread that holds the state may use them.
  std::unique_ptr<platform::Windows> windows = platform::make_x11_windows();
  std::unique_ptr<platform::Processes> processes = platform::make_processes();

  // The same members under the names other parts of the program use for them.
  std::atomic<bool>& stop_flag = stop;
  std::atomic<bool>& running_flag = running;
  Locked<Json>& run_result = macro_result;
  Locked<VisualCheckLease>& visual_lease = visual_check;
  Locked<VisualCheckLease>& visual_check_lease = visual_check;
};

using AppStateHandle = std::shared_ptr<AppState>;

// Builds the state with its first values, the loaded settings and the opened log file moved in.
AppStateHandle make_app_state(Settings loaded, std::optional<LogFile> log);
// One process-wide slot for the threads that are not handed the state (the overlay thread).
void publish_app_state(AppStateHandle state);
AppStateHandle published_app_state();  // null before publish_app_state

// --- accessors ---

std::string stop_reason(const AppState& s);
// Stores the reason (always), then sets `stop`; answers whether a stop was already requested.
bool request_stop(AppState& s, std::string reason);
void set_status_text(AppState& s, std::string text);
// The most recently accepted peer with the side-panel flag.
std::optional<ExtensionPeer> side_panel_peer(const AppState& s);
bool browser_run_active(const AppState& s);
// Records a run the extension plays, queues its "run_macro" message and logs it. Without a script
// the extension plays the named file of the shared macro folder.
void start_browser_run(AppState& s, const ExtensionPeer& peer, std::string macro_name,
                       std::optional<std::string> script);
// Ends the recorded browser-played run with this id; any other id is ignored.
void report_run_status(AppState& s, std::string_view run_id, bool ok, std::string_view error);
Settings settings_snapshot(const AppState& s);
void queue_extension_message(AppState& s, uint64_t connection_id, Json message);
// Seconds since run_started; 0 when no run has started (or the start lies ahead).
double run_elapsed_secs(const AppState& s);
// The texts of the calls in progress joined with " · "; the caller holds the mcp_calls lock.
std::string mcp_calls_text(const std::vector<McpCall>& calls);

// --- run log ---

// Appends one entry (and its line to log.txt); never fails. Takes the caller, macro_name, log_file
// and run_log locks one after the other, so the caller may hold settings or editor.
void append_run_log(AppState& s, std::string_view kind, std::string_view text,
                    std::string_view color = "");
LogEntry clone_log_entry(const LogEntry& e);
// A text of at most kRunLogTextLimit bytes as it is; a longer one cut at the last character
// boundary within the limit and marked: "…[cut: N bytes in all]".
std::string cut_log_text(std::string_view text);
// Local time of day, HH:MM:SS.mmm, with the zone offset taken once per process.
std::string log_time_stamp();
// The same for a given instant (ns since 1970, UTC) and offset (s east of UTC), for tests.
std::string log_time_stamp_at(int64_t unix_ns, int64_t offset_secs);
// The log.txt line of an entry: "{time} [{kind}] [{run}{ / call_id}] {text}\n". Line breaks
// inside a field are written as visible escapes (backslash and n, r, ...), so that one entry is
// always one line of the file; the in-memory entry keeps its text.
std::string log_file_line(const LogEntry& e);

}  // namespace qel
