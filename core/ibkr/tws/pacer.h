// Pacer: keeps the messages this client sends to TWS under TWS's rate limit, with
// orders and cancels going ahead of everything else that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillon::ibkr::tws {

// TWS counts the messages of a connection per second and answers more than 50 with
// error 100; the third time it closes the connection. A token bucket lets `burst`
// messages through at once and then one per 1/rate: in any one second at most
// burst + rate - 1 go out, so the default burst of 1 keeps to the limit exactly
// (messages at least 20 ms apart under load, unpaced when the client is quiet).
struct Pacing {
  double rate_per_second = 50;
  int burst = 1;
};

// Senders wait their turn in arrival order, urgent ones (orders, cancels) before
// every ordinary one; nothing is ever dropped. Thread-safe.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(Pacing pacing);

  // Waits until the message may go; false once the pacer is closed (the connection
  // is gone), at once or while waiting.
  bool acquire(bool urgent);
  // Wakes every waiter with false; later acquires fail at once.
  void close();

 private:
  void refill(Clock::time_point now);  // under mu_
  // When the next token is there; under mu_.
  Clock::time_point next_token_at() const;

  const double rate_;
  const double burst_;
  std::mutex mu_;
  std::condition_variable cv_;
  double tokens_;
  Clock::time_point refilled_;
  bool closed_ = false;
  int urgent_waiting_ = 0;
  // Ordinary senders are served in the order their tickets were drawn.
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace quillon::ibkr::tws
