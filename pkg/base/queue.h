// The one bounded queue type that threads talk through. Send blocks while the
// queue is full; TrySend drops instead ("drop when full"). A capacity of 0 is
// a rendezvous: Send returns once a receiver has taken the value. After
// Close, sends fail and receivers drain what is left, then get nothing.
// Safe from any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until there is room (or, unbuffered, until taken). False when closed.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < Room(); });
    if (closed_) return false;
    items_.push_back(std::move(v));
    uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_cv_.wait(lock, [&] { return popped_ >= ticket || closed_; });
      return popped_ >= ticket;
    }
    return true;
  }

  // Never blocks: false when full or closed. Unbuffered queues accept only
  // when a receiver is waiting.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (waiting_ == 0 || !items_.empty()) : items_.size() >= capacity_)
      return false;
    items_.push_back(std::move(v));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Blocks for a value; nothing once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return PopLocked();
  }

  // As Receive, but gives up after the time-out or when stop is requested.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    // The wake-up takes the lock, so it is registered before the lock is
    // taken and removed after it is let go: removing it waits for a wake-up
    // already running on the stopping thread, which would otherwise wait on
    // this thread's lock for ever.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    not_empty_.wait_for(lock, timeout,
                        [&] { return closed_ || !items_.empty() || stop.stop_requested(); });
    --waiting_;
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t waiting_ = 0;      // receivers blocked now; lets TrySend meet one when unbuffered
  uint64_t pushed_ = 0;     // tickets let an unbuffered Send see its own value taken
  uint64_t popped_ = 0;
};

}  // namespace base
