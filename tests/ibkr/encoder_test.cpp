// The placeOrder message our encoder writes: each order field where TWS reads it.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {
namespace {

// Where server version 176 puts the fields (no message version since
// ORDER_CONTAINER): the message id, the order id, 12 contract fields, the security
// id type and id, then the order. The simulator reads the same places.
enum Field : size_t {
  kId = 1,
  kSymbol = 3,
  kAction = 16,
  kQuantity = 17,
  kType = 18,
  kLimit = 19,
  kAux = 20,
  kTif = 21,
  kOcaGroup = 22,
  kAccount = 23,
  kTransmit = 27,
  kParentId = 28,
  kOcaType = 47,
  kTrailStopPrice = 69,
  kTrailingPercent = 70,
  kConditions = 90,
  kLimitPriceOffset = 93,
};

std::vector<std::string> fields_of(const FieldWriter& w) {
  auto split = split_fields(w.payload());
  EXPECT_TRUE(split.ok());
  if (!split.ok()) return {};
  return {split->begin(), split->end()};
}

TEST(TwsEncoder, PlaceOrderWritesEachOrderFieldWhereTwsReadsIt) {
  OrderTicket plain;
  plain.action = "BUY";
  plain.total_quantity = 100;
  plain.order_type = "LMT";
  plain.limit_price = 10.5;
  plain.tif = "DAY";
  plain.account = "DU1";

  OrderTicket entry = plain;  // a bracket's entry: held back
  entry.transmit = false;

  OrderTicket stop_child = plain;
  stop_child.action = "SELL";
  stop_child.order_type = "STP";
  stop_child.limit_price.reset();
  stop_child.aux_price = 9.5;
  stop_child.parent_id = 1000;
  stop_child.oca_group = "quillon-bracket-7-1000";
  stop_child.oca_type = 3;

  OrderTicket trail_amount = plain;
  trail_amount.action = "SELL";
  trail_amount.order_type = "TRAIL";
  trail_amount.limit_price.reset();
  trail_amount.aux_price = 1.25;

  OrderTicket trail_percent = trail_amount;
  trail_percent.aux_price.reset();
  trail_percent.trailing_percent = 2.5;
  trail_percent.trail_stop_price = 97.5;

  OrderTicket trail_limit = trail_amount;
  trail_limit.order_type = "TRAIL LIMIT";
  trail_limit.limit_price_offset = 0.1;

  struct Case {
    const char* name;
    OrderTicket ticket;
    std::map<size_t, std::string> want;
  } cases[] = {
      {"plain limit",
       plain,
       {{kAction, "BUY"},
        {kQuantity, "100"},
        {kType, "LMT"},
        {kLimit, "10.5"},
        {kAux, ""},
        {kTif, "DAY"},
        {kOcaGroup, ""},
        {kAccount, "DU1"},
        {kTransmit, "1"},
        {kParentId, "0"},
        {kOcaType, "0"},
        {kTrailStopPrice, ""},
        {kTrailingPercent, ""},
        {kConditions, "0"},
        {kLimitPriceOffset, ""}}},
      {"bracket entry", entry, {{kTransmit, "0"}, {kParentId, "0"}, {kOcaGroup, ""}}},
      {"bracket stop-loss",
       stop_child,
       {{kAction, "SELL"},
        {kType, "STP"},
        {kLimit, ""},
        {kAux, "9.5"},
        {kOcaGroup, "quillon-bracket-7-1000"},
        {kTransmit, "1"},
        {kParentId, "1000"},
        {kOcaType, "3"}}},
      {"trail by amount",
       trail_amount,
       {{kType, "TRAIL"},
        {kAux, "1.25"},
        {kTrailingPercent, ""},
        {kTrailStopPrice, ""},
        {kLimitPriceOffset, ""}}},
      {"trail by percent with a first trigger",
       trail_percent,
       {{kType, "TRAIL"}, {kAux, ""}, {kTrailingPercent, "2.5"}, {kTrailStopPrice, "97.5"}}},
      {"trail limit",
       trail_limit,
       {{kType, "TRAIL LIMIT"}, {kAux, "1.25"}, {kLimit, ""}, {kLimitPriceOffset, "0.1"}}},
  };
  const size_t plain_size =
      fields_of(encode_place_order(176, 1000, stock_contract("AAPL"), plain)).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fields_of(encode_place_order(176, 1000, stock_contract("AAPL"), c.ticket));
    // Every order has the same fields; only their values differ.
    ASSERT_EQ(f.size(), plain_size);
    EXPECT_EQ(f[0], std::to_string(out::PLACE_ORDER));
    EXPECT_EQ(f[kId], "1000");
    EXPECT_EQ(f[kSymbol], "AAPL");
    for (const auto& [at, value] : c.want) EXPECT_EQ(f[at], value) << "field " << at;
  }
}

// Older servers: the message version comes first, and the fields a server version
// added are left out, so the order fields move with them.
TEST(TwsEncoder, PlaceOrderFollowsTheServerVersion) {
  OrderTicket t;
  t.action = "SELL";
  t.total_quantity = 5;
  t.order_type = "TRAIL LIMIT";
  t.aux_price = 0.5;
  t.limit_price_offset = 0.05;
  t.tif = "GTC";
  t.oca_group = "g";
  t.parent_id = 77;
  t.transmit = false;
  auto v176 = fields_of(encode_place_order(176, 9, stock_contract("MSFT"), t));
  auto v144 = fields_of(encode_place_order(144, 9, stock_contract("MSFT"), t));
  ASSERT_GT(v144.size(), kLimitPriceOffset + 1);
  EXPECT_EQ(v144[1], "45");  // the message version
  // Up to the model code (there since 103) everything is one further on.
  for (size_t at : {kId, kAction, kType, kAux, kOcaGroup, kTransmit, kParentId})
    EXPECT_EQ(v144[at + 1], v176[at]) << "field " << at;
  for (size_t at : {kOcaType, kTrailStopPrice, kTrailingPercent, kConditions, kLimitPriceOffset})
    EXPECT_EQ(v144[at + 1], v176[at]) << "field " << at;
  EXPECT_EQ(v176[kLimitPriceOffset], "0.05");
  EXPECT_EQ(v176[kParentId], "77");
  EXPECT_EQ(v176[kTransmit], "0");
}

}  // namespace
}  // namespace quillon::ibkr::tws
