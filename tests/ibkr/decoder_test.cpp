// The TWS message decoder without sockets: raw fields in, a message or a reason out.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ibkr/tws/decoder.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {
namespace {

constexpr int kSv = 176;

Result<Message> decode_texts(const std::vector<std::string>& texts, int sv = kSv) {
  std::vector<std::string_view> fields(texts.begin(), texts.end());
  return decode(fields, sv);
}

TEST(TwsDecoder, DecodesTheMessagesTheClientUses) {
  auto status = decode_texts(
      {"3", "1000", "Filled", "3", "0", "190.25", "501000", "0", "190.25", "7", "", "0"});
  ASSERT_TRUE(status.ok()) << status.error().text();
  auto& s = std::get<OrderStatus>(*status);
  EXPECT_EQ(s.order_id, 1000);
  EXPECT_EQ(s.status, "Filled");
  EXPECT_EQ(s.filled, 3.0);
  EXPECT_EQ(s.remaining, 0.0);
  EXPECT_EQ(s.avg_fill_price, 190.25);
  EXPECT_EQ(s.client_id, 7);

  auto notice = decode_texts({"4", "2", "1001", "200", "No security definition \\u00e9", ""});
  ASSERT_TRUE(notice.ok());
  auto& n = std::get<Notice>(*notice);
  EXPECT_EQ(n.id, 1001);
  EXPECT_EQ(n.code, 200);
  EXPECT_EQ(n.message, "No security definition \xc3\xa9");

  auto accounts = decode_texts({"15", "1", " DU1, U2 ,,"});
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(std::get<ManagedAccounts>(*accounts).accounts, (std::vector<std::string>{"DU1", "U2"}));

  auto pnl = decode_texts({"94", "10000001", "50", "20", "1.7976931348623157E308"});
  ASSERT_TRUE(pnl.ok());
  auto& p = std::get<PnlUpdate>(*pnl);
  EXPECT_EQ(p.request_id, 10000001);
  EXPECT_EQ(p.daily_pnl, 50.0);
  EXPECT_EQ(p.realized_pnl, kUnsetDouble);  // raw: the mapping decides what "unset" means
  // An older server sends no unrealised or realised P&L at all.
  EXPECT_FALSE(std::get<PnlUpdate>(*decode_texts({"94", "1", "50"}, 127)).unrealized_pnl);

  auto samples = decode_texts({"79", "9", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT",
                               "WAR", "APPLE INC", ""});
  ASSERT_TRUE(samples.ok());
  auto& ss = std::get<SymbolSamples>(*samples);
  ASSERT_EQ(ss.descriptions.size(), 1u);
  EXPECT_EQ(ss.descriptions[0].contract.description, "APPLE INC");
  EXPECT_EQ(ss.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));

  EXPECT_EQ(std::get<NextValidId>(*decode_texts({"9", "1", "1000"})).order_id, 1000);
  EXPECT_EQ(std::get<CurrentTime>(*decode_texts({"49", "1", "1736170200"})).epoch_seconds,
            1736170200);
  EXPECT_EQ(std::get<SummaryEnd>(*decode_texts({"64", "1", "10000002"})).request_id, 10000002);

  // Market data: a price with its size, a size alone, the kind of data a line carries.
  auto price =
      std::get<TickPrice>(*decode_texts({"1", "6", "10000003", "66", "190.24", "300", "0"}));
  EXPECT_EQ(price.request_id, 10000003);
  EXPECT_EQ(price.tick_type, 66);
  EXPECT_EQ(price.price, 190.24);
  EXPECT_EQ(price.size, 300.0);
  // An old-style tick without a size carries none.
  EXPECT_FALSE(std::get<TickPrice>(*decode_texts({"1", "1", "7", "1", "10"})).size);
  auto size = std::get<TickSize>(*decode_texts({"2", "6", "10000003", "8", "100300"}));
  EXPECT_EQ(size.tick_type, 8);
  EXPECT_EQ(size.size, 100300.0);
  auto row = std::get<DepthRow>(
      *decode_texts({"13", "1", "7", "2", "ARCA", "1", "1", "190.2", "300", "1"}));
  EXPECT_EQ(row.position, 2);
  EXPECT_EQ(row.market_maker, "ARCA");
  EXPECT_EQ(row.operation, 1);
  EXPECT_EQ(row.side, 1);
  EXPECT_EQ(row.size, 300.0);
  EXPECT_EQ(std::get<DepthRow>(*decode_texts({"12", "1", "7", "0", "0", "0", "190.3", "100"}))
                .market_maker,
            "");
  auto print = std::get<TradePrint>(
      *decode_texts({"99", "7", "2", "1736170200", "190.25", "100", "0", "ARCA", ""}));
  EXPECT_EQ(print.time, 1736170200);
  EXPECT_EQ(print.price, 190.25);
  EXPECT_EQ(print.exchange, "ARCA");
  // Bid/ask and midpoint prints are not trades.
  EXPECT_TRUE(
      std::holds_alternative<Ignored>(*decode_texts({"99", "7", "4", "1736170200", "190.25"})));
  auto kind = std::get<MarketDataType>(*decode_texts({"58", "1", "10000003", "3"}));
  EXPECT_EQ(kind.request_id, 10000003);
  EXPECT_EQ(kind.type, 3);
}

TEST(TwsDecoder, HostileAndBrokenInputIsRefusedOrSetAside) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string want_error;  // empty: decodes
    std::optional<int64_t> want_unknown;
  } cases[] = {
      {"no fields", {}, "empty TWS message"},
      {"malformed id", {"zz", "1"}, "message with a malformed id \"zz\""},
      {"id beyond 64 bits",
       {"99999999999999999999", "1"},
       "message with a malformed id \"99999999999999999999\""},
      // Read in full: an id that is 3 modulo 2^32 is not an order status.
      {"huge id", {"4294967299", "1000", "Filled"}, "", 4294967299},
      {"unknown id", {"999", "1"}, "", 999},
      {"truncated status",
       {"3", "1000", "Filled"},
       "malformed TWS message 3: field 3: message ended early"},
      {"non-numeric quantity",
       {"3", "1000", "Filled", "abc", "0", "1"},
       "malformed TWS message 3: field 3: expected a quantity, got \"abc\""},
      {"non-numeric price",
       {"3", "1000", "Filled", "1", "0", "x1"},
       "malformed TWS message 3: field 5: expected a number, got \"x1\""},
      {"order id beyond 32 bits",
       {"3", "2147483648", "Filled", "1", "0", "1"},
       "malformed TWS message 3: field 1: id 2147483648 out of range"},
      {"control bytes are not echoed",
       {"94", "1\n2"},
       "malformed TWS message 94: field 1: expected an integer, got \"1?2\""},
      {"truncated open order",
       {"5", "1000", "265598"},
       "malformed TWS message 5: field 3: message ended early"},
      {"tick without a price",
       {"1", "6", "10000003", "1"},
       "malformed TWS message 1: field 4: message ended early"},
      {"tick with a malformed size",
       {"2", "6", "10000003", "0", "lots"},
       "malformed TWS message 2: field 4: expected a quantity, got \"lots\""},
      {"depth row with a malformed side",
       {"13", "1", "7", "0", "ARCA", "0", "bid", "1", "1", "1"},
       "malformed TWS message 13: field 6: expected an integer, got \"bid\""},
      {"truncated trade print",
       {"99", "7", "2", "1736170200", "190.25"},
       "malformed TWS message 99: field 5: message ended early"},
      {"truncated execution",
       {"11", "1", "900", "265598"},
       "malformed TWS message 11: field 4: message ended early"},
      {"negative count",
       {"79", "1", "-5"},
       "malformed TWS message 79: field 2: implausible count -5"},
      // Counts larger than the fields left are refused before any loop or allocation.
      {"huge count",
       {"79", "1", "4611686018427387904"},
       "malformed TWS message 79: field 2: implausible count 4611686018427387904"},
      {"count beyond the fields",
       {"79", "1", "2", "1", "A", "STK", "X", "USD", "0", "", ""},
       "malformed TWS message 79: field 2: implausible count 2"},
      {"huge derivative count",
       {"79", "1", "1", "1", "A", "STK", "X", "USD", "1000000000", "", ""},
       "malformed TWS message 79: field 8: implausible count 1000000000"},
      {"too many accounts",
       {"15", "1", std::string(10'000, ',')},
       "malformed TWS message 15: field 2: more than 10000 accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_texts(c.fields);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<Unknown>(*r));
    EXPECT_EQ(std::get<Unknown>(*r).id, *c.want_unknown);
  }
  // Messages the client has no use for are set aside, not reported as unknown.
  auto value = decode_texts({"6", "2", "NetLiquidation", "100", "USD", "DU1"});
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(std::holds_alternative<Ignored>(*value));
}

// The fields of a completed order as TWS lays them out for server version `sv`: a
// stop-limit sale, cancelled after 40 of 100 filled. With `extras` the optional
// groups are present too (delta-neutral order, combo legs, scale order, hedge,
// delta-neutral contract, algo parameters and two conditions).
std::vector<std::string> completed_fields(int sv, bool extras) {
  std::vector<std::string> f = {"101"};
  auto add = [&](std::initializer_list<std::string> more) { f.insert(f.end(), more); };
  add({"265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS"});  // contract
  add({"SELL", "100", "STP LMT", "101.5", "102", "GTC"});                          // action .. tif
  add({"", "DU1", "", "0", "", "7654321"});  // oca, account, open/close, origin, ref, perm id
  add({"0", "0", "0", ""});                  // outside RTH, hidden, discretionary, GAT
  add({"", "", ""});                         // FA group, method, percentage
  if (sv < 177) add({""});                   // FA profile
  add({"", "", "", "", "", "0", "", "-1"});  // model code .. exempt code
  add({"", "", "", "", "", "", "0", "0", "", "3", "0"});  // box, range, display .. trigger
  add({"", "0", extras ? "LMT" : "", ""});   // volatility, type, delta-neutral type, aux
  if (extras) add({"12345", "0", "0", ""});  // its contract, short sale, slot, location
  add({"0", "0", "", ""});                   // continuous update .. trailing percent
  add({extras ? "2 legs" : ""});
  if (extras) {
    add({"2"});
    for (int i = 0; i < 2; ++i) add({"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
    add({"1", "0.5", "1", "NonGuaranteed", "1"});  // order legs, smart routing params
  } else {
    add({"0", "0", "0"});
  }
  add({"", "", extras ? "0.05" : ""});  // scale sizes, increment
  if (extras) add({"0.1", "2", "0.2", "1", "10", "5", "0"});
  add({extras ? "D" : ""});
  if (extras) add({"0.5"});
  add({"", "", "0"});  // clearing account, intent, not held
  if (extras)
    add({"1", "9", "0.5", "100"});
  else
    add({"0"});
  add({extras ? "Adaptive" : ""});
  if (extras) add({"1", "adaptivePriority", "Normal"});
  add({"0", "Cancelled", "0", "0"});  // solicited, status, randomize size and price
  if (extras) {
    add({"2", "1", "a", "1", "101", "265598", "SMART", "0"});  // a price condition
    add({"3", "o", "0", "20250106 16:00:00"});                 // a time condition
    add({"0", "0"});
  } else {
    add({"0"});
  }
  add({"", ""});              // trail stop price, limit price offset
  add({"", "0", "0"});        // cash qty, auto price for hedge, OMS container
  add({"", "40", "0", "0"});  // auto cancel date, filled, futures id, auto cancel parent
  add({"", "0", "0", "0"});   // shareholder, imbalance, route to BBO, parent perm id
  add({"20250106 10:15:00", "Cancelled by Trader \\u00e9"});
  if (sv >= 170) add({"", "", "", "", ""});
  return f;
}

TEST(TwsDecoder, CompletedOrdersAcrossServerVersionsAndOptionalGroups) {
  struct Case {
    int sv;
    bool extras;
  } cases[] = {{176, false}, {176, true}, {177, false}, {150, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("server version {}, extras {}", c.sv, c.extras));
    auto r = decode_texts(completed_fields(c.sv, c.extras), c.sv);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto& o = std::get<CompletedOrder>(*r);
    EXPECT_EQ(o.contract.symbol, "AAPL");
    EXPECT_EQ(o.contract.con_id, 265598);
    EXPECT_EQ(o.action, "SELL");
    EXPECT_EQ(o.total_quantity, 100.0);
    EXPECT_EQ(o.order_type, "STP LMT");
    EXPECT_EQ(o.limit_price, 101.5);
    EXPECT_EQ(o.aux_price, 102.0);
    EXPECT_EQ(o.tif, "GTC");
    EXPECT_EQ(o.account, "DU1");
    EXPECT_EQ(o.perm_id, 7654321);
    EXPECT_EQ(o.status, "Cancelled");
    EXPECT_EQ(o.filled_quantity, 40.0);
    EXPECT_EQ(o.completed_time, "20250106 10:15:00");
    // Servers from version 153 escape non-ASCII text; older ones send it as it is.
    EXPECT_EQ(o.completed_status,
              c.sv >= 153 ? "Cancelled by Trader \xc3\xa9" : "Cancelled by Trader \\u00e9");
  }
  EXPECT_TRUE(std::holds_alternative<CompletedOrdersEnd>(*decode_texts({"102"})));

  // Hostile completed orders fail with the field at fault.
  auto with = [](size_t at, std::vector<std::string> replacement) {
    auto f = completed_fields(176, false);
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(at));
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    return f;
  };
  const auto plain = completed_fields(176, false);
  const size_t status =
      static_cast<size_t>(std::find(plain.begin(), plain.end(), "Cancelled") - plain.begin());
  const size_t conditions = status + 3;   // after the status and the randomize flags
  const size_t combo_legs = status - 13;  // the combo legs count, 13 fields before
  struct Bad {
    std::string name;
    std::vector<std::string> fields;
    std::string want;
  } bad[] = {
      {"truncated", {plain.begin(), plain.begin() + 30}, "message ended early"},
      {"unknown condition type", with(conditions, {"1", "9", "a"}),
       "unknown order condition type 9"},
      {"condition count beyond the fields", with(conditions, {"1000000"}),
       "implausible count 1000000"},
      {"combo leg count beyond the fields", with(combo_legs, {"99999"}), "implausible count 99999"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = decode_texts(b.fields);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("malformed TWS message 101"), std::string::npos)
        << r.error().text();
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace quillon::ibkr::tws
