// Brackets, trailing stops and changes of working orders: the Interactive Brokers
// adapter against the simulated TWS over loopback.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ibkr/connect.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/run_ids.h"
#include "core/ibkr/tws/wire.h"
#include "support/test_support.h"
#include "tools/tws-sim/control.h"
#include "tools/tws-sim/tws_sim.h"

namespace quillon::ibkr {
namespace {

using namespace std::chrono_literals;
using sim::TwsSim;
using test::eventually;

IbkrOptions fast_options() {
  IbkrOptions o;
  o.client.connect_timeout = 2000ms;
  o.client.request_timeout = 2000ms;
  o.cancel_timeout = 1000ms;
  o.poll_tick = 10ms;
  o.poll_ticks = 5;
  o.held_status_fetch_interval = 50ms;
  o.client_id_retry_wait = 200ms;
  return o;
}

Config config_for(const std::string& address) {
  Config c;
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.gateway_address = address;
  c.broker.client_id = 9100;
  return c;
}

std::vector<sim::RecordedRequest> placements(const TwsSim& sim) {
  std::vector<sim::RecordedRequest> out;
  for (const auto& r : sim.requests())
    if (r.msg_id == tws::out::PLACE_ORDER) out.push_back(r);
  return out;
}

// Where server version 176 puts the placeOrder fields (see encoder_test.cpp).
constexpr size_t kQuantity = 17, kLimit = 19, kAux = 20, kOcaGroup = 22, kTransmit = 27,
                 kParentId = 28, kOcaType = 47, kTrailingPercent = 70, kLimitPriceOffset = 93;

// The next row of `order_id` on the stream that `pred` accepts.
std::optional<Order> row_where(EventReceiver& rx, const std::string& order_id,
                               const std::function<bool(const Order&)>& pred,
                               std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent ev;
    auto st = rx.recv_timeout(50ms, ev);
    if (st == EventChannel::RecvStatus::Closed) return std::nullopt;
    if (st != EventChannel::RecvStatus::Value) continue;
    if (auto* e = std::get_if<event::Orders>(&ev))
      for (const auto& o : e->orders)
        if (o.order_id == order_id && pred(o)) return o;
  }
  return std::nullopt;
}

std::string status_of(const TwsSim& sim, int32_t id) {
  auto o = sim.order(id);
  return o ? o->status : "(none)";
}

class IbkrTrades : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ids().clear();
    auto s = connect(config_for(sim.address()), options());
    ASSERT_TRUE(s.ok()) << s.error().display();
    session = std::move(s).value();
    auto started = session.streamer->start();
    ASSERT_TRUE(started.ok()) << started.error().display();
    stream = std::move(started).value();
  }
  void TearDown() override {
    if (session.handle) session.handle->disconnect();
    if (stream.reader.joinable()) stream.reader.join();
  }
  virtual IbkrOptions options() const { return fast_options(); }

  BrokerHandle& h() { return *session.handle; }
  EventReceiver& rx() { return stream.events; }

  TwsSim sim;
  BrokerSession session;
  StreamStart stream;
};

OrderRequest bracket(Side side, double quantity, OrderType type, std::optional<double> price,
                     double stop_loss, double take_profit) {
  auto o =
      test::order_of("TSLA", side, quantity, type, type == OrderType::Limit ? price : std::nullopt,
                     type == OrderType::Stop ? price : std::nullopt);
  o.stop_loss = stop_loss;
  o.take_profit = take_profit;
  return o;
}

TEST_F(IbkrTrades, ABracketIsAHeldEntryAndTwoChildrenInOneOcaGroup) {
  // TSLA trades at 250: a market entry fills at once and its exits start working.
  auto r = h().place_order(bracket(Side::Buy, 10, OrderType::Market, {}, 240, 270));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "Order 1000 submitted with stop-loss 1001 and take-profit 1002");
  ASSERT_TRUE(eventually([&] { return placements(sim).size() == 3; }));
  auto sent = placements(sim);
  const std::string group = "quillon-bracket-9100-1000";
  struct Want {
    const char* id;
    const char* action;
    const char* type;
    const char* limit;
    const char* aux;
    const char* group;
    const char* transmit;
    const char* parent;
    const char* oca_type;
  } wants[] = {
      {"1000", "BUY", "MKT", "", "", "", "0", "0", "0"},
      {"1001", "SELL", "STP", "", "240", group.c_str(), "0", "1000", "3"},
      {"1002", "SELL", "LMT", "270", "", group.c_str(), "1", "1000", "3"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].id);
    const auto& f = sent[i].fields;
    EXPECT_EQ(f[1], wants[i].id);
    EXPECT_EQ(f[16], wants[i].action);
    EXPECT_EQ(f[kQuantity], "10");
    EXPECT_EQ(f[18], wants[i].type);
    EXPECT_EQ(f[kLimit], wants[i].limit);
    EXPECT_EQ(f[kAux], wants[i].aux);
    EXPECT_EQ(f[kOcaGroup], wants[i].group);
    EXPECT_EQ(f[kTransmit], wants[i].transmit);
    EXPECT_EQ(f[kParentId], wants[i].parent);
    EXPECT_EQ(f[kOcaType], wants[i].oca_type);
  }
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1000) == "Filled"; }));
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1001) == "Submitted"; }));
  EXPECT_EQ(status_of(sim, 1002), "Submitted");
  ASSERT_TRUE(row_where(rx(), "1001", [](const Order& o) {
    return o.status == "WORKING" && o.order_type == "STOP" && o.stop_price == 240.0;
  }));

  // The stop fills: the target goes with it.
  ASSERT_TRUE(sim.set_price("TSLA", 239.5));
  EXPECT_TRUE(row_where(rx(), "1001", [](const Order& o) { return o.status == "FILLED"; }));
  EXPECT_TRUE(row_where(rx(), "1002", [](const Order& o) { return o.status == "CANCELLED"; }));
  EXPECT_EQ(status_of(sim, 1002), "Cancelled");

  // The other way round: the target fills, the stop goes.
  ASSERT_TRUE(sim.set_price("TSLA", 250));
  r = h().place_order(bracket(Side::Buy, 5, OrderType::Market, {}, 240, 270));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "Order 1003 submitted with stop-loss 1004 and take-profit 1005");
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1005) == "Submitted"; }));
  ASSERT_TRUE(sim.fill(1005, 5, 270));
  EXPECT_TRUE(row_where(rx(), "1005", [](const Order& o) { return o.status == "FILLED"; }));
  EXPECT_TRUE(row_where(rx(), "1004", [](const Order& o) { return o.status == "CANCELLED"; }));
  EXPECT_EQ(status_of(sim, 1004), "Cancelled");
  EXPECT_EQ(placements(sim).size(), 6u);
}

TEST_F(IbkrTrades, ExitsWaitForTheEntryWorkForWhatFilledAndReduceEachOther) {
  // A resting limit entry: its exits stay inactive.
  auto r = h().place_order(bracket(Side::Buy, 10, OrderType::Limit, 240.0, 230, 260));
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1002) == "PreSubmitted"; }));
  EXPECT_EQ(status_of(sim, 1000), "Submitted");
  EXPECT_EQ(status_of(sim, 1001), "PreSubmitted");
  EXPECT_TRUE(row_where(rx(), "1001", [](const Order& o) { return o.status == "PENDING"; }));
  // An inactive exit does not fill, nor go off when the price crosses it.
  EXPECT_FALSE(sim.fill(1002, 1, 260));
  ASSERT_TRUE(sim.set_price("TSLA", 229));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status_of(sim, 1001), "PreSubmitted");
  ASSERT_TRUE(sim.set_price("TSLA", 250));

  // Part of the entry fills: the exits work for that part.
  ASSERT_TRUE(sim.fill(1000, 4, 240));
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1002) == "Submitted"; }));
  EXPECT_EQ(sim.order(1001)->quantity, 4);
  EXPECT_EQ(sim.order(1002)->quantity, 4);
  EXPECT_TRUE(row_where(rx(), "1002",
                        [](const Order& o) { return o.status == "WORKING" && o.quantity == 4.0; }));

  // Part of the target fills: the stop loses as many shares (OCA type 3).
  ASSERT_TRUE(sim.fill(1002, 1, 260));
  ASSERT_TRUE(eventually([&] { return sim.order(1001)->quantity == 3; }));
  EXPECT_TRUE(row_where(rx(), "1001", [](const Order& o) { return o.quantity == 3.0; }));
  EXPECT_EQ(status_of(sim, 1001), "Submitted");

  // The rest of the entry: both exits grow by it.
  ASSERT_TRUE(sim.fill(1000, 6, 240));
  ASSERT_TRUE(eventually([&] { return sim.order(1001)->quantity == 9; }));
  EXPECT_EQ(sim.order(1002)->quantity, 10);
  EXPECT_EQ(sim.order(1002)->filled, 1);

  // A bracket member's size is not changed on its own.
  auto resize = h().modify_order("DU1234567", "1000", OrderChange{12.0, {}, {}, {}});
  ASSERT_FALSE(resize.ok());
  EXPECT_EQ(resize.error().kind(), Error::Kind::Invalid);
  EXPECT_NE(resize.error().text().find("belongs to a bracket"), std::string::npos)
      << resize.error().text();
  // Its prices are.
  auto tighter = h().modify_order("DU1234567", "1001", OrderChange{{}, {}, 235.0, {}});
  ASSERT_TRUE(tighter.ok()) << tighter.error().display();
  EXPECT_EQ(*tighter, "Order 1001 modified");
  auto last = placements(sim).back().fields;
  EXPECT_EQ(last[1], "1001");
  EXPECT_EQ(last[kAux], "235");
  EXPECT_EQ(last[kQuantity], "9");  // as TWS works it now
  EXPECT_EQ(last[kParentId], "1000");
  EXPECT_EQ(last[kOcaGroup], "quillon-bracket-9100-1000");
  EXPECT_EQ(last[kTransmit], "1");
}

TEST_F(IbkrTrades, ATrailingStopFollowsThePriceAndFills) {
  ASSERT_TRUE(sim.set_price("TSLA", 250));
  auto trail = test::order_of("TSLA", Side::Sell, 5, OrderType::Trail);
  trail.trail_amount = 2;
  auto r = h().place_order(trail);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "Order 1000 submitted");
  ASSERT_TRUE(eventually([&] { return placements(sim).size() == 1; }));
  auto f = placements(sim).back().fields;
  EXPECT_EQ(f[18], "TRAIL");
  EXPECT_EQ(f[kAux], "2");
  EXPECT_EQ(f[kTrailingPercent], "");
  // The trigger starts 2 under the last price and rises with it, never falls.
  EXPECT_TRUE(row_where(rx(), "1000", [](const Order& o) {
    return o.status == "WORKING" && o.order_type == "TRAIL" && o.stop_price == 248.0;
  }));
  ASSERT_TRUE(sim.set_price("TSLA", 255));
  EXPECT_TRUE(row_where(rx(), "1000", [](const Order& o) { return o.stop_price == 253.0; }));
  ASSERT_TRUE(sim.set_price("TSLA", 254));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim.order(1000)->trail_stop_price, 253.0);
  EXPECT_EQ(status_of(sim, 1000), "Submitted");
  // Down through it: a market fill.
  ASSERT_TRUE(sim.set_price("TSLA", 252.5));
  auto filled = row_where(rx(), "1000", [](const Order& o) { return o.status == "FILLED"; });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->average_price, 252.5);

  // A buying TRAIL LIMIT by percent: 1% over the low; once it goes off, a limit 0.10
  // over the trigger.
  ASSERT_TRUE(sim.set_price("TSLA", 200));
  auto tl = test::order_of("TSLA", Side::Buy, 5, OrderType::TrailLimit);
  tl.trail_percent = 1;
  tl.limit_offset = 0.1;
  r = h().place_order(tl);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(eventually([&] { return placements(sim).size() == 2; }));
  f = placements(sim).back().fields;
  EXPECT_EQ(f[18], "TRAIL LIMIT");
  EXPECT_EQ(f[kAux], "");
  EXPECT_EQ(f[kTrailingPercent], "1");
  EXPECT_EQ(f[kLimitPriceOffset], "0.1");
  EXPECT_TRUE(row_where(rx(), "1001", [](const Order& o) {
    return o.order_type == "TRAIL_LIMIT" && o.stop_price == 202.0;
  }));
  ASSERT_TRUE(sim.set_price("TSLA", 198));
  EXPECT_TRUE(row_where(rx(), "1001", [](const Order& o) { return o.stop_price == 199.98; }));
  // Through the trigger but above the limit (200.08): working, not filled.
  ASSERT_TRUE(sim.set_price("TSLA", 201));
  ASSERT_TRUE(eventually([&] { return sim.order(1001)->limit_price == 200.08; }));
  EXPECT_EQ(status_of(sim, 1001), "Submitted");
  ASSERT_TRUE(sim.set_price("TSLA", 200));
  filled = row_where(rx(), "1001", [](const Order& o) { return o.status == "FILLED"; });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->average_price, 200.0);
}

TEST_F(IbkrTrades, AModifyIsOnePlaceOrderUnderTheSameId) {
  auto r = h().place_order(test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 100.0));
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(row_where(rx(), "1000", [](const Order& o) { return o.status == "WORKING"; }));
  const size_t before = placements(sim).size();
  auto m = h().modify_order("DU1234567", "1000", OrderChange{{}, 101.0, {}, {}});
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(*m, "Order 1000 modified");
  auto sent = placements(sim);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().fields[1], "1000");
  EXPECT_EQ(sent.back().fields[kLimit], "101");
  EXPECT_EQ(sent.back().fields[kQuantity], "10");
  EXPECT_EQ(sent.back().fields[18], "LMT");
  EXPECT_TRUE(row_where(rx(), "1000", [](const Order& o) {
    return o.limit_price == 101.0 && o.status == "WORKING";
  }));
  EXPECT_EQ(sim.order(1000)->limit_price, 101.0);

  m = h().modify_order("DU1234567", "1000", OrderChange{12.0, {}, {}, {}});
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(placements(sim).back().fields[kQuantity], "12");
  EXPECT_EQ(placements(sim).back().fields[kLimit], "101");
  EXPECT_TRUE(row_where(rx(), "1000", [](const Order& o) { return o.quantity == 12.0; }));

  // Refusals: TWS's own words, and the order works on as it was.
  m = h().modify_order("DU1234567", "1000", OrderChange{{}, 101.005, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), Error::Kind::Rejected);
  EXPECT_EQ(m.error().text(),
            "modify of order 1000: TWS error 110: The price does not conform to the minimum "
            "price variation for this contract.");
  EXPECT_EQ(sim.order(1000)->limit_price, 101.0);

  // Nothing for this order type to change.
  m = h().modify_order("DU1234567", "1000", OrderChange{{}, {}, 99.0, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "Order 1000 has no stop price to change");

  // A filled order.
  r = h().place_order(test::order_of("AAPL", Side::Buy, 1));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(eventually([&] { return status_of(sim, 1001) == "Filled"; }));
  m = h().modify_order("DU1234567", "1001", OrderChange{2.0, {}, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().display(),
            "Rejected: modify of order 1001: TWS error 104: Can't modify a filled order.");

  // An id TWS holds no order of this session under: nothing is sent (TWS would take
  // it for a new order).
  const size_t sent_before = placements(sim).size();
  m = h().modify_order("DU1234567", "4242", OrderChange{2.0, {}, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(),
            "Order 4242 is not among the working orders TWS lists for this session: nothing to "
            "change");
  // Another client's order (entered in TWS) is not this session's either.
  m = h().modify_order("DU1234567", "101", OrderChange{2.0, {}, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), Error::Kind::Invalid);
  // Decided for another account.
  m = h().modify_order("U7654321", "1000", OrderChange{{}, 102.0, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().display().find("Modification not sent: account changed"), std::string::npos)
      << m.error().display();
  m = h().modify_order("DU1234567", "abc", OrderChange{{}, 102.0, {}, {}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "Invalid order ID: abc");
  m = h().modify_order("DU1234567", "1000", OrderChange{});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(placements(sim).size(), sent_before);

  // A TWS that does not answer: the modify returns once its bound passes.
  sim.set_unresponsive(true);
  m = h().modify_order("DU1234567", "1000", OrderChange{{}, 103.0, {}, {}});
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(*m, "Order 1000 modification sent");
}

// The connection dies after the entry went out and before its exits: the outcome is
// unknown and nothing is sent again.
class IbkrTradesSlowPacer : public IbkrTrades {
 protected:
  IbkrOptions options() const override {
    IbkrOptions o = fast_options();
    o.client.pacing = {5, 1};  // 200 ms between orders: the simulator hangs up meanwhile
    return o;
  }
};

TEST_F(IbkrTradesSlowPacer, ALinkDyingInsideABracketIsAnUnknownOutcomeNeverResent) {
  sim.set_drop_on_held_order(true);
  std::this_thread::sleep_for(300ms);  // a full bucket, as an idle session has
  auto r = h().place_order(bracket(Side::Buy, 10, OrderType::Limit, 240.0, 230, 260));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::OutcomeUnknown);
  EXPECT_EQ(r.error().display(), "Order status unknown: check the orders table");
  EXPECT_NE(r.error().text().find("bracket of order 1000: orders 1000 sent, 1001, 1002 not"),
            std::string::npos)
      << r.error().text();
  std::this_thread::sleep_for(300ms);
  auto sent = placements(sim);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields[1], "1000");
  EXPECT_EQ(sent[0].fields[kTransmit], "0");
  // Never transmitted: TWS works none of it.
  EXPECT_TRUE(sim.order(1000)->held);
}

}  // namespace
}  // namespace quillon::ibkr
