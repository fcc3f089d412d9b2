/*
 * Carries overlay requests from many threads to one worker, which passes them to the host in the
 * order they were queued. A request is stamped with the draw generation when it is sent; hiding
 * everything raises that generation, and the worker then skips draws with an older stamp. The
 * sending ends are counted, so that the receiver can tell an empty queue from a finished one. A
 * separate counter follows the requests sent but not yet taken out.
 */
#include "overlay_queue.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "host/host.h"

namespace qel {

namespace overlay_detail {
// Shared by all ends of one queue; the mutex guards every other field. `senders` counts the
// OverlaySender objects that hold the channel, not threads.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OverlayRequest> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace overlay_detail

using overlay_detail::Channel;

// Decides by the prefix alone: "hide_banner" is a hide, "show_banner" is not. Hides are exempt
// from the worker's drop rule, so a new method that must not be dropped needs this prefix.
bool is_hide_request(std::string_view method) { return method.starts_with("hide_"); }

// --- sending end ---

OverlaySender::OverlaySender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

OverlaySender::OverlaySender(const OverlaySender& other) : OverlaySender(other.channel_) {}

OverlaySender& OverlaySender::operator=(const OverlaySender& other) {
  if (this != &other) {
    // The copy counts itself as a sender, and the move then hands that count over and gives up the
    // old channel's.
    OverlaySender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves along with the pointer and stays the same. The source is left without a channel:
// its send() answers false and its destructor does nothing.
OverlaySender::OverlaySender(OverlaySender&& other) noexcept
    : channel_(std::move(other.channel_)) {}

OverlaySender& OverlaySender::operator=(OverlaySender&& other) noexcept {
  if (this != &other) {
    // `old` takes the present channel and gives up its count at the end of the block, which ends
    // that queue if this was its last sender.
    OverlaySender old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OverlaySender::~OverlaySender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  // The last sender has to wake the receiver, which would otherwise wait for a request that can no
  // longer come.
  if (--channel_->senders == 0) channel_->ready.notify_all();
}

bool OverlaySender::send(OverlayRequest request) const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  // Without a receiver the request is discarded, and false lets the caller undo its own
  // bookkeeping.
  if (!channel_->receiver_alive) return false;
  channel_->items.push_back(std::move(request));
  channel_->ready.notify_one();
  return true;
}

// --- receiving end ---

OverlayReceiver::OverlayReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

OverlayReceiver& OverlayReceiver::operator=(OverlayReceiver&& other) noexcept {
  if (this != &other) {
    OverlayReceiver old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OverlayReceiver::~OverlayReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
}

std::optional<OverlayRequest> OverlayReceiver::receive() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  // Requests still queued are handed out even after the last sender is gone: with two left, two
  // calls return them and the third returns nullopt.
  channel_->ready.wait(lock, [&] { return !channel_->items.empty() || channel_->senders == 0; });
  if (channel_->items.empty()) return std::nullopt;
  OverlayRequest request = std::move(channel_->items.front());
  channel_->items.pop_front();
  return request;
}

// Here nullopt means only that nothing is queued now; it does not tell whether senders remain.
std::optional<OverlayRequest> OverlayReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->items.empty()) return std::nullopt;
  OverlayRequest request = std::move(channel_->items.front());
  channel_->items.pop_front();
  return request;
}

std::pair<OverlaySender, OverlayReceiver> make_overlay_queue() {
  auto channel = std::make_shared<Channel>();
  // The sender is counted as it is built, so a receiver that starts at once waits and does not see
  // a finished queue.
  return {OverlaySender(channel), OverlayReceiver(channel)};
}

// --- process-wide state ---

namespace {

struct SenderSlot {
  std::mutex mutex;
  std::optional<OverlaySender> sender;
};

// The slots are never destroyed: threads may still send while the process exits.
SenderSlot& sender_slot() {
  static SenderSlot& slot = *new SenderSlot;
  return slot;
}

struct LogSlot {
  std::mutex mutex;
  OverlayLogSink sink;
};

LogSlot& log_slot() {
  static LogSlot& slot = *new LogSlot;
  return slot;
}

// Returns a copy, so the sink runs without the lock and may itself call set_overlay_log_sink.
OverlayLogSink current_log_sink() {
  std::lock_guard lock(log_slot().mutex);
  return log_slot().sink;
}

}  // namespace

std::atomic<std::uint64_t>& pending_overlay_requests() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::atomic<std::uint64_t>& overlay_draw_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::atomic<std::uint64_t>& banner_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

void set_overlay_sender(OverlaySender sender) {
  std::lock_guard lock(sender_slot().mutex);
  // The first sender stays for the life of the process; a later one is dropped, which lowers the
  // count of its own queue. As the slot is never emptied, a worker on the installed queue keeps
  // waiting for requests.
  if (!sender_slot().sender) sender_slot().sender = std::move(sender);
}

void set_overlay_log_sink(OverlayLogSink sink) {
  std::lock_guard lock(log_slot().mutex);
  if (!log_slot().sink) log_slot().sink = std::move(sink);
}

void send_overlay_request(std::string_view method, Json params) {
  // Anything but an object becomes an empty object, so that the flag below has somewhere to go.
  if (!params.is_object()) params = Json::object();
  const char* visible = std::getenv("QEL_OVERLAY_CAPTURE_VISIBLE");
  if (visible != nullptr && std::string_view(visible) == "1") params["captureVisible"] = true;

  SenderSlot& slot = sender_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) return;
  }
  // Counted before queueing, because the worker may take the request at once; its subtraction
  // coming first would wrap the unsigned counter. The early return above leaves the count
  // untouched.
  pending_overlay_requests().fetch_add(1);
  // Read before taking the lock: a hide-all between this read and the queueing makes the
  // request stale, which is what the worker's drop rule expects.
  const std::uint64_t generation = overlay_draw_generation().load();
  std::lock_guard lock(slot.mutex);
  OverlayRequest request{std::string(method), std::move(params), generation};
  if (!slot.sender->send(std::move(request))) pending_overlay_requests().fetch_sub(1);
}

SearchAreaMemo& last_search_area() {
  static SearchAreaMemo& memo = *new SearchAreaMemo;
  return memo;
}

namespace {
std::atomic<OverlayClock> g_clock{nullptr};
}

void set_overlay_clock(OverlayClock clock) { g_clock.store(clock); }

std::chrono::steady_clock::time_point overlay_now() {
  OverlayClock clock = g_clock.load();
  // Setting a null clock brings the steady clock back.
  return clock ? clock() : std::chrono::steady_clock::now();
}

void overlay_hide_all() {
  {
    std::lock_guard lock(last_search_area().mutex);
    last_search_area().value.reset();
  }
  banner_generation().fetch_add(1);
  // Raised before the hides are queued. With the generation going from 4 to 5, a draw stamped 4
  // that is still queued is dropped, while one sent afterwards carries 5 and is shown.
  overlay_draw_generation().fetch_add(1);
  send_overlay_request("hide_display_border", Json::object());
  send_overlay_request("hide_banner", Json::object());
}

// --- the "overlay" thread ---

void run_overlay_worker_with(OverlayReceiver receiver, const OverlayWorkerHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t dropped = 0;
  std::optional<Clock::time_point> last_logged_failure;

  while (auto request = receiver.receive()) {
    // Lowered when the request is taken, before it is dispatched, so a count of zero does not mean
    // the last request has finished.
    pending_overlay_requests().fetch_sub(1);
    const bool hide = is_hide_request(request->method);
    if (!hide && request->generation < overlay_draw_generation().load()) {
      ++dropped;
      continue;
    }

    HostResult answer = hooks.dispatch(request->method, request->params);
    if (!answer) {
      const Clock::time_point now = hooks.now();
      bool quiet = false;
      if (last_logged_failure) {
        // A clock that reads earlier than the last logged failure also stays quiet.
        quiet = now < *last_logged_failure ||
                std::chrono::duration_cast<std::chrono::seconds>(now - *last_logged_failure) <
                    std::chrono::seconds(5);
      }
      if (!quiet) {
        // Only a logged failure moves this time. With failures at 0, 3 and 5 s, the one at 3 s is
        // quiet and the one at 5 s is logged, so constant failures still show up about every five
        // seconds.
        last_logged_failure = now;
        if (OverlayLogSink log = hooks.log ? hooks.log() : OverlayLogSink{}) {
          log("error", "overlay: " + request->method + " failed: " + answer.error(), "red");
        }
      }
    }

    // The first hide after the drops reports them all and resets the count, so the second hide of
    // a pair adds no line.
    if (hide && dropped > 0) {
      if (OverlayLogSink log = hooks.log ? hooks.log() : OverlayLogSink{}) {
        log("info",
            "overlay: " + std::to_string(dropped) + " queued draw request(s) dropped at hide", "");
      }
      dropped = 0;
    }
  }
}

void run_overlay_worker(OverlayReceiver receiver) {
  OverlayWorkerHooks hooks;
  hooks.dispatch = [](std::string_view method, const Json& params) {
    return host_dispatch(method, params);
  };
  // Looks the sink up for each message, so one set after the worker has started is still used.
  hooks.log = [] { return current_log_sink(); };
  // Reads the steady clock directly, so a clock given to set_overlay_clock does not affect how
  // often failures are logged.
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  run_overlay_worker_with(std::move(receiver), hooks);
}

}  // namespace qel
