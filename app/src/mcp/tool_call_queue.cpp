#include "mcp/tool_call_queue.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qel {

ToolCallQueue::ToolCallQueue(size_t workers, size_t capacity)
    : max_workers_(workers == 0 ? 1 : workers), capacity_(capacity) {}

ToolCallQueue::~ToolCallQueue() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return alive_ == 0; });
}

std::optional<std::string> ToolCallQueue::submit(std::function<void()> call) {
  std::unique_lock lk(mu_);
  if (waiting_.size() + running_ >= capacity_) return busy_text();
  waiting_.push_back(std::move(call));
  // A worker that is alive but runs no call is about to take one of the waiting calls.
  const size_t free_workers = alive_ - running_;
  if (alive_ >= max_workers_ || free_workers >= waiting_.size()) return std::nullopt;
  ++alive_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    --alive_;
    // A worker that runs picks the call up in its turn; with none, nobody would.
    if (alive_ > 0) return std::nullopt;
    waiting_.pop_back();
    return std::string("cannot start the tool thread: ") + e.what();
  }
  return std::nullopt;
}

void ToolCallQueue::work() {
  std::unique_lock lk(mu_);
  while (!waiting_.empty()) {
    std::function<void()> call = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lk.unlock();
    call();
    call = nullptr;  // what the call held goes before the next one starts
    lk.lock();
    --running_;
  }
  --alive_;
  // Notified under the lock: the destructor may free the queue as soon as it sees no worker.
  idle_.notify_all();
}

std::string ToolCallQueue::busy_text() const {
  return "busy: " + std::to_string(capacity_) +
         " tool calls are already waiting or running; call again once one has answered";
}

size_t ToolCallQueue::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t ToolCallQueue::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t ToolCallQueue::workers() const {
  std::lock_guard lk(mu_);
  return alive_;
}

ToolCallQueue& tool_call_queue() {
  // Never destroyed: its workers are detached and may still run while the process exits.
  static ToolCallQueue* queue = new ToolCallQueue(kToolCallWorkers, kToolCallCapacity);
  return *queue;
}

}  // namespace qel
