#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/order.h"
#include "support/test_support.h"

namespace quillon {
namespace {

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
    EXPECT_EQ(r.ok() ? std::optional<Side>(*r) : std::nullopt, c.want);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    }
  }
  EXPECT_EQ(*parse_order_type("STOP_MARKET"), OrderType::Stop);
  EXPECT_EQ(*parse_order_type("stop limit", true), OrderType::StopLimit);
  EXPECT_EQ(*parse_tif("ioc", true), TimeInForce::Ioc);
  EXPECT_FALSE(parse_tif("GTD").ok());
  EXPECT_LT(parse_side(std::string(500, 'x')).error().display().size(), 100u)
      << "a pasted page stays one short line";
}

TEST(CheckedOrder, RefusesWhatCannotBeSentAndDropsUnusedPrices) {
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
  auto market = checked_order(test::order_of("A", Side::Buy, 1, OrderType::Market, 10.0, 9.0));
  ASSERT_TRUE(market.ok());
  EXPECT_FALSE(market->limit_price);
  EXPECT_FALSE(market->stop_price);
  auto stop = checked_order(test::order_of("A", Side::Sell, 1, OrderType::Stop, 10.0, 9.0));
  ASSERT_TRUE(stop.ok());
  EXPECT_FALSE(stop->limit_price);
  EXPECT_EQ(stop->stop_price, 9.0);
}

}  // namespace
}  // namespace quillon
