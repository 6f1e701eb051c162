#include <gtest/gtest.h>

#include "core/broker.h"
#include "core/state.h"

namespace quillon {
namespace {

Account account(const std::string& id, std::optional<bool> paper = true) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

Order order(const std::string& code, const std::string& symbol, const std::string& status) {
  Order o;
  o.order_code = code;
  o.instrument = symbol;
  o.status = status;
  return o;
}

AccountMetrics metrics(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

BrokerEvent accounts(std::optional<std::string> current, std::vector<std::string> ids) {
  event::Accounts e;
  if (current) e.current_account = account(*current);
  for (auto& id : ids) e.available_accounts.push_back(account(id));
  return e;
}

TEST(AppState, FreshSnapshot) {
  AppState s;
  EXPECT_EQ(s.snapshot().dump(),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
            R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected",)"
            R"("short_locate_requests":[],"stale":false})");
}

TEST(AppState, ListsForAnAccountArrivingBeforeItIsCurrentAreBuffered) {
  AppState s;
  s.instruments.push_back(Instrument{.id = "9", .symbol = "MSFT"});
  EXPECT_FALSE(s.apply(event::Orders{"B", {order("O1", "AAPL", "WORKING")}}));
  Position p;
  p.position_key = PositionKey{"9", "P9"};
  EXPECT_FALSE(s.apply(event::Positions{"B", {p}}));
  EXPECT_TRUE(s.orders.empty());

  EXPECT_TRUE(s.apply(accounts("B", {"A", "B"})));
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].order_code, "O1");
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0].symbol, "MSFT");  // filled from the known instruments
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.pending_positions.empty());

  // Lists for other accounts are dropped once an account is current.
  EXPECT_FALSE(s.apply(event::Orders{"A", {}}));
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_FALSE(s.apply(event::Orders{"", {}}));
  EXPECT_TRUE(s.apply(event::Orders{"B", {}}));
  EXPECT_TRUE(s.orders.empty());
}

TEST(AppState, MetricsAreCachedPerAccountAndFollowSwitches) {
  AppState s;
  // No current account: an empty id matches but is not cached.
  EXPECT_TRUE(s.apply(event::AccountMetrics{"", metrics(1)}));
  EXPECT_EQ(s.metrics->equity, 1.0);
  EXPECT_TRUE(s.metrics_by_account.empty());

  s.apply(accounts("A", {"A", "B"}));
  EXPECT_FALSE(s.metrics);  // account changed, nothing cached for A
  EXPECT_FALSE(s.apply(event::AccountMetrics{"B", metrics(200)}));
  EXPECT_FALSE(s.metrics);
  EXPECT_TRUE(s.apply(event::AccountMetrics{"A", metrics(100)}));
  EXPECT_EQ(s.metrics->equity, 100.0);

  s.orders.push_back(order("O", "X", "WORKING"));
  EXPECT_TRUE(s.apply(event::AccountSwitched{"B"}));
  EXPECT_EQ(s.current_account->id, "B");
  EXPECT_EQ(s.metrics->equity, 200.0);  // shown at once from the cache
  EXPECT_TRUE(s.orders.empty());

  // Switching to the current account keeps the lists but reloads metrics.
  s.orders.push_back(order("O", "X", "WORKING"));
  s.metrics = metrics(5);
  EXPECT_TRUE(s.apply(event::AccountSwitched{"B"}));
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.metrics->equity, 200.0);

  EXPECT_FALSE(s.apply(event::AccountSwitched{"nope"}));
  EXPECT_EQ(s.current_account->id, "B");
}

TEST(AppState, PriceUpdatesMergePartialQuotes) {
  AppState s;
  EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.0, 2.0, std::nullopt, 10, 100}}));
  EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{"AAPL", std::nullopt, std::nullopt, 1.5, {}, {}}}));
  const auto& q = s.prices.at("AAPL");
  EXPECT_EQ(q.bid, 1.0);
  EXPECT_EQ(q.ask, 2.0);
  EXPECT_EQ(q.last, 1.5);
  EXPECT_EQ(q.timestamp, 10);
  EXPECT_EQ(s.snapshot()["prices"]["AAPL"]["symbol"], "AAPL");
}

TEST(AppState, InstrumentsAndLocatesAreKeyed) {
  AppState s;
  s.apply(event::Instruments{{Instrument{.id = "1", .symbol = "AAPL"}, Instrument{.id = "2"}}});
  EXPECT_TRUE(s.apply(event::Instruments{{Instrument{.id = "3", .symbol = "AAPL"}, Instrument{.id = "4"}}}));
  ASSERT_EQ(s.instruments.size(), 2u);
  EXPECT_EQ(s.instruments[0].id, "3");
  EXPECT_EQ(s.instruments[1].id, "4");  // absent symbols count as one value
  EXPECT_TRUE(s.apply(event::Instruments{}));

  ShortLocateRequest r{"L1", "GME", 100, "D", ShortLocateStatus::Pending, std::nullopt, "t"};
  EXPECT_TRUE(s.apply(event::ShortLocateUpdate{r}));
  r.status = ShortLocateStatus::Quoted;
  EXPECT_TRUE(s.apply(event::ShortLocateUpdate{r}));
  ASSERT_EQ(s.short_locate_requests.size(), 1u);
  EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
}

TEST(AppState, OrderRejectionMatching) {
  struct Case {
    const char* name;
    event::OrderRejection rejection;
    std::vector<bool> marked;  // per order below
  } cases[] = {
      {"by code", {"C1", "", "r"}, {true, false, false, false}},
      {"by order id", {"ID4", "", "r"}, {false, false, false, true}},
      {"by symbol needs REJECTED", {"", "X", "r"}, {false, true, false, false}},
      {"unknown code falls back to symbol", {"nope", "X", "r"}, {false, true, false, false}},
      {"nothing", {"", "", "r"}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    AppState s;
    s.orders = {order("C1", "X", "WORKING"), order("C2", "X", "REJECTED"),
                order("C3", "Y", "REJECTED"), order("C4", "Z", "WORKING")};
    s.orders[3].order_id = "ID4";
    bool any = false;
    for (bool m : c.marked) any = any || m;
    EXPECT_EQ(s.apply(c.rejection), any) << c.name;
    for (size_t i = 0; i < s.orders.size(); ++i) {
      EXPECT_EQ(s.orders[i].reject_reason.has_value(), c.marked[i]) << c.name << " order " << i;
    }
  }
}

// A reason outlives the order lists that follow it, and one that arrives before its
// order's row is given to that row when it comes.
TEST(AppState, RejectReasonsSurviveFreshOrderLists) {
  AppState s;
  s.apply(accounts("A1", {"A1"}));
  Order rejected = order("C1", "X", "REJECTED");
  rejected.order_id = "1";
  ASSERT_TRUE(s.apply(event::Orders{"A1", {rejected}}));
  ASSERT_TRUE(s.apply(event::OrderRejection{"C1", "X", "Insufficient buying power"}));
  ASSERT_TRUE(s.apply(event::Orders{"A1", {rejected, order("C2", "Y", "WORKING")}}));
  EXPECT_EQ(s.orders[0].reject_reason, "Insufficient buying power");
  EXPECT_FALSE(s.orders[1].reject_reason);

  // TWS names the order id in its error before the order's row exists.
  EXPECT_FALSE(s.apply(event::OrderRejection{"77", "", "No security definition has been found"}));
  Order late = order("", "ZZZZ", "REJECTED");
  late.order_code.reset();
  late.order_id = "77";
  ASSERT_TRUE(s.apply(event::Orders{"A1", {late}}));
  EXPECT_EQ(s.orders[0].reject_reason, "No security definition has been found");
  EXPECT_TRUE(s.unmatched_rejections.empty());
  // The store keeps only the newest few unmatched rejections.
  for (int i = 0; i < 200; ++i) s.apply(event::OrderRejection{"x" + std::to_string(i), "", "r"});
  EXPECT_LE(s.unmatched_rejections.size(), 64u);
  EXPECT_EQ(s.unmatched_rejections.back().order_code, "x199");
}

TEST(AppState, SettingsRoutesAndDestinationsAreNotVisible) {
  AppState s;
  EXPECT_FALSE(s.has_user_route());
  s.apply(accounts("A1", {"A1"}));
  EXPECT_FALSE(s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 FUTURE", "X"}}}));
  EXPECT_FALSE(s.has_user_route());
  s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 STOCK", "X"}}});
  EXPECT_TRUE(s.has_user_route());
  EXPECT_FALSE(s.apply(event::DefaultRoutes{{{"STOCK", {{"route", "R"}}}}}));
  EXPECT_FALSE(s.apply(event::ShortLocateDestinations{{"D1"}}));
  EXPECT_EQ(s.short_locate_destinations, std::vector<std::string>{"D1"});
  EXPECT_FALSE(s.apply(event::Heartbeat{}));
  EXPECT_FALSE(s.apply(event::Trade{}));
  EXPECT_FALSE(s.apply(event::DepthUpdate{}));
}

TEST(AppState, IsCurrentAccount) {
  AppState s;
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_TRUE(s.is_current_account("X"));
  s.apply(accounts("A", {"A"}));
  EXPECT_FALSE(s.is_current_account(""));
  EXPECT_FALSE(s.is_current_account("B"));
  EXPECT_TRUE(s.is_current_account("A"));
}

TEST(BrokerEventDebug, VariantNameAndNamedFields) {
  EXPECT_EQ(debug_text(event::Heartbeat{}), "Heartbeat");
  EXPECT_EQ(debug_text(event::AccountSwitched{"A\"1"}), R"(AccountSwitched { account_id: "A\"1" })");
  EXPECT_EQ(debug_text(event::PriceUpdate{PriceQuote{"X", 1.0, {}, {}, {}, {}}}),
            R"(PriceUpdate(PriceQuote { symbol: "X", bid: Some(1.0), ask: None, last: None, )"
            R"(timestamp: None, volume: None, bid_size: None, ask_size: None, last_size: None, delayed: None }))");
}

}  // namespace
}  // namespace quillon
