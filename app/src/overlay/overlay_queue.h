// The application's overlay request queue: every overlay the application wants on screen, and
// every hide, is queued here and carried out in order by the "overlay" thread through
// host_dispatch. Senders never block and never see the host's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host_result.h"
#include "host/json.h"

namespace qel {

// One queued overlay command. A method beginning with "hide_" is a hide; anything else a draw.
struct OverlayRequest {
  std::string method;
  Json params;                   // always an object
  std::uint64_t generation = 0;  // overlay_draw_generation read when the request was sent
};

bool is_hide_request(std::string_view method);

namespace overlay_detail {
struct Channel;
}

// Sending end of the queue (copyable; the queue's senders are counted by their copies).
class OverlaySender {
 public:
  OverlaySender() = default;
  OverlaySender(const OverlaySender& other);
  OverlaySender& operator=(const OverlaySender& other);
  OverlaySender(OverlaySender&& other) noexcept;
  OverlaySender& operator=(OverlaySender&& other) noexcept;
  ~OverlaySender();
  // False when the receiver is gone; the request is then dropped.
  bool send(OverlayRequest request) const;

 private:
  friend std::pair<OverlaySender, class OverlayReceiver> make_overlay_queue();
  explicit OverlaySender(std::shared_ptr<overlay_detail::Channel> channel);
  std::shared_ptr<overlay_detail::Channel> channel_;
};

// Receiving end (move-only; dropping it makes every later send fail).
class OverlayReceiver {
 public:
  OverlayReceiver() = default;
  OverlayReceiver(OverlayReceiver&& other) noexcept = default;
  OverlayReceiver& operator=(OverlayReceiver&& other) noexcept;
  OverlayReceiver(const OverlayReceiver&) = delete;
  OverlayReceiver& operator=(const OverlayReceiver&) = delete;
  ~OverlayReceiver();
  // Waits without time-out; empty once every sender is gone and the queue is drained.
  std::optional<OverlayRequest> receive();
  // The next request if one is queued, without waiting.
  std::optional<OverlayRequest> try_receive();

 private:
  friend std::pair<OverlaySender, OverlayReceiver> make_overlay_queue();
  explicit OverlayReceiver(std::shared_ptr<overlay_detail::Channel> channel);
  std::shared_ptr<overlay_detail::Channel> channel_;
};

// An unbounded FIFO with many senders and one receiver.
std::pair<OverlaySender, OverlayReceiver> make_overlay_queue();

// Where the "overlay" thread writes its run-log lines: kind, text, colour name ("" for none).
// Start-up sets it (from the AppState's append_run_log) once the AppState exists.
using OverlayLogSink =
    std::function<void(std::string_view kind, std::string_view text, std::string_view colour)>;

// Once-set process-wide slots filled by start-up. Later calls are ignored.
void set_overlay_sender(OverlaySender sender);
void set_overlay_log_sink(OverlayLogSink sink);

// Queues one overlay request (adds captureVisible when QEL_OVERLAY_CAPTURE_VISIBLE is "1").
// Does nothing while the sender slot is empty. Callable from any thread; never blocks.
void send_overlay_request(std::string_view method, Json params);

// Body of the "overlay" thread: hands each request to host_dispatch in queue order, dropping draws
// made stale by overlay_hide_all. Returns only when every sender is gone.
void run_overlay_worker(OverlayReceiver receiver);

// Takes down every overlay and makes queued draws stale. Callable from any thread.
void overlay_hide_all();

// The search-area memo: the area last accepted for showing and when (cleared by
// overlay_hide_all). Lock order: this mutex before the sender's.
struct SearchAreaMemo {
  std::mutex mutex;
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> value;
};
SearchAreaMemo& last_search_area();

// The monotonic clock of the overlay requests (tests replace it; nullptr restores the real one).
using OverlayClock = std::chrono::steady_clock::time_point (*)();
void set_overlay_clock(OverlayClock clock);
std::chrono::steady_clock::time_point overlay_now();

// Process-wide counters (loads are estimates; no lock guards them).
std::atomic<std::uint64_t>& pending_overlay_requests();
std::atomic<std::uint64_t>& overlay_draw_generation();
std::atomic<std::uint64_t>& banner_generation();

// The worker's loop with its collaborators passed in, so tests can drive it without a host or a
// clock. `dispatch` stands for host_dispatch; `log` for the run log (may be empty: no lines);
// `now` for the monotonic clock.
struct OverlayWorkerHooks {
  std::function<HostResult(std::string_view method, const Json& params)> dispatch;
  std::function<OverlayLogSink()> log;
  std::function<std::chrono::steady_clock::time_point()> now;
};
void run_overlay_worker_with(OverlayReceiver receiver, const OverlayWorkerHooks& hooks);

}  // namespace qel
