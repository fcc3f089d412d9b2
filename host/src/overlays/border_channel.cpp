// The queue to a "display-border" thread, which it starts on first use.
#include <cstring>
#include <system_error>

#include <pthread.h>

#include "overlays/border.h"

namespace qel::border {

OverlayQueue::OverlayQueue(OverlayWindowsOpener open) : open_(std::move(open)) {}

OverlayQueue::~OverlayQueue() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    sender_ = {};  // the thread finds its channel closed once it has carried out what is queued
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool OverlayQueue::started() {
  std::lock_guard lock(mu_);
  return bool(sender_);
}

VoidResult OverlayQueue::queue(BorderItem item) {
  std::lock_guard lock(mu_);
  if (!sender_) {
    auto [sender, receiver] = Channel<BorderItem>::make();
    try {
      thread_ = std::thread([r = std::move(receiver), open = open_]() mutable {
        pthread_setname_np(pthread_self(), "display-border");
        run_display_border_worker(std::move(r), open);
      });
    } catch (const std::system_error& e) {
      return error(std::string("border_failed: spawn: ") + e.what());
    }
    sender_ = std::move(sender);
  }
  if (!sender_.send(std::move(item))) return error("border_failed: worker thread gone");
  return ok_status();
}

VoidResult OverlayQueue::post(BorderCommand command) {
  return queue(BorderItem{std::move(command), std::nullopt});
}

VoidResult OverlayQueue::send_acked(BorderCommand command) {
  auto [ack_sender, ack_receiver] = Channel<BorderAck>::make();
  if (auto queued = queue(BorderItem{std::move(command), std::move(ack_sender)}); !queued) {
    return queued;
  }
  BorderAck answer = error("border_failed: worker did not ack");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (ack_receiver.receive_until(deadline, answer) != Channel<BorderAck>::Outcome::kValue) {
    return error("border_failed: worker did not ack");
  }
  return answer;
}

OverlayQueue& desktop_overlays() {
  // Never destroyed, so the thread keeps running until the process is gone (also while static
  // objects are destroyed at exit, when a late caller may still queue a command).
  static OverlayQueue* queue = new OverlayQueue;
  return *queue;
}

}  // namespace qel::border
