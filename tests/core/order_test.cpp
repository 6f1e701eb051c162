/*
 * Checks the order helpers. The word parsers for side, order type and time in force must match
 * exactly, or in any case when asked, with no fallback. checked_order refuses requests that cannot
 * be sent and drops prices the order type does not use. bracket_exits derives the stop and target
 * orders from an entry. checked_change validates an order change. The cases are tables that pair a
 * request with the exact error text, or an empty text where the request is accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/order.h"
#include "support/test_support.h"

namespace quillon {
namespace {

// Strict mode accepts only the exact upper-case word; any-case mode still does no trimming, so
// "BUY " with a trailing space is refused, as are "" and unknown words.
TEST(OrderWords, ParseExactlyOrInAnyCaseAndNeverFallBack) {
  struct Case {
    const char* text;
    bool any_case;
    std::optional<Side> want;
  } sides[] = {
      {"BUY", false, Side::Buy},  {"SELL", false, Side::Sell},      {"buy", true, Side::Buy},
      {"Sell", true, Side::Sell}, {"buy", false, std::nullopt},     {"BUY ", true, std::nullopt},
      {"", true, std::nullopt},   {"sideways", true, std::nullopt},
  };
  for (const auto& c : sides) {
    SCOPED_TRACE(c.text);
    auto r = parse_side(c.text, c.any_case);
    // Turns the result into an optional so that accepted and refused cases compare against one
    // expected value.
    EXPECT_EQ(r.ok() ? std::optional<Side>(*r) : std::nullopt, c.want);
    if (!r.ok()) {
      // Each refusal is an Invalid error, never another kind.
      EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    }
  }
  // "STOP_MARKET" is accepted as the plain Stop type, and in any-case mode a space may stand for
  // the underscore ("stop limit").
  EXPECT_EQ(*parse_order_type("STOP_MARKET"), OrderType::Stop);
  EXPECT_EQ(*parse_order_type("stop limit", true), OrderType::StopLimit);
  EXPECT_EQ(*parse_tif("ioc", true), TimeInForce::Ioc);
  EXPECT_FALSE(parse_tif("GTD").ok());
  // A 500-character input must give an error text under 100 characters, so the text cannot echo
  // the whole input back.
  EXPECT_LT(parse_side(std::string(500, 'x')).error().display().size(), 100u)
      << "a pasted page stays one short line";
}

TEST(CheckedOrder, RefusesWhatCannotBeSentAndDropsUnusedPrices) {
  // NaN and infinity must be refused as quantities and prices; their messages print them as "nan"
  // and "inf".
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    OrderRequest order;
    std::string error;  // empty: accepted
  } cases[] = {
      {"market", test::order_of("A", Side::Buy, 1), ""},
      {"no symbol", test::order_of("", Side::Buy, 1), "Invalid order: no symbol"},
      {"zero", test::order_of("A", Side::Buy, 0),
       "Invalid quantity 0: expected a number above zero"},
      {"nan quantity", test::order_of("A", Side::Buy, nan),
       "Invalid quantity nan: expected a number above zero"},
      {"infinite quantity", test::order_of("A", Side::Sell, inf),
       "Invalid quantity inf: expected a number above zero"},
      {"limit without price", test::order_of("A", Side::Buy, 1, OrderType::Limit),
       "A LIMIT order needs a limit price"},
      {"limit at zero", test::order_of("A", Side::Buy, 1, OrderType::Limit, 0.0),
       "Invalid limit price 0: expected a number above zero"},
      {"stop limit without stop", test::order_of("A", Side::Buy, 1, OrderType::StopLimit, 5.0),
       "A STOP_LIMIT order needs a stop price"},
      {"stop at nan", test::order_of("A", Side::Buy, 1, OrderType::Stop, {}, nan),
       "Invalid stop price nan: expected a number above zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checked_order(c.order);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // order_of takes symbol, side, quantity, type, limit price, stop price. A market order given
  // both prices comes back with neither.
  auto market = checked_order(test::order_of("A", Side::Buy, 1, OrderType::Market, 10.0, 9.0));
  ASSERT_TRUE(market.ok());
  EXPECT_FALSE(market->limit_price);
  EXPECT_FALSE(market->stop_price);
  // A stop order keeps its stop price and loses the limit price it does not use.
  auto stop = checked_order(test::order_of("A", Side::Sell, 1, OrderType::Stop, 10.0, 9.0));
  ASSERT_TRUE(stop.ok());
  EXPECT_FALSE(stop->limit_price);
  EXPECT_EQ(stop->stop_price, 9.0);
}

// Builds a request by steps, for the cases that need the new fields.
OrderRequest with(OrderRequest o, void (*edit)(OrderRequest&)) {
  edit(o);
  return o;
}

TEST(CheckedOrder, TrailingStopsAndBracketsAreCheckedBeforeAnythingGoes) {
  using test::order_of;
  // The limit price 10 is the entry that the bracket prices in the cases are compared against.
  const OrderRequest buy_limit = order_of("A", Side::Buy, 100, OrderType::Limit, 10.0);
  const OrderRequest sell_limit = order_of("A", Side::Sell, 100, OrderType::Limit, 10.0);
  struct Case {
    std::string name;
    OrderRequest order;
    std::string error;  // empty: accepted
  } cases[] = {
      {"trail by amount",
       with(order_of("A", Side::Sell, 1, OrderType::Trail),
            [](OrderRequest& o) { o.trail_amount = 0.5; }),
       ""},
      {"trail without a distance", order_of("A", Side::Sell, 1, OrderType::Trail),
       "A TRAIL order needs a trail amount or a trail percent"},
      {"trail with both distances",
       with(order_of("A", Side::Sell, 1, OrderType::Trail),
            [](OrderRequest& o) {
              // Giving both distances is refused with the same text as giving none: exactly one is
              // required.
              o.trail_amount = 0.5;
              o.trail_percent = 1;
            }),
       "A TRAIL order needs a trail amount or a trail percent"},
      {"trail percent of 100",
       with(order_of("A", Side::Sell, 1, OrderType::Trail),
            [](OrderRequest& o) { o.trail_percent = 100; }),
       "Invalid trail percent 100: expected a number above 0 and below 100"},
      {"trail limit without offset",
       with(order_of("A", Side::Sell, 1, OrderType::TrailLimit),
            [](OrderRequest& o) { o.trail_percent = 2; }),
       "A TRAIL_LIMIT order needs a limit offset of zero or more"},
      {"buy bracket in order",
       with(buy_limit,
            [](OrderRequest& o) {
              // A valid buy bracket: stop-loss 9.5 below the entry 10, take-profit 11 above it.
              o.stop_loss = 9.5;
              o.take_profit = 11;
            }),
       ""},
      {"buy stop-loss above the entry",
       with(buy_limit, [](OrderRequest& o) { o.stop_loss = 10.5; }),
       "A BUY bracket's stop-loss 10.5 must be below its entry 10"},
      {"sell take-profit above the entry",
       with(sell_limit, [](OrderRequest& o) { o.take_profit = 10.5; }),
       "A SELL bracket's take-profit 10.5 must be below its entry 10"},
      {"market bracket crossed",
       with(order_of("A", Side::Buy, 1),
            [](OrderRequest& o) {
              // A market entry has no price to compare against, so the stop-loss is checked
              // against the take-profit instead: 12 is not below 11.
              o.stop_loss = 12;
              o.take_profit = 11;
            }),
       "A BUY bracket's stop-loss 12 must be below its take-profit 11"},
      {"bracket on a trailing stop",
       with(order_of("A", Side::Sell, 1, OrderType::Trail),
            [](OrderRequest& o) {
              // Any trailing type refuses bracket prices, even when its trail distance is valid.
              o.trail_amount = 1;
              o.stop_loss = 12;
            }),
       "A TRAIL order cannot carry a stop-loss or take-profit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checked_order(c.order);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // A trail distance on an order that does not trail never reaches the broker.
  auto plain = checked_order(with(buy_limit, [](OrderRequest& o) { o.trail_amount = 1; }));
  ASSERT_TRUE(plain.ok());
  // A trail distance on a limit order is removed from the checked copy.
  EXPECT_FALSE(plain->trail_amount);

  // The exits come out stop first, then target. Both are on the opposite side for the entry's
  // quantity and are CLOSING. They use DAY even though the entry asked for IOC, and they are
  // tagged with the "bracket" origin.
  auto exits = bracket_exits(with(buy_limit, [](OrderRequest& o) {
    o.stop_loss = 9.5;
    o.take_profit = 11;
    o.tif = TimeInForce::Ioc;
  }));
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(describe(exits[0]), "SELL 100 A STOP stop 9.5 DAY CLOSING");
  EXPECT_EQ(describe(exits[1]), "SELL 100 A LIMIT @ 11 DAY CLOSING");
  EXPECT_EQ(exits[0].origin.source, "bracket");
  // An entry with neither stop-loss nor take-profit yields no exits.
  EXPECT_TRUE(bracket_exits(buy_limit).empty());

  EXPECT_EQ(checked_change(OrderChange{}).error().display(),
            "Nothing to change: give a quantity or a price");
  // OrderChange starts with the quantity, then the price: a zero quantity is refused, while a
  // price alone is a valid change.
  EXPECT_EQ(checked_change(OrderChange{0.0, {}, {}, {}}).error().display(),
            "Invalid quantity 0: expected a number above zero");
  EXPECT_TRUE(checked_change(OrderChange{{}, 10.02, {}, {}}).ok());
}

}  // namespace
}  // namespace quillon
