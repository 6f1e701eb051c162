// Events waiting for the window's thread: order kept, the state's changes read as
// late as that order allows and coalesced between deliveries.
#include <gtest/gtest.h>

#include "gui/page_queue.h"

namespace quillon::test {
namespace {

// A feed reader over a held state, counting its reads.
struct HeldState {
  AppState st;
  int reads = 0;
  PageEventQueue::FeedReader reader() {
    return [this]() -> std::optional<FeedMessage> {
      ++reads;
      return st.take_feed();
    };
  }
  void quote(const std::string& sym, double bid) {
    PriceQuote q;
    q.symbol = sym;
    q.bid = bid;
    st.apply(event::PriceUpdate{q});
  }
};

// "event:payload" for each delivered item; for state items their seq and bids.
std::vector<std::string> delivered(PageEventQueue& q) {
  std::vector<std::string> out;
  auto bids = [](const Json& prices) {
    std::string t;
    for (auto it = prices.begin(); it != prices.end(); ++it)
      t += (t.empty() ? "" : ",") + it.key() + "=" + it.value()["bid"].dump();
    return t;
  };
  for (auto& r : q.take_all()) {
    Json p = Json::parse(r.payload);
    if (r.event == "state-delta")
      out.push_back("delta" + p["seq"].dump() + ":" + bids(p.value("prices", Json::object())));
    else if (r.event == "state-update")
      out.push_back("snapshot" + p["seq"].dump() + ":" + bids(p["state"]["prices"]));
    else
      out.push_back(r.event + ":" + r.payload);
  }
  return out;
}

TEST(PageEventQueue, ChangesBetweenDeliveriesGoOutAsOneDeltaInOrderWithEvents) {
  HeldState h;
  PageEventQueue q;
  EXPECT_TRUE(
      q.push("connection-status", Json{{"status", "Connected"}}));  // first item: schedule a drain
  h.quote("A", 1);
  EXPECT_FALSE(q.push_feed(h.reader()));
  h.quote("A", 2);
  h.quote("B", 5);
  EXPECT_FALSE(q.push_feed(h.reader()));  // joins the unread notice
  EXPECT_EQ(h.reads, 0);
  // An event behind the notice fixes what the page sees before it.
  EXPECT_FALSE(q.push("short-locate-update", Json{{"id", "1"}}));
  EXPECT_EQ(h.reads, 1);
  h.quote("A", 3);
  EXPECT_FALSE(q.push_feed(h.reader()));
  EXPECT_EQ(delivered(q), (std::vector<std::string>{
                              R"(connection-status:{"status":"Connected"})", "delta3:A=2.0,B=5.0",
                              R"(short-locate-update:{"id":"1"})", "delta4:A=3.0"}));
  EXPECT_EQ(q.feeds_coalesced(), 1u);

  // Empty again: the next notice schedules a drain; one with nothing new delivers nothing.
  EXPECT_TRUE(q.push_feed(h.reader()));
  EXPECT_TRUE(delivered(q).empty());
}

TEST(PageEventQueue, ASnapshotAskedForTakesThePendingChangesWithIt) {
  HeldState h;
  PageEventQueue q;
  h.quote("A", 1);
  q.push_feed(h.reader());
  h.st.want_snapshot();
  h.quote("A", 2);
  q.push_feed(h.reader());
  auto out = q.take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event, "state-update");
  auto p = Json::parse(out[0].payload);
  EXPECT_EQ(p["seq"], h.st.seq);
  EXPECT_EQ(p["state"]["prices"]["A"]["bid"], 2.0);
  // Nothing is sent twice: the next delta starts after the snapshot.
  h.quote("B", 1);
  q.push_feed(h.reader());
  out = q.take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event, "state-delta");
  p = Json::parse(out[0].payload);
  EXPECT_EQ(p["prices"].size(), 1u);
  EXPECT_GT(p["seq"], h.st.seq - 1);
}

TEST(PageEventQueue, ANoticeDuringADrainIsNeverDeliveredAheadOfOlderChanges) {
  // The drain reads the last notice before it lets go of the queue, so a change
  // noticed meanwhile queues behind it with a higher number.
  HeldState h;
  PageEventQueue q;
  h.quote("A", 1);
  q.push_feed(h.reader());
  auto first = q.take_all();
  h.quote("A", 2);
  EXPECT_TRUE(q.push_feed(h.reader()));
  auto second = q.take_all();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(Json::parse(first[0].payload)["seq"], Json::parse(second[0].payload)["seq"]);
}

TEST(PageEventQueue, BrokerTextThatIsNotUtf8NeverBreaksDelivery) {
  HeldState h;
  h.st.status = std::string("bad \xff byte");
  h.st.want_snapshot();
  PageEventQueue q;
  q.push_feed(h.reader());
  auto out = q.take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Json::accept(out[0].payload));
}

}  // namespace
}  // namespace quillon::test
