// HistoricalPacing: decides when a historical-data request may go to TWS without
// breaking its published limits, so a request waits instead of being refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillon::ibkr::tws {

// TWS answers a request that breaks these with a pacing violation (error 162) and
// may refuse historical data for a while after.
struct HistoricalLimits {
  // No identical request (same contract, end, duration, bar size, data kind) again
  // within this time.
  std::chrono::milliseconds identical_gap{15'000};
  // At most `per_window` requests in any `window`.
  int per_window = 60;
  std::chrono::milliseconds window{600'000};
  // At most this many requests unanswered or kept up to date at once.
  int max_open = 50;
};

// Not thread-safe: one owner (the client's historical-data desk) asks and records.
// Times are passed in, so callers and tests choose the clock.
class HistoricalPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // Why a request waits, for the words the page shows beside it.
  enum class Hold { None, Identical, Window, Open };
  struct Verdict {
    Hold hold = Hold::None;
    // When asking again can succeed; absent for Hold::Open, which lasts until a
    // request ends.
    std::optional<Clock::time_point> retry_at;
  };

  explicit HistoricalPacing(HistoricalLimits limits = {});

  // Whether a request with this identity may go now. `key` names everything that
  // makes two requests identical.
  Verdict check(const std::string& key, Clock::time_point now);
  // The request went out under `id`; it counts as open until `finished(id)`.
  void sent(int id, const std::string& key, Clock::time_point now);
  // The request was answered in full, cancelled or refused.
  void finished(int id);

  size_t open() const { return open_.size(); }

 private:
  void forget_before(Clock::time_point now);

  HistoricalLimits limits_;
  std::deque<Clock::time_point> sent_at_;               // inside the window, oldest first
  std::map<std::string, Clock::time_point> last_sent_;  // by identity
  std::set<int> open_;
};

}  // namespace quillon::ibkr::tws
