// Channel<T>: an unbounded many-producer, one-consumer queue that closes when the
// last sender is gone (how a reader thread's end reaches the event pump).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillon {

template <class T>
class Channel {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
      }
      s_->cv.notify_one();
      return true;
    }
    bool receiver_alive() const {
      if (!s_) return false;
      std::lock_guard lk(s_->mu);
      return s_->receiver_alive;
    }
    // Drops this sender now; the channel closes when no sender is left.
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<Shared> s_;
  };

  enum class RecvStatus { Value, Timeout, Closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits up to `timeout` for a value. Closed only once the queue is drained and
    // every sender has gone.
    RecvStatus recv_timeout(std::chrono::milliseconds timeout, T& out) {
      std::unique_lock lk(s_->mu);
      bool ready =
          s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
      if (!s_->queue.empty()) {
        out = std::move(s_->queue.front());
        s_->queue.pop_front();
        return RecvStatus::Value;
      }
      return ready ? RecvStatus::Closed : RecvStatus::Timeout;
    }
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->mu);
      if (s_->queue.empty()) return std::nullopt;
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      return v;
    }
    bool valid() const { return s_ != nullptr; }

   private:
    void close() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace quillon
