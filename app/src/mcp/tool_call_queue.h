// The tool calls of the MCP bridge, run on a few worker threads in the order they arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qel {

// An agent that calls tools in parallel sends dozens at once; each call would otherwise hold a
// thread (its stack and malloc arena) for as long as its tool runs. Calls beyond `workers` wait
// here for a free worker; only a flood past `capacity` calls, waiting and running together, is
// refused. Workers start when calls arrive and end when none is left to run.
class ToolCallQueue {
 public:
  ToolCallQueue(size_t workers, size_t capacity);
  // Waits for every accepted call to have run and every worker to have ended.
  ~ToolCallQueue();
  ToolCallQueue(const ToolCallQueue&) = delete;
  ToolCallQueue& operator=(const ToolCallQueue&) = delete;

  // Takes `call` to run on a worker. Nullopt when it was taken; otherwise why not, and `call` is
  // dropped without running: busy_text() when `capacity` calls wait or run already, or the
  // system's reason when no worker could be started and none runs to take it.
  std::optional<std::string> submit(std::function<void()> call);

  // "busy: {capacity} tool calls are already waiting or running; call again once one has answered"
  std::string busy_text() const;
  size_t running() const;
  size_t waiting() const;
  size_t workers() const;  // worker threads alive now

 private:
  void work();

  const size_t max_workers_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;
  size_t running_ = 0;
  size_t alive_ = 0;
};

// Every tool call of the process, over every bridge session: 16 run at once, up to 1024 are
// taken in all.
inline constexpr size_t kToolCallWorkers = 16;
inline constexpr size_t kToolCallCapacity = 1024;
ToolCallQueue& tool_call_queue();

}  // namespace qel
