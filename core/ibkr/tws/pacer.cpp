/*
 * A token bucket under one mutex: refill adds elapsed seconds times rate, capped at burst, and
 * acquire takes a whole token once the caller's turn has come. Urgent callers go whenever a token
 * is there, and while any urgent caller waits no ordinary one is served. Ordinary callers go in
 * ticket order.
 */
#include "core/ibkr/tws/pacer.h"

#include <algorithm>

namespace quillon::ibkr::tws {

// The rate is floored at 0.001 so next_token_at never divides by zero, and burst is floored at 1
// so a whole token can always accumulate.
Pacer::Pacer(Pacing pacing)
    : rate_(std::max(pacing.rate_per_second, 0.001)),
      burst_(std::max(pacing.burst, 1)),
      tokens_(burst_),
      refilled_(Clock::now()) {}

void Pacer::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  refilled_ = now;
}

Pacer::Clock::time_point Pacer::next_token_at() const {
  // Example at 50 per second with 0.4 tokens: 0.6 are missing, so the next token comes 12 ms after
  // refilled_.
  const double missing = std::max(0.0, 1.0 - tokens_);
  return refilled_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(missing / rate_));
}

bool Pacer::acquire(bool urgent) {
  std::unique_lock lk(mu_);
  uint64_t ticket = 0;
  if (urgent)
    ++urgent_waiting_;
  else
    ticket = next_ticket_++;
  auto my_turn = [&] { return urgent || (urgent_waiting_ == 0 && serving_ == ticket); };
  bool granted = false;
  while (!closed_) {
    refill(Clock::now());
    if (my_turn() && tokens_ >= 1) {
      tokens_ -= 1;
      granted = true;
      break;
    }
    if (my_turn())
      cv_.wait_until(lk, next_token_at());
    else
      cv_.wait(lk);
  }
  if (urgent)
    --urgent_waiting_;
  else if (granted)
    ++serving_;
  lk.unlock();
  cv_.notify_all();
  return granted;
}

void Pacer::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace quillon::ibkr::tws
