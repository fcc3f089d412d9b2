// The process-wide channel to the "display-border" thread, started on first use.
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "overlays/border.h"

namespace qel::border {
namespace {

struct Slot {
  std::mutex mu;  // guards the sender while a command is queued
  BorderSender sender;
};

// Set at most once and never cleared or destroyed, so the thread keeps running until the process
// is gone (also while static objects are destroyed at exit).
std::mutex& g_slot_mu = *new std::mutex;
std::shared_ptr<Slot>& g_slot = *new std::shared_ptr<Slot>;

std::shared_ptr<Slot> current_slot() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

Result<std::shared_ptr<Slot>> start_border_worker() {
  if (auto slot = current_slot()) return slot;
  auto [sender, receiver] = Channel<BorderItem>::make();
  try {
    std::thread thread([r = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "display-border");
      run_display_border_worker(std::move(r));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return error(std::string("border_failed: spawn: ") + e.what());
  }
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) {
    auto slot = std::make_shared<Slot>();
    slot->sender = std::move(sender);
    g_slot = slot;
  }
  // A thread started by a caller that lost the race finds its channel closed and ends.
  return g_slot;
}

VoidResult queue(BorderItem item) {
  auto slot = start_border_worker();
  if (!slot) return error(slot.error());
  std::lock_guard lock((*slot)->mu);
  if (!(*slot)->sender.send(std::move(item))) return error("border_failed: worker thread gone");
  return ok_status();
}

}  // namespace

bool border_worker_started() { return current_slot() != nullptr; }

VoidResult post_border_command(BorderCommand command) {
  return queue(BorderItem{std::move(command), std::nullopt});
}

VoidResult send_border_command_acked(BorderCommand command) {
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

}  // namespace qel::border
