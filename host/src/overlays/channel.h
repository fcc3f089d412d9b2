// An unbounded first-in first-out channel with many senders and one receiver, which tells senders
// when the receiver is gone and the receiver when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::border {

template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) s_->cv.notify_all();
    }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!s_) return false;
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(value));
      s_->cv.notify_one();
      return true;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  enum class Outcome { kValue, kTimeout, kClosed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver old(std::move(*this));
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      s_->items.clear();
    }
    // Waits until `deadline` (steady clock) for a value. kClosed once every sender is gone and
    // nothing is left.
    Outcome receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
      if (!s_) return Outcome::kClosed;
      std::unique_lock lock(s_->mu);
      const bool ready =
          s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (!ready) return Outcome::kTimeout;
      if (s_->items.empty()) return Outcome::kClosed;
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return Outcome::kValue;
    }
    Outcome receive(T& out) {
      if (!s_) return Outcome::kClosed;
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return Outcome::kClosed;
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return Outcome::kValue;
    }

   private:
    std::shared_ptr<State> s_;
  };
};

}  // namespace qel::border
