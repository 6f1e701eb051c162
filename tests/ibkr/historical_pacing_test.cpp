// Historical-data requests wait for TWS's limits instead of being sent to be refused.
#include <gtest/gtest.h>

#include <string>

#include "core/ibkr/tws/historical_pacing.h"

namespace quillon::ibkr::tws {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Hold = HistoricalPacing::Hold;
// A fixed instant on the pacing clock, so every time below is an exact offset from it rather than
// from the real clock.
const HistoricalPacing::Clock::time_point t0{seconds(1000)};

TEST(HistoricalPacing, IdenticalRequestWaitsFifteenSecondsOthersGo) {
  HistoricalPacing p;
  const std::string aapl = "AAPL|SMART|USD||1 D|1 min|TRADES";
  ASSERT_EQ(p.check(aapl, t0).hold, Hold::None);
  p.sent(1, aapl, t0);
  p.finished(1);

  // Held three seconds after the same key went out, with retry_at set to the send time plus 15 s
  // (t0 + 15), not the check time plus 15.
  auto again = p.check(aapl, t0 + seconds(3));
  EXPECT_EQ(again.hold, Hold::Identical);
  EXPECT_EQ(again.retry_at, t0 + seconds(15));
  EXPECT_EQ(p.check("AAPL|SMART|USD||1 D|5 mins|TRADES", t0 + seconds(3)).hold, Hold::None);
  EXPECT_EQ(p.check(aapl, t0 + seconds(15)).hold, Hold::None);
}

TEST(HistoricalPacing, SixtyInTenMinutesThenTheOldestLeavingFreesOne) {
  HistoricalPacing p;
  for (int i = 0; i < 60; ++i) {
    auto at = t0 + seconds(i);
    std::string key = "S" + std::to_string(i);
    ASSERT_EQ(p.check(key, at).hold, Hold::None) << i;
    p.sent(i, key, at);
    p.finished(i);
  }
  // Sixty keys went out at t0 through t0 + 59, so the 61st waits until the first, sent at t0,
  // leaves the 600-second window.
  auto full = p.check("S60", t0 + seconds(60));
  EXPECT_EQ(full.hold, Hold::Window);
  EXPECT_EQ(full.retry_at, t0 + seconds(600));
  EXPECT_EQ(p.check("S60", t0 + seconds(600) - milliseconds(1)).hold, Hold::Window);
  EXPECT_EQ(p.check("S60", t0 + seconds(600)).hold, Hold::None);
}

TEST(HistoricalPacing, FiftyOpenHoldTheNextUntilOneEnds) {
  HistoricalLimits limits;
  limits.per_window = 1000;  // only the open limit in play
  HistoricalPacing p(limits);
  // Sent but never finished, all fifty stay open, and passing time alone frees none, so the hold
  // carries no retry_at.
  for (int i = 0; i < 50; ++i) p.sent(i, "K" + std::to_string(i), t0);
  auto held = p.check("K50", t0 + seconds(30));
  EXPECT_EQ(held.hold, Hold::Open);
  EXPECT_FALSE(held.retry_at.has_value());
  p.finished(7);
  p.finished(7);  // a cancel after the last bar counts once
  // The repeated finish lowers the open count only once, which frees exactly one slot for K50.
  EXPECT_EQ(p.open(), 49u);
  EXPECT_EQ(p.check("K50", t0 + seconds(30)).hold, Hold::None);
}

}  // namespace
}  // namespace quillon::ibkr::tws
