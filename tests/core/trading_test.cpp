// The trading policy on its own: what an order is checked against, decided on a
// state and a desk, as the window and the command line both decide it.
#include <gtest/gtest.h>

#include <functional>

#include "core/trading/policy.h"
#include "support/test_support.h"

namespace quillon {
namespace {

// Fixed wall time in milliseconds, used both for the quote receipt times and for the clock handed
// to the policy, so quote ages are exact: AAPL is 1 s old, MSFT 0 s and OLD 60 s.
constexpr int64_t kNowMs = 1'700'000'000'000;

// An optional paper flag: A1 is built with true (paper), and L1 with false, which the cases below
// treat as a live account.
Account account(const std::string& id, std::optional<bool> paper) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

Position position(const std::string& symbol, double qty) {
  Position p;
  p.symbol = symbol;
  p.quantity = qty;
  return p;
}

// Paper account A1 holding 100 AAPL; fresh quotes for AAPL and MSFT, a minute-old
// one for OLD; no quote for NOQ.
AppState account_state() {
  AppState st;
  // The first account is the current one (A1); L1 is listed so later cases can switch to it.
  st.apply(event::Accounts{account("A1", true), {account("A1", true), account("L1", false)}});
  st.apply(event::Positions{"A1", {position("AAPL", 100)}});
  // An empty order list makes orders known, with nothing working, so no shares count as already
  // closing.
  st.apply(event::Orders{"A1", {}});
  AccountMetrics m;
  // Zero day P&L makes the figures known, so the daily loss limit can be checked for A1.
  m.day_closed_pl = 0;
  m.day_open_pl = 0;
  st.apply(event::AccountMetrics{"A1", m});
  // The fields are bid, ask, then last: MSFT 200 × 400 gives the $80,000 bid-valued sell, and 240
  // against a last of 199.8 gives the 20.1 % stop deviation.
  st.prices["AAPL"] = PriceQuote{"AAPL", 199.5, 200.0, 199.8, {}, {}};
  st.prices["MSFT"] = PriceQuote{"MSFT", 400, 401, {}, {}, {}};
  st.prices["OLD"] = PriceQuote{"OLD", 10, 10.02, {}, {}, {}};
  // NOQ has neither a quote nor a receipt time, which is what the no-price cases rely on.
  st.price_received_ms = {{"AAPL", kNowMs - 1000}, {"MSFT", kNowMs}, {"OLD", kNowMs - 60'000}};
  return st;
}

using test::order_of;

TEST(TradingPolicy, WhatAnOrderIsCheckedAgainst) {
  RiskLimits notional;
  notional.max_order_notional = 50'000;
  RiskLimits deviation;
  deviation.max_price_deviation_pct = 10;
  // Each limit here is tiny, so anything other than reducing the 100-share AAPL position is
  // refused.
  RiskLimits everything;
  everything.max_order_shares = 50;
  everything.max_order_notional = 1'000;
  everything.max_price_deviation_pct = 1;
  everything.max_position_shares = 10;
  everything.daily_loss_limit = 1;
  struct Case {
    const char* name;
    RiskLimits limits;
    OrderRequest order;
    std::string refusal;  // empty: it may go
    // Runs after the fresh state and rules are built and before the check, to alter either one for
    // a single case.
    std::function<void(AppState&, TradingRules&)> arrange = nullptr;
  };
  std::vector<Case> cases = {
      // Valued at the worse of its own price and the quote it would meet.
      {"a sell limit far under the market is worth what the bid pays", notional,
       order_of("MSFT", Side::Sell, 200, OrderType::Limit, 0.01),
       "Blocked: order of $80,000.00 exceeds the $50,000.00 notional limit"},
      {"a buy stop under the market triggers at once: worth the ask", notional,
       order_of("MSFT", Side::Buy, 200, OrderType::Stop, std::nullopt, 0.01),
       "Blocked: order of $80,200.00 exceeds the $50,000.00 notional limit"},
      {"a buy limit over the ask is worth its limit", notional,
       order_of("MSFT", Side::Buy, 125, OrderType::Limit, 402.0),
       "Blocked: order of $50,250.00 exceeds the $50,000.00 notional limit"},
      {"a buy limit with no quote is bounded by its own price", notional,
       order_of("NOQ", Side::Buy, 100, OrderType::Limit, 10.0), ""},
      {"a sell limit with no quote could fill at any price", notional,
       order_of("NOQ", Side::Sell, 100, OrderType::Limit, 10.0),
       "Blocked: no price known for NOQ to check the $50,000.00 notional limit"},
      {"a stale quote prices nothing", notional,
       order_of("OLD", Side::Sell, 100, OrderType::Limit, 10.0),
       "Blocked: the quote for OLD is stale (60 s old), so the $50,000.00 notional limit cannot be "
       "checked"},
      {"a quote within the configured age still prices", notional,
       order_of("OLD", Side::Sell, 100, OrderType::Limit, 10.0), "",
       [](AppState&, TradingRules& r) { r.limits.max_quote_age_secs = 90; }},
      // A price far from the market is a typing error.
      {"a limit far under the last trade", deviation,
       order_of("AAPL", Side::Buy, 10, OrderType::Limit, 0.01),
       "Blocked: limit 0.01 is 100.0 % from the market"},
      {"a stop far over it", deviation,
       order_of("AAPL", Side::Buy, 10, OrderType::Stop, std::nullopt, 240.0),
       "Blocked: stop 240.00 is 20.1 % from the market"},
      {"a limit near the mid", deviation, order_of("MSFT", Side::Sell, 10, OrderType::Limit, 420.0),
       ""},
      {"no fresh quote to measure against", deviation,
       order_of("OLD", Side::Buy, 10, OrderType::Limit, 10.0),
       "Blocked: the quote for OLD is stale (60 s old), so the 10 % price limit cannot be checked"},
      {"a market order has no price to check", deviation, order_of("NOQ", Side::Buy, 10), ""},
      // The way out: only reducing a known position passes every limit.
      {"a market sell of the position past every limit, priced by nothing", everything,
       order_of("AAPL", Side::Sell, 100), "",
       [](AppState& st, TradingRules&) {
         // With no quotes and a day loss of 500 against a limit of 1, the 100-share market sell
         // still passes, because it only reduces the known position.
         st.prices.clear();
         // The metrics were set in account_state, so this dereference modifies A1's stored
         // figures.
         st.metrics->day_closed_pl = -500;
       }},
      {"a sell limit far under the market that only reduces", everything,
       order_of("AAPL", Side::Sell, 40, OrderType::Limit, 0.01), ""},
      {"a sell past flat is not a way out", everything, order_of("AAPL", Side::Sell, 101),
       "Blocked: order of 101 shares exceeds the 50-share limit"},
      // The broker's own feeds.
      {"TWS has lost its own link to the broker: even the way out waits", everything,
       order_of("AAPL", Side::Sell, 100), "Blocked: TWS lost its connection to the broker",
       [](AppState& st, TradingRules&) {
         (void)st.apply(
             event::FeedStatus{"broker", false, "TWS lost its connection to the broker"});
       }},
      {"a market-data farm down: no quote is live", notional,
       order_of("MSFT", Side::Sell, 100, OrderType::Limit, 400.0),
       "Blocked: the quote for MSFT is stale (market data farm usfarm is down), so the $50,000.00 "
       "notional limit cannot be checked",
       [](AppState& st, TradingRules&) {
         (void)st.apply(event::FeedStatus{"md:usfarm", false, "market data farm usfarm is down"});
       }},
      {"a historical-data farm down leaves quotes live", notional,
       order_of("MSFT", Side::Sell, 100, OrderType::Limit, 400.0), "",
       [](AppState& st, TradingRules&) {
         (void)st.apply(event::FeedStatus{"hist:ushmds", false, "historical data farm is down"});
       }},
      {"the farm back: quotes price again", notional,
       order_of("MSFT", Side::Sell, 100, OrderType::Limit, 400.0), "",
       [](AppState& st, TradingRules&) {
         (void)st.apply(event::FeedStatus{"md:usfarm", false, "market data farm usfarm is down"});
         (void)st.apply(event::FeedStatus{"md:usfarm", true, ""});
       }},
      // What the account is and what is known of it.
      {"a live account while live trading is off", RiskLimits{}, order_of("AAPL", Side::Buy, 1),
       "Blocked: L1 is a live account (enable Allow Live Accounts in config)",
       [](AppState& st, TradingRules&) { (void)st.apply(event::AccountSwitched{"L1"}); }},
      {"a live account with live trading on", RiskLimits{}, order_of("AAPL", Side::Buy, 1), "",
       [](AppState& st, TradingRules& r) {
         (void)st.apply(event::AccountSwitched{"L1"});
         (void)st.apply(event::Positions{"L1", {}});
         // L1 also gets an empty position list, so the only thing tested is the live-account
         // switch.
         r.allow_live = true;
       }},
      {"positions not known after a switch", RiskLimits{}, order_of("AAPL", Side::Sell, 1),
       "Blocked: position unknown for AAPL",
       [](AppState& st, TradingRules& r) {
         // No Positions event follows the switch, so L1's holdings are unknown and even a 1-share
         // sell is refused.
         r.allow_live = true;
         (void)st.apply(event::AccountSwitched{"L1"});
       }},
      {"money figures carried over from before a switch", everything,
       order_of("MSFT", Side::Buy, 1),
       "Blocked: day P&L unknown, so the daily loss limit of $1.00 cannot be checked; only closing "
       "orders are accepted",
       [](AppState& st, TradingRules& r) {
         // The notional and deviation limits are cleared so that the daily loss check is the one
         // that produces the refusal.
         r.limits.max_order_notional.reset();
         r.limits.max_price_deviation_pct.reset();
         r.allow_live = true;
         // These figures are applied for L1 before the switch, and the expected refusal shows they
         // do not count as known afterwards.
         AccountMetrics old;
         old.day_closed_pl = 0;
         old.day_open_pl = 0;
         (void)st.apply(event::AccountMetrics{"L1", old});
         (void)st.apply(event::AccountSwitched{"L1"});
         (void)st.apply(event::Positions{"L1", {}});
       }},
  };
  // Each case starts from its own new state, rules and desk, so arrange hooks cannot leak into the
  // next case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState st = account_state();
    TradingRules rules;
    rules.limits = c.limits;
    if (c.arrange) c.arrange(st, rules);
    OrderDesk desk;
    // Pairs the desk clock's current instant with the fixed wall time that quote ages are measured
    // against.
    TradingClock now{OrderDesk::Clock::now(), kNowMs};
    auto refusal = order_refusal(rules, c.order, st, desk, now);
    // An order that is allowed returns no refusal, which is compared as the empty string.
    EXPECT_EQ(refusal.value_or(""), c.refusal);
  }
}

// A booked order carries the account it was checked for, so a session trading
// another account by the time it would send it can refuse it.
TEST(TradingPolicy, ABookedOrderNamesItsAccount) {
  AppState st = account_state();
  OrderDesk desk;
  TradingClock now{OrderDesk::Clock::now(), kNowMs};
  // A 1-share market buy on paper account A1 passes the default rules.
  OrderRequest o = order_of("AAPL", Side::Buy, 1);
  // The uint64_t alternative of the result marks a successful booking.
  auto booked = check_and_book(TradingRules{}, o, st, desk, now);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(booked));
  // Checking writes the current account id into the order, which is why the order is passed as a
  // non-const value.
  EXPECT_EQ(o.account_id, "A1");
  // A differing account yields a message object, and its display() text names both accounts.
  EXPECT_EQ(account_changed(o.account_id, std::string("A2"))->display(),
            "Order not sent: account changed from A1 to A2");
  // The same account yields an empty result, which converts to false.
  EXPECT_FALSE(account_changed(o.account_id, std::string("A1")));
}

// Closes are sized only from a known position, less what is already closing it.
TEST(TradingPolicy, ClosesAreSizedFromAKnownPositionOnly) {
  OrderDesk desk;
  TradingClock now{OrderDesk::Clock::now(), kNowMs};
  AppState st = account_state();
  // A fraction of 0.5 of the 100-share long gives 50 shares, and the sell side follows from the
  // position being long.
  auto half = close_order(st, desk, "AAPL", 0.5, std::nullopt, now);
  ASSERT_TRUE(std::holds_alternative<OrderRequest>(half));
  EXPECT_EQ(std::get<OrderRequest>(half).quantity, 50);
  EXPECT_EQ(std::get<OrderRequest>(half).side, Side::Sell);

  // A working sell as DXtrade writes it (signed) is 100 shares on their way out.
  Order working;
  working.order_id = "7";
  working.instrument = "AAPL";
  working.side = "SELL";
  working.status = "WORKING";
  // The working sell is stored as signed negative quantities, and it is expected to count as 100
  // shares closing.
  working.quantity = -100;
  working.remaining_quantity = -100;
  (void)st.apply(event::Orders{"A1", {working}});
  // 100 held minus 100 already closing leaves 0, so a full close returns a message string instead
  // of an order.
  auto again = close_order(st, desk, "AAPL", 1.0, std::nullopt, now);
  EXPECT_EQ(std::get<std::string>(again),
            "Nothing left to close for AAPL: 100 shares already closing");
  // Closing the whole position through whole_close runs into the same working sell.
  EXPECT_EQ(std::get<std::string>(whole_close(st, desk, "AAPL", "", now)),
            "Nothing left to close for AAPL: 100 shares already closing");

  (void)st.apply(event::AccountSwitched{"L1"});
  // After the switch no positions are known for L1, so sizing the close is refused rather than
  // guessed.
  EXPECT_EQ(std::get<std::string>(close_order(st, desk, "AAPL", 1.0, std::nullopt, now)),
            "Blocked: position unknown for AAPL");
}

}  // namespace
}  // namespace quillon
