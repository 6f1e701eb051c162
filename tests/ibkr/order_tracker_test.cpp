// The order rows the order stream reports, from sequences of TWS order messages.
#include <gtest/gtest.h>

#include "core/ibkr/order_tracker.h"
#include "support/test_support.h"

namespace quillon::ibkr {
namespace {

tws::OpenOrder open_order(int32_t id, std::string status = "Submitted") {
  tws::OpenOrder o;
  o.order_id = id;
  o.contract.symbol = "AAPL";
  o.action = "BUY";
  o.total_quantity = 10;
  o.order_type = "LMT";
  o.limit_price = 100;
  o.tif = "DAY";
  o.account = "DU1";
  o.status = std::move(status);
  return o;
}

tws::OrderStatus status(int32_t id, std::string text, double filled, double remaining) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(text);
  s.filled = filled;
  s.remaining = remaining;
  return s;
}

TEST(OrderTracker, StatusesWaitForTheirOrderAndAreNeverLostWithinTheBound) {
  PlacedOrders placed;
  OrderTracker t(placed, 2);

  // Not known yet: held, and the open orders are worth fetching (once).
  EXPECT_FALSE(t.on_status(status(1, "PreSubmitted", 4, 6)));
  EXPECT_TRUE(t.take_fetch_wanted());
  EXPECT_FALSE(t.take_fetch_wanted());
  auto row = t.on_open_order(open_order(1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "PENDING");
  EXPECT_EQ(row->filled_quantity, 4.0);
  EXPECT_TRUE(t.held().empty());

  // Sent by this session and not described yet: shown at once from what was sent.
  placed.add(2, PlacedOrder{"DU1", test::order_of("MSFT", Side::Sell, 5, OrderType::Limit, 400.0)});
  row = t.on_status(status(2, "Submitted", 0, 5));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->instrument, "MSFT");
  EXPECT_EQ(row->status, "WORKING");
  EXPECT_EQ(row->limit_price, 400.0);
  EXPECT_EQ(row->remaining_quantity, 5.0);

  // Past the bound the oldest held status is given up, with a diagnostic line.
  test::StderrCapture err;
  for (int32_t id : {10, 11, 12}) EXPECT_FALSE(t.on_status(status(id, "Filled", 10, 0)));
  EXPECT_EQ(t.held(), (std::deque<int32_t>{11, 12}));
  EXPECT_NE(err.finish().find("[ibkr] giving up the held status Filled of order 10"),
            std::string::npos);
  row = t.on_open_order(open_order(10, "Submitted"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "WORKING");  // the order's own state: the status is gone
  row = t.on_open_order(open_order(12, "Submitted"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "FILLED");
  EXPECT_EQ(t.held(), (std::deque<int32_t>{11}));
}

TEST(OrderTracker, RowsOfThisSessionsOrdersSayWhetherTheyOpenOrClose) {
  PlacedOrders placed;
  OrderRequest closing = test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 100.0);
  closing.position_effect = PositionEffect::Closing;
  placed.add(1, PlacedOrder{"DU1", closing});
  placed.add(2, PlacedOrder{"DU1", test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 100.0)});
  OrderTracker t(placed, 2);

  auto row = t.on_open_order(open_order(1));
  ASSERT_TRUE(row && row->legs && row->legs->size() == 1);
  EXPECT_EQ(row->legs->front().position_effect, "CLOSING");
  auto filled = t.on_status(status(1, "Filled", 10, 0));
  ASSERT_TRUE(filled && filled->legs);
  EXPECT_EQ(filled->legs->front().filled_quantity, 10.0);
  // Without a stated effect the order opens.
  auto plain = t.on_open_order(open_order(2));
  ASSERT_TRUE(plain && plain->legs);
  EXPECT_EQ(plain->legs->front().position_effect, "OPENING");
  // An order placed elsewhere claims nothing.
  auto other = t.on_open_order(open_order(3));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->legs);
}

// A change sent under the id of an order that is done comes back refused; the order
// stays what it became, and a working one whose change TWS refuses stays working.
TEST(OrderTracker, ARefusedChangeLeavesTheOrderAsItWas) {
  PlacedOrders placed;
  OrderTracker t(placed);
  auto notice = [](int32_t id, int32_t code, std::string text) {
    tws::Notice n;
    n.id = id;
    n.code = code;
    n.message = std::move(text);
    return n;
  };
  struct Case {
    const char* status;
    tws::Notice refusal;
    const char* want_note;  // empty: nothing to show
  } cases[] = {
      {"Cancelled", notice(1, 103, "Duplicate order id"), ""},
      {"Filled", notice(2, 104, "Can't modify a filled order."), "Can't modify a filled order."},
      {"Submitted", notice(3, 110, "The price does not conform"),
       "Change refused: The price does not conform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int32_t id = c.refusal.id;
    ASSERT_TRUE(t.on_open_order(open_order(id)));
    auto shown = t.on_status(status(id, c.status, 0, 10));
    ASSERT_TRUE(shown);
    auto out = t.on_notice(c.refusal);
    EXPECT_FALSE(out.row);
    EXPECT_EQ(out.note ? out.note->text : "", c.want_note);
  }
}

}  // namespace
}  // namespace quillon::ibkr
