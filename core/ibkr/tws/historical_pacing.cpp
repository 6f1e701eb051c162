#include "core/ibkr/tws/historical_pacing.h"

namespace quillon::ibkr::tws {

HistoricalPacing::HistoricalPacing(HistoricalLimits limits) : limits_(limits) {}

void HistoricalPacing::forget_before(Clock::time_point now) {
  while (!sent_at_.empty() && now - sent_at_.front() >= limits_.window) sent_at_.pop_front();
  for (auto it = last_sent_.begin(); it != last_sent_.end();) {
    it = now - it->second >= limits_.identical_gap ? last_sent_.erase(it) : std::next(it);
  }
}

HistoricalPacing::Verdict HistoricalPacing::check(const std::string& key, Clock::time_point now) {
  forget_before(now);
  // The open limit first: it has no time to wait for, and a request held by it would
  // otherwise be told a time that will not help.
  if (static_cast<int>(open_.size()) >= limits_.max_open) return {Hold::Open, std::nullopt};
  if (auto same = last_sent_.find(key); same != last_sent_.end()) {
    return {Hold::Identical, same->second + limits_.identical_gap};
  }
  if (static_cast<int>(sent_at_.size()) >= limits_.per_window) {
    return {Hold::Window, sent_at_.front() + limits_.window};
  }
  return {};
}

void HistoricalPacing::sent(int id, const std::string& key, Clock::time_point now) {
  sent_at_.push_back(now);
  last_sent_[key] = now;
  open_.insert(id);
}

void HistoricalPacing::finished(int id) {
  open_.erase(id);
}

}  // namespace quillon::ibkr::tws
