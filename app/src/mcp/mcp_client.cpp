/*
 * Keeps one WebSocket link to the local bridge, obeys its messages and comes back when the link
 * ends. The client loop starts one session after another; the session alone reads and writes the
 * socket, and hands each text frame to handle_text. That acts at once on greetings and cancels,
 * but queues tool calls for workers. A worker runs the tool and leaves the answer in the session's
 * ResultChannel, which the session empties between two reads. Worker threads therefore meet the
 * link only through that channel and the locked app state.
 */
#include "mcp/mcp_client.h"

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/user_settings.h"
#include "host/settings.h"
#include "mcp/tool_call_queue.h"
#include "net/loopback_owner.h"
#include "net/ws_stream.h"
#include "host/utf8.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// While the bridge is silent, a finished result, a quit or a switched-off setting waits up to this
// long, because the session looks at them only between reads.
constexpr auto kReceiveTimeout = 200ms;
constexpr auto kConnectTimeout = 5s;

// Finished tool results on their way to the connection that started the calls. A call that ends
// after its connection has gone finds the channel closed and its result is dropped.
class ResultChannel {
 public:
  void push(Json v) {
    std::lock_guard lk(mu_);
    // Tested under the lock that close() takes, so no result can enter the queue after close() has
    // emptied it.
    if (open_) queue_.push_back(std::move(v));
  }
  std::deque<Json> take_all() {
    std::lock_guard lk(mu_);
    // Takes the whole batch in one step, so workers can push again while the session is still
    // writing these to the socket.
    return std::exchange(queue_, {});
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<Json> queue_;
  bool open_ = true;
};

struct PendingCall {
  std::string client, tool;
  Json args, id;
};

// Any local user can listen on 127.0.0.1 at the bridge port before the bridge does. The link
// carries the token and hands the desktop to whoever answers, so the socket that took the
// connection must be this user's own before a byte goes out on it.
VoidResult bridge_is_this_users(int fd, uint16_t port) {
  const std::string what = "refused the bridge on port " + std::to_string(port) + ": ";
  const std::optional<uid_t> owner = loopback_server_uid(fd);
  // An owner that cannot be found is refused like a foreign one: the link opens only on a proven
  // match.
  if (!owner) return error(what + "the owner of its socket cannot be told; nothing was sent to it");
  if (*owner != ::geteuid()) {
    return error(what + "its socket belongs to another user (uid " + std::to_string(*owner) +
                 "); nothing was sent to it");
  }
  return ok_status();
}

// The pointer leads into `obj` and lasts only as long as that value stays unchanged. A wrong type
// counts as a missing key, so callers need one null test.
const Json* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

bool only_white_space(const std::string& s) { return trim_unicode_ws(s).empty(); }

// Runs on a worker. The list of calls is locked only to add and to remove the entry, never during
// the tool, so calls can overlap. The entry is found again by its number: two calls may have equal
// texts, and the list may have been cleared meanwhile.
void run_mcp_tool_call(std::shared_ptr<ResultChannel> results, std::string client, std::string tool,
                       Json args, Json id, AppStateHandle state) {
  uint64_t seq;
  {
    auto calls = state->mcp_calls.lock();
    seq = ++calls->next_seq;
    calls->calls.push_back({seq, client + ": " + tool});
  }
  ToolOutcome outcome = dispatch_mcp_tool(state, tool, args);
  {
    auto calls = state->mcp_calls.lock();
    std::erase_if(calls->calls, [&](const McpCall& c) { return c.seq == seq; });
  }
  // Comes after the removal above, so a bridge that has its answer no longer finds the call
  // listed.
  results->push(tool_result_message(id, outcome));
}

// Runs on the session's thread, which is why tools are queued and not run here: a long macro would
// keep a later "cancel" from being read.
void handle_text(const AppStateHandle& state, const std::string& text,
                 const std::shared_ptr<ResultChannel>& results) {
  auto parsed = parse_json(text);
  // Text that does not parse becomes null, has no "type" and is dropped without an answer.
  Json msg = parsed.ok() ? std::move(parsed).value() : Json();
  const Json* type = text_member(msg, "type");
  if (type == nullptr) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "cancel") {
    request_stop(*state, "MCP cancel");
  } else if (t == "hello_ok") {
    auto field = [&](const char* key) {
      const Json* v = text_member(msg, key);
      return v ? v->get<std::string>() : std::string("?");
    };
    std::string label = field("label");
    const Json* client = text_member(msg, "clientName");
    // Only the label replaces a blank name. With "clientName" of three spaces the label is "MCP
    // client", while the status below shows the spaces as they came.
    state->mcp_label.set(client && !only_white_space(client->get<std::string>())
                             ? client->get<std::string>()
                             : std::string("MCP client"));
    std::string status = "connected as " + label + " (bridge " + field("bridgeVersion") +
                         ", client " + field("clientName") + ")";
    append_run_log(*state, "mcp", "[MCP] " + status);
    state->mcp_status.set(status);
  } else if (t == "tool_call") {
    // A call without an id is still carried out and is answered with a null id.
    Json id = msg.contains("id") ? msg["id"] : Json();
    const Json* tool_v = text_member(msg, "tool");
    std::string tool = tool_v ? tool_v->get<std::string>() : "";
    Json args = msg.contains("args") ? msg["args"] : Json();
    const Json* client_v = text_member(msg, "clientName");
    std::string client = client_v ? client_v->get<std::string>() : "MCP";
    const Json* why = text_member(args, "why");
    std::string line = "[MCP] " + client + ": " + tool;
    if (why) line += " \xE2\x80\x94 " + why->get<std::string>();
    append_run_log(*state, "mcp", line);
    // Kept whole beside the queued call: a refused call is still answered with its id.
    auto call = std::make_shared<PendingCall>(
        PendingCall{std::move(client), std::move(tool), std::move(args), id});
    // The task moves the fields out of `call`, so it can run only once. `id` was copied into it
    // and stays usable for the refusal below.
    auto refused = tool_call_queue().submit([results, call, state] {
      run_mcp_tool_call(results, std::move(call->client), std::move(call->tool),
                        std::move(call->args), std::move(call->id), state);
    });
    if (refused) results->push(tool_result_message(id, ToolOutcome::failure(*refused)));
  }
}

}  // namespace

size_t tool_calls_in_flight() { return tool_call_queue().running() + tool_call_queue().waiting(); }

std::string bridge_error_hint(std::string_view text) {
  if (text.find("Connection refused") != std::string_view::npos) {
    return "no bridge on that port \xE2\x80\x94 start it with: npx qelvane-mcp-bridge (or the "
           "Claude "
           "Code MCP config)";
  }
  // The first 160 code points.
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < 160) {
    unsigned char c = text[i];
    // A lead byte near the end can carry `i` past the text, hence the min() below. For 170
    // two-byte characters the loop stops at i = 320, after 160 of them.
    i += std::max<size_t>(utf8_lead_length(c), 1);  // a stray byte counts as one
    ++chars;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

Json tool_result_message(const Json& id, const ToolOutcome& outcome) {
  Json m = {{"type", "tool_result"}, {"id", id}};
  if (outcome.ok) {
    m["text"] = outcome.text;
    if (outcome.image) m["base64Image"] = *outcome.image;
  } else {
    m["text"] = "Error: " + outcome.text;
    m["isError"] = true;
  }
  return m;
}

VoidResult run_mcp_bridge_session(AppStateHandle state, uint16_t port, const std::string& token,
                                  const std::atomic<bool>* quit) {
  // Only a 101 answer opens the link: redirects are never followed, so neither the connection
  // nor the token can leave the loopback address, nor this user's own listener.
  auto conn = WsStream::connect("127.0.0.1", port, "/", "QelvaneDesktopApp/0.1", kConnectTimeout,
                                {}, [port](int fd) { return bridge_is_this_users(fd, port); });
  // A refusal by the owner check also arrives here as a connection error.
  if (!conn.ok()) return error(bridge_error_hint(conn.error()));
  WsStream& ws = **conn;
  Json hello = {{"type", "hello"},
                {"token", token},
                {"client", "qelvane-desktop-app"},
                {"version", std::string(kVersion)},
                {"nalvorVersion", std::string(kVersion)}};
  if (auto st = ws.write_text(json_text(hello)); !st.ok()) return error(st.error());

  auto results = std::make_shared<ResultChannel>();
  // Closes the channel on every way out. Each session has its own, so a call that outlives its
  // link cannot answer on the next one.
  struct CloseOnExit {
    std::shared_ptr<ResultChannel> ch;
    ~CloseOnExit() { ch->close(); }
  } closer{results};

  for (;;) {
    // Before the check for the end, so that results already finished still go out when the link is
    // switched off.
    for (Json& v : results->take_all()) {
      if (auto st = ws.write_text(json_text(v)); !st.ok()) return error(st.error());
    }
    if (!settings_snapshot(*state).mcpBridgeEnabled || (quit && quit->load())) {
      ws.close();
      return ok_status();
    }
    auto msg = ws.read_for(kReceiveTimeout);
    if (!msg.ok()) return error(bridge_error_hint(msg.error()));
    // No message within the timeout is no error; the next turn looks for results and settings
    // again.
    if (!msg->has_value()) continue;
    const WsMessage& m = **msg;
    if (m.kind == WsMessage::kClose) return error("bridge closed the connection");
    if (m.kind == WsMessage::kText) handle_text(state, m.data, results);
  }
}

void run_mcp_bridge_client(AppStateHandle state, const std::atomic<bool>* quit) {
  auto pause = [&](std::chrono::milliseconds d) {
    // Sleeps in short steps so that a test's quit is seen promptly.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (quit && quit->load()) return;
      std::this_thread::sleep_for(50ms);
    }
  };
  while (!(quit && quit->load())) {
    Settings s = settings_snapshot(*state);
    if (s.mcpBridgeEnabled) {
      // Port and token are asked for at each attempt, so a changed port counts from the next
      // connection and does not cut the present one.
      auto ended = run_mcp_bridge_session(state, s.mcpBridgePort, mcp_token(), quit);
      if (!ended.ok()) {
        auto status = state->mcp_status.lock();
        std::string text = "disconnected (" + ended.error() + ")";
        // A bridge that stays away gives the same text on each attempt; only a change is logged.
        if (text != *status) append_run_log(*state, "mcp", "[MCP] " + text);
        *status = text;
      }
      state->mcp_label.set("");
      // Workers may still be busy with these calls. next_seq is not reset, so their later removal
      // cannot hit an entry of a newer connection.
      state->mcp_calls.lock()->calls.clear();
      pause(2000ms);
    } else {
      state->mcp_status.set("off");
      state->mcp_label.set("");
      state->mcp_calls.lock()->calls.clear();
      pause(1000ms);
    }
  }
}

}  // namespace qel
