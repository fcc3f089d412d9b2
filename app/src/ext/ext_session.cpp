/*
 * Serves one extension connection on its own thread, from the WebSocket handshake to the closing
 * log line. The handshake refuses web pages; then a hello must be accepted by origin or token
 * before the deadline, and until then other messages are ignored. Once admitted, each pass reads
 * for at most one turn, dispatches a text message if there was one, and lets turn_work send what
 * has gathered in the shared state. The session's guard undoes the admission on every way out, and
 * a HelloSlot bounds the connections still waiting to be admitted.
 */
#include "ext/ext_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>

#include "config/user_settings.h"
#include "ext/ext_messages.h"
#include "ext/ext_status.h"
#include "host/host.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// The ids of the sibling extension's Chromium builds (32 letters a to p each). None is known to
// this build, so a Chromium extension is admitted by the MCP token; Firefox builds by their
// moz-extension:// origin.
constexpr std::array<std::string_view, 0> kExtensionIds = {};

constexpr const char* kNotAuthorized = "not authorized: unknown origin and bad or missing token";

std::string text_member(const Json& v, const char* key, std::string fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Texts of a peer that closed the connection before its opening handshake was complete.
bool peer_left_during_handshake(const std::string& why) {
  namespace http = boost::beast::http;
  // The accept error arrives here as text only, so it is compared with the messages the libraries
  // give for these codes.
  const std::string gone[] = {
      http::make_error_code(http::error::end_of_stream).message(),
      http::make_error_code(http::error::partial_message).message(),
      boost::asio::error::make_error_code(boost::asio::error::eof).message(),
      boost::asio::error::make_error_code(boost::asio::error::connection_reset).message(),
  };
  return std::find(std::begin(gone), std::end(gone), why) != std::end(gone);
}

// The time runs from the end of the handshake, on a clock that changes of the system time do not
// move.
bool hello_deadline_passed(const ExtensionSession& ss) {
  return Clock::now() - ss.started > kHelloDeadline;
}

// Either registers the peer and greets it, or tells it why not and closes. An error ends the
// session in both cases.
VoidResult admit_hello(ExtensionSession& ss, const Json& hello) {
  HelloVerdict v = judge_hello(hello, ss.origin_allowed, ss.token);
  if (!v.accepted) {
    auto sent = send_json_message(*ss.ws, Json{{"type", "error"}, {"message", kNotAuthorized}});
    if (!sent) return sent;
    ss.ws->close();
    return error("rejected (origin/token)");
  }
  bool side_panel = false;
  if (auto it = hello.find("runner"); it != hello.end() && it->is_boolean()) {
    side_panel = it->get<bool>();
  }
  const std::string label = hello_label(hello);
  bool full = false;
  {
    // The count and the insertion share one lock, so two hellos at the same moment cannot both
    // take the last place.
    auto peers = ss.state->extension_peers.lock();
    full = peers->size() >= kMaxExtensionPeers;
    if (!full) {
      ss.connection_id = ss.state->connection_seq.fetch_add(1) + 1;
      peers->push_back(ExtensionPeer{label, ss.connection_id, side_panel});
    }
  }
  if (full) {
    auto sent = send_json_message(*ss.ws, Json{{"type", "error"}, {"message", kTooManyPeers}});
    if (!sent) return sent;
    ss.ws->close();
    return error("refused: " + std::to_string(kMaxExtensionPeers) +
                 " extension connections are open already");
  }
  // Armed once the peer is listed and its lock is released. From here a failed send also takes the
  // peer off the list again.
  ss.guard.emplace(ss.state, ss.connection_id);
  // Given back now and not at the end of the session, so a long-lived peer does not use up a place
  // meant for waiting ones.
  if (ss.slot) ss.slot->release();
  append_run_log(*ss.state, "status", connected_line(ss.origin_allowed, v.dev, label, side_panel));
  auto sent = send_json_message(
      *ss.ws,
      Json{{"type", "hello_ok"}, {"appVersion", std::string(kVersion)}, {"hostVersion", kVersion}});
  if (!sent) return sent;
  sent = send_json_message(*ss.ws, build_status_message(*ss.state));
  if (!sent) return sent;
  // Set last, so the loop dispatches nothing before the greeting and the first status are out.
  ss.admitted = true;
  return ok_status();
}

Json log_message(const LogEntry& e) {
  return Json{{"type", "log"},  {"seq", e.seq},     {"time", e.time}, {"kind", e.kind},
              {"text", e.text}, {"color", e.color}, {"run", e.run},   {"callId", e.call_id}};
}

// The steps run in a fixed order, so a script's waiting log lines go out ahead of its result, up
// to the batch limit. Data is taken out under a lock and sent without it, so a slow socket does
// not hold up other threads.
VoidResult turn_work(ExtensionSession& ss) {
  AppState& s = *ss.state;
  // 1. Messages queued for this connection, in their order.
  std::vector<Json> mine;
  {
    auto outbox = s.outbox.lock();
    // Moves this connection's messages to the end and keeps both orders: for connection A, [A1,
    // B1, A2] becomes [B1, A1, A2], and the last two are taken.
    auto keep = std::stable_partition(outbox->begin(), outbox->end(), [&](const OutboxMessage& m) {
      return m.connection_id != ss.connection_id;
    });
    for (auto it = keep; it != outbox->end(); ++it) mine.push_back(std::move(it->message));
    outbox->erase(keep, outbox->end());
  }
  for (const Json& m : mine) {
    if (auto sent = send_json_message(*ss.ws, m); !sent) return sent;
  }
  // 2. New run-log lines, at most a batch per turn.
  std::vector<LogEntry> lines;
  {
    auto log = s.run_log.lock();
    // The log is ordered by seq, so a binary search finds the first unsent line: with 7 sent last
    // and 5 to 10 in the log, it starts at 8.
    auto from = std::upper_bound(log->begin(), log->end(), ss.last_log_seq,
                                 [](uint64_t seq, const LogEntry& e) { return seq < e.seq; });
    size_t n = std::min<size_t>(kLogLinesPerTurn, static_cast<size_t>(log->end() - from));
    lines.assign(from, from + static_cast<std::ptrdiff_t>(n));
  }
  for (const LogEntry& e : lines) {
    ss.last_log_seq = e.seq;
    if (auto sent = send_json_message(*ss.ws, log_message(e)); !sent) return sent;
  }
  // 3. The result of this connection's macro call, after its log lines.
  if (auto done = deliver_macro_call_result(s, ss)) {
    if (auto sent = send_json_message(*ss.ws, *done); !sent) return sent;
  }
  // 4. Status when it changed, and every 2 s while quiet.
  Json status = build_status_message(s);
  std::string fingerprint = status_fingerprint(status);
  auto now = Clock::now();
  if (fingerprint != ss.status_fingerprint_text ||
      now - ss.status_sent_at > std::chrono::seconds(2)) {
    ss.status_sent_at = now;
    if (auto sent = send_json_message(*ss.ws, status); !sent) return sent;
    // Remembered only after the send succeeded, so it describes the last status handed to the
    // socket.
    ss.status_fingerprint_text = std::move(fingerprint);
  }
  // 5. run_done of this connection's run_script run once no run is active.
  if (ss.pending_run_done && !s.running_flag.load()) {
    // These values are sent if the run left no result at all: a failure with the reason "unknown".
    bool ok = false;
    std::string why = "unknown";
    if (auto last = s.last_result.get()) {
      ok = !last->failed;
      why = last->failed ? last->error : std::string();
    }
    Json done = {{"type", "run_done"}, {"id", *ss.pending_run_done}, {"ok", ok}, {"error", why}};
    if (auto sent = send_json_message(*ss.ws, done); !sent) return sent;
    ss.pending_run_done.reset();
  }
  return ok_status();
}

}  // namespace

// One byte outside printable ASCII and tab empties the whole text, so "a\nb" gives "" and no line
// break gets into a log line.
std::string printable_origin(std::string_view header) {
  for (unsigned char c : header) {
    if (c != '\t' && (c < 32 || c > 126)) return std::string();
  }
  return std::string(header);
}

bool is_extension_origin(std::string_view origin) {
  return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

// An absent origin is not a page, since local programs send none. The literal "null" is text and
// therefore counts as a page.
bool is_web_page_origin(std::string_view origin) {
  return !origin.empty() && !is_extension_origin(origin);
}

bool is_allowed_extension_origin(std::string_view origin) {
  constexpr std::string_view kChrome = "chrome-extension://";
  constexpr std::string_view kFirefox = "moz-extension://";
  if (origin.starts_with(kChrome)) {
    std::string_view id = origin.substr(kChrome.size());
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    // Checked after trailing slashes are cut, so an id followed by "/" still has its 32
    // characters.
    if (id.size() != 32) return false;
    return std::find(kExtensionIds.begin(), kExtensionIds.end(), id) != kExtensionIds.end();
  }
  return origin.starts_with(kFirefox);
}

HelloVerdict judge_hello(const Json& hello, bool origin_allowed, const std::string& token) {
  HelloVerdict v;
  if (!hello.is_object()) return v;
  auto dev = hello.find("devBrowser");
  // Only words the log line; it has no part in the acceptance below.
  v.dev = dev != hello.end() && dev->is_boolean() && dev->get<bool>() &&
          text_member(hello, "client", "") == "qelvane-extension";
  auto tok = hello.find("token");
  // An empty expected token matches nothing, or a hello with "token":"" would be let in when none
  // is set.
  bool token_ok = !token.empty() && tok != hello.end() && tok->is_string() &&
                  tok->get_ref<const std::string&>() == token;
  v.accepted = origin_allowed || token_ok;
  return v;
}

// A hello without browser and version gives "browser v?".
std::string hello_label(const Json& hello) {
  std::string browser = text_member(hello, "browser", "");
  if (browser.empty()) browser = "browser";
  return browser + " v" + text_member(hello, "version", "?");
}

std::string connected_line(bool origin_allowed, bool dev, const std::string& label,
                           bool side_panel) {
  // An allowed origin needs no remark. Otherwise the token admitted the peer, and the dev mark
  // takes the place of the word "token".
  std::string how = origin_allowed ? "" : dev ? "dev browser, " : "token, ";
  return "browser extension connected (" + how + label +
         (side_panel ? ", side panel \xE2\x80\x94 can play browser macros" : "") + ")";
}

VoidResult send_json_message(WsStream& ws, const Json& message) {
  return ws.write_text(json_text(message));
}

std::optional<HelloSlot> HelloSlot::take(std::shared_ptr<ExtensionGate> gate,
                                         bool extension_origin) {
  HelloSlot slot(std::move(gate), extension_origin);
  std::atomic<size_t>& count = slot.count();
  size_t n = count.load();
  // A failed exchange loads the present count into n, so the limit is tested again before the next
  // try. Two threads that both see the last free place cannot both get it.
  do {
    if (n >= kMaxAwaitingHello) {
      // This slot was never counted, so release() must not subtract it.
      slot.held_ = false;
      return std::nullopt;
    }
  } while (!count.compare_exchange_weak(n, n + 1));
  return slot;
}

// May be called more than once; only the first call lowers the count.
void HelloSlot::release() {
  if (!held_) return;
  held_ = false;
  count().fetch_sub(1);
}

// Returns success only when the peer closes with a close frame; the other ends are errors that
// serve_and_log may write down.
VoidResult serve_extension_connection(AppStateHandle state, int fd, HelloSlot* slot) {
  ExtensionSession ss;
  ss.state = std::move(state);
  ss.slot = slot;
  std::string origin_header;
  auto ws = WsStream::accept(fd, kExtensionTurn, [&](const WsHandshakeRequest& req) -> VoidResult {
    // A browser sends one Origin; with two, which one admits the peer would be a guess.
    if (auto n = req.header_counts.find("origin"); n != req.header_counts.end() && n->second > 1) {
      return error("more than one Origin header");
    }
    if (auto it = req.headers.find("origin"); it != req.headers.end()) origin_header = it->second;
    // Refused before it is a WebSocket, so that a page's sockets hold no place for 5 s.
    if (is_web_page_origin(origin_header)) {
      return error("a web page may not connect (Origin " + printable_origin(origin_header) + ")");
    }
    return ok_status();
  });
  if (!ws) {
    std::string why = ws.error();
    if (peer_left_during_handshake(why)) why = "Handshake not finished: " + why;
    return error("handshake: " + why);
  }
  ss.ws = std::move(*ws);
  ss.origin = printable_origin(origin_header);
  // Judged on the cleaned origin, so a header with unprintable bytes counts as no origin and needs
  // the token.
  ss.origin_allowed = is_allowed_extension_origin(ss.origin);
  ss.token = mcp_token();
  ss.started = Clock::now();
  ss.status_sent_at = ss.started;
  // Starts at the present end of the log, so the peer gets only lines written from now on.
  ss.last_log_seq = ss.state->log_seq.load();

  for (;;) {
    auto read = ss.ws->read_for(kExtensionTurn);
    if (!read) return error(read.error());
    if (read->has_value() && (*read)->kind == WsMessage::kClose) return ok_status();
    if (read->has_value() && (*read)->kind == WsMessage::kText) {
      auto parsed = parse_json((*read)->data);
      // Text that does not parse goes on as null with an empty type: ignored before admission,
      // answered as an unknown type after it.
      Json msg = parsed ? std::move(*parsed) : Json(nullptr);
      std::string type = text_member(msg, "type", "");
      if (!ss.admitted) {
        if (type == "hello") {
          if (auto admitted = admit_hello(ss, msg); !admitted) return admitted;
        }
        // Checked on every pass, so a peer that keeps talking without a hello is sent away too.
        if (!ss.admitted && hello_deadline_passed(ss)) {
          ss.ws->close();
          return error("no hello");
        }
        continue;
      }
      if (auto handled = dispatch_extension_message(ss, msg, type); !handled) return handled;
      // Queued messages and log lines go out after each message too, so a peer that sends without
      // pause does not hold them back.
      if (auto worked = turn_work(ss); !worked) return worked;
      continue;
    }
    // An idle read, or a frame that carries nothing for the link.
    if (!ss.admitted) {
      if (hello_deadline_passed(ss)) {
        ss.ws->close();
        return error("no hello");
      }
      continue;
    }
    if (auto worked = turn_work(ss); !worked) return worked;
  }
}

namespace {

void serve_and_log(AppStateHandle state, int fd, HelloSlot* slot) {
  // The handle is moved into the session below, and this copy is needed for the log lines after it
  // has ended.
  AppStateHandle keep = state;
  VoidResult r = ok_status();
  try {
    // An exception is turned into an ordinary error here, since one that left the thread's
    // function would end the whole process.
    r = serve_extension_connection(std::move(state), fd, slot);
  } catch (const std::exception& e) {
    r = error(std::string("internal error: ") + e.what());
  }
  // A clean close and a peer that left during the handshake are not worth a line.
  if (r || r.error().find("Handshake not finished") != std::string::npos) return;
  std::string line = "extension connection ended: " + r.error();
  // A session that still holds its slot was never admitted: a peer sent away.
  if (slot && slot->held()) {
    // Peers that are sent away can come back at once and in numbers, so refusals decides whether
    // the line is told and with what text.
    auto told = slot->gate().refusals.admit(line);
    slot->release();
    if (told) append_run_log(*keep, "info", *told);
    return;
  }
  append_run_log(*keep, "info", line);
}

}  // namespace

void extension_connection_thread(AppStateHandle state, int fd) {
  serve_and_log(std::move(state), fd, nullptr);
}

void extension_connection_thread_in(AppStateHandle state, int fd, HelloSlot slot) {
  // The slot is a parameter of this function and so outlives the session that points to it.
  serve_and_log(std::move(state), fd, &slot);
}

}  // namespace qel
