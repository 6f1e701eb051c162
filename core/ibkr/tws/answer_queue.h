// AnswerQueue: the decoded messages waiting for one request or stream, with a close
// mark that wakes every waiter once the connection is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr::tws {

// The result of waiting on a queue or stream: an item, nothing within the wait, or
// the end (closed and drained).
enum class Wait { Item, Timeout, Ended };

class AnswerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerQueue() = default;
  // A queue that keeps at most `limit` items: past it the oldest is dropped, so a
  // stream nobody reads cannot grow without bound.
  explicit AnswerQueue(size_t limit) : limit_(limit) {}

  // Dropped once the queue is closed.
  void push(Message m) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      items_.push_back(std::move(m));
      if (limit_ && items_.size() > limit_) {
        items_.pop_front();
        ++dropped_;
      }
    }
    cv_.notify_all();
  }
  // Items dropped at the limit so far.
  size_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Items already queued stay readable after close.
  Wait pop_until(Clock::time_point deadline, Message& out) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return !items_.empty() || closed_; });
    return take(out);
  }
  // Waits for an item or the close, however long that takes.
  Wait pop(Message& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    return take(out);
  }
  Wait try_pop(Message& out) {
    std::lock_guard lk(mu_);
    return take(out);
  }
  bool ended() const {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }

 private:
  Wait take(Message& out) {
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Item;
    }
    return closed_ ? Wait::Ended : Wait::Timeout;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  bool closed_ = false;
  const size_t limit_ = 0;  // 0: unbounded
  size_t dropped_ = 0;
};

}  // namespace quillon::ibkr::tws
