// The pure mappings from TWS API data to the shared records.
#include <functional>

#include <gtest/gtest.h>

#include "core/ibkr/tws/wire.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {
namespace {

using tws::kUnsetDouble;

// Only a leading upper-case "DU" marks a paper account: the lower-case "du", a "DU" further in
// ("XDU1") and the empty code all map to live accounts.
TEST(IbkrMapping, AccountCodesMapToPaperOrLiveAccounts) {
  struct Case {
    std::string code;
    bool paper;
  } cases[] = {
      {"DU1234567", true}, {"U1234567", false}, {"du1234567", false}, {"XDU1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Account a = account_from_ibkr(c.code);
    EXPECT_EQ(a.id, c.code);
    EXPECT_EQ(a.account_code, c.code);
    EXPECT_EQ(a.paper_money, c.paper);
    // The currency is "USD" whatever the code, and the two type fields are left unset.
    EXPECT_EQ(a.currency, "USD");
    EXPECT_FALSE(a.cash_type);
    EXPECT_FALSE(a.trade_asset_types);
  }
}

// Only the exact TWS spellings are recognised: a status outside the table comes back upper-cased,
// so "submitted" becomes "SUBMITTED" rather than "WORKING", "PendingCancel" becomes
// "PENDINGCANCEL", and an empty status stays empty.
TEST(IbkrMapping, OrderStatusesNormalise) {
  std::pair<std::string, std::string> cases[] = {{"ApiPending", "PENDING"},
                                                 {"PendingSubmit", "PENDING"},
                                                 {"PreSubmitted", "PENDING"},
                                                 {"Submitted", "WORKING"},
                                                 {"Filled", "FILLED"},
                                                 {"Cancelled", "CANCELLED"},
                                                 {"ApiCancelled", "CANCELLED"},
                                                 {"Inactive", "REJECTED"},
                                                 {"PendingCancel", "PENDINGCANCEL"},
                                                 {"submitted", "SUBMITTED"},
                                                 {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_order_status(in), out) << in;
}

// Builds the smallest open order the mappings accept. It always uses AAPL, quantity 10, account
// DU1 and the TWS state "PreSubmitted", so a mapping without a status record reports "PENDING".
tws::OpenOrder open_order(int32_t id, std::string type, std::optional<double> limit,
                          std::string tif, std::string action = "BUY") {
  tws::OpenOrder o;
  o.order_id = id;
  o.contract.symbol = "AAPL";
  o.action = std::move(action);
  o.total_quantity = 10;
  o.order_type = std::move(type);
  o.limit_price = limit;
  o.tif = std::move(tif);
  o.account = "DU1";
  o.status = "PreSubmitted";
  return o;
}

// A stop shows its stop price; a trailing stop where it would go off now (its aux
// price is its distance, never a price to show).
TEST(IbkrMapping, StopRowsShowTheirTrigger) {
  // aux is the order's aux price, trail_stop the trigger TWS currently reports for a trailing
  // order, and want_stop the stop_price the row should show.
  struct Case {
    std::string type;
    std::optional<double> aux, trail_stop, want_stop;
  } cases[] = {
      {"STP", 95.0, std::nullopt, 95.0},
      {"STP LMT", 95.0, std::nullopt, 95.0},
      {"TRAIL", 2.0, 248.0, 248.0},
      {"TRAIL LIMIT", 2.0, 248.0, 248.0},
      {"TRAIL", 2.0, kUnsetDouble, std::nullopt},
      {"TRAIL", std::nullopt, std::nullopt, std::nullopt},
      {"LMT", 1.0, 3.0, std::nullopt},
  };
  // For the plain stops the aux price is the trigger (95). For TRAIL with aux 2 and trigger 248
  // the row shows 248, never 2. An unset or missing trigger leaves the row without a stop, and a
  // limit order shows neither value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto open = open_order(7, c.type, std::nullopt, "DAY", "SELL");
    // The helper takes neither price, so both are set on the built order before mapping.
    open.aux_price = c.aux;
    open.trail_stop_price = c.trail_stop;
    EXPECT_EQ(order_from_ibkr(open, std::nullopt).stop_price, c.want_stop);
  }
}

// Each case pairs TWS codes with the shared words. MKT becomes MARKET and STP LMT becomes
// STOP_LIMIT; SSHORT and SLONG both become SELL. Only DAY, GTC, IOC and GTD are kept as given,
// while OPG, FOK, DTC and AUC become DAY.
TEST(IbkrMapping, OpenOrderFieldsMap) {
  struct Case {
    std::string type, tif, action;
    std::optional<double> limit;
    std::string want_type, want_tif, want_side;
    std::optional<double> want_limit;
  } cases[] = {
      {"MKT", "DAY", "BUY", 0.0, "MARKET", "DAY", "BUY", std::nullopt},
      {"MKT", "DAY", "BUY", std::nullopt, "MARKET", "DAY", "BUY", std::nullopt},
      {"LMT", "GTC", "SELL", 12.5, "LIMIT", "GTC", "SELL", 12.5},
      {"LMT", "IOC", "SSHORT", kUnsetDouble, "LIMIT", "IOC", "SELL", std::nullopt},
      {"STP", "GTD", "SLONG", 0.0, "STOP", "GTD", "SELL", std::nullopt},
      {"STP LMT", "OPG", "BUY", 9.0, "STOP_LIMIT", "DAY", "BUY", 9.0},
      {"TRAIL", "FOK", "BUY", std::nullopt, "TRAIL", "DAY", "BUY", std::nullopt},
      {"TRAIL LIMIT", "GTC", "SELL", 99.5, "TRAIL_LIMIT", "GTC", "SELL", 99.5},
      {"LMT", "DTC", "BUY", 0.0, "LIMIT", "DAY", "BUY", 0.0},
      {"LMT", "AUC", "BUY", 1.0, "LIMIT", "DAY", "BUY", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.tif);
    Order o = order_from_ibkr(open_order(42, c.type, c.limit, c.tif, c.action), std::nullopt);
    // The numeric TWS id 42 becomes the string "42" in both the order id and the chain id.
    EXPECT_EQ(o.order_id, "42");
    EXPECT_EQ(o.order_chain_id, "42");
    EXPECT_EQ(o.account, "DU1");
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.order_type, c.want_type);
    EXPECT_EQ(o.tif, c.want_tif);
    EXPECT_EQ(o.time_in_force, c.want_tif);
    EXPECT_EQ(o.side, c.want_side);
    EXPECT_EQ(o.limit_price, c.want_limit);
    EXPECT_EQ(o.quantity, 10.0);
    // Without a status record the order state's status is used and no fill is known.
    EXPECT_EQ(o.status, "PENDING");
    EXPECT_FALSE(o.filled_quantity);
    EXPECT_FALSE(o.remaining_quantity);
    EXPECT_FALSE(o.average_price);
    EXPECT_FALSE(o.order_code);
    EXPECT_FALSE(o.legs);
  }
}

// The status record wins over the open order's own "PreSubmitted", giving FILLED with 10 filled
// and 0 remaining. An average fill of 0 or kUnsetDouble is reported as no average, so only a real
// 101.5 comes through.
TEST(IbkrMapping, StatusRecordOverridesOrderState) {
  struct Case {
    double avg;
    std::optional<double> want_avg;
  } cases[] = {{101.5, 101.5}, {0.0, std::nullopt}, {kUnsetDouble, std::nullopt}};
  for (const auto& c : cases) {
    tws::OrderStatus s;
    s.order_id = 42;
    s.status = "Filled";
    s.filled = 10;
    s.remaining = 0;
    s.avg_fill_price = c.avg;
    Order o = order_from_ibkr(open_order(42, "LMT", 100.0, "DAY"), s);
    EXPECT_EQ(o.status, "FILLED");
    EXPECT_EQ(o.filled_quantity, 10.0);
    EXPECT_EQ(o.remaining_quantity, 0.0);
    EXPECT_EQ(o.average_price, c.want_avg);
  }
}

TEST(IbkrMapping, VersionsTellRealChangesFromDuplicates) {
  // The base is order 42, "Submitted" with 2 filled, built as a stop-limit order with a stop of
  // 99. Every case below changes one thing from it.
  tws::OrderStatus base_status{42, "Submitted", 2.0, 8.0, 101.5, 0};
  auto base_order = open_order(42, "STP LMT", 100.0, "DAY");
  base_order.aux_price = 99.0;
  const Order base = order_from_ibkr(base_order, base_status);
  ASSERT_TRUE(base.version);
  EXPECT_GE(*base.version, 0);  // 63 bits: never negative
  // The same order and status again, even as a fresh record: the same version.
  auto again = base_order;
  // The version depends only on the record's contents: a copy of the same order with the same
  // status yields the same number.
  EXPECT_EQ(order_from_ibkr(again, base_status).version, base.version);

  struct Case {
    std::string name;
    std::function<void(tws::OpenOrder&, tws::OrderStatus&)> change;
  } cases[] = {
      {"status", [](tws::OpenOrder&, tws::OrderStatus& s) { s.status = "Filled"; }},
      {"filled", [](tws::OpenOrder&, tws::OrderStatus& s) { s.filled = 3.0; }},
      {"remaining", [](tws::OpenOrder&, tws::OrderStatus& s) { s.remaining = 7.0; }},
      {"average price", [](tws::OpenOrder&, tws::OrderStatus& s) { s.avg_fill_price = 101.25; }},
      {"limit price", [](tws::OpenOrder& o, tws::OrderStatus&) { o.limit_price = 100.01; }},
      {"stop price", [](tws::OpenOrder& o, tws::OrderStatus&) { o.aux_price = 98.5; }},
      {"quantity", [](tws::OpenOrder& o, tws::OrderStatus&) { o.total_quantity = 11; }},
      {"time in force", [](tws::OpenOrder& o, tws::OrderStatus&) { o.tif = "GTC"; }},
      // Absent and zero are different facts.
      {"remaining unknown", [](tws::OpenOrder&, tws::OrderStatus& s) { s.remaining.reset(); }},
  };
  // Each case changes one field of a fresh copy of the base. The mapped version must still be set
  // and must differ from the base, so each of these fields takes part in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_order;
    auto st = base_status;
    c.change(o, st);
    const Order changed = order_from_ibkr(o, st);
    ASSERT_TRUE(changed.version);
    EXPECT_NE(changed.version, base.version);
  }
  // A rejection reason alone is a change too.
  Order rejected = base;
  rejected.reject_reason = "margin";
  // order_version also works on a shared Order directly, so a field with no TWS counterpart here,
  // the reject reason, changes the version too.
  EXPECT_NE(order_version(rejected), *base.version);
}

// The items mix status records and open orders in arrival order. Order 1's status comes before it
// and is applied: WORKING with 2 filled. Order 2's status comes after it and is not applied: its
// own state gives PENDING with no fill. U9's order is dropped, while order 4, which has no
// account, is kept.
TEST(IbkrMapping, OpenOrdersAnswerTakesStatusesSeenSoFarAndFiltersAccounts) {
  auto mine = open_order(1, "LMT", 5.0, "DAY");
  auto later = open_order(2, "LMT", 6.0, "DAY");
  auto other = open_order(3, "LMT", 7.0, "DAY");
  other.account = "U9";
  auto unowned = open_order(4, "LMT", 8.0, "DAY");
  unowned.account = "";
  tws::OrderStatus s1{1, "Submitted", 2.0, 8.0, 0, 0};
  tws::OrderStatus s2{2, "Filled", 10.0, 0.0, 6.0, 0};
  std::vector<tws::OpenOrdersItem> items = {s1, mine, later, s2, other, unowned};
  auto orders = orders_from_open_orders(items, "DU1");
  // Three rows come back, in the order their open orders arrived.
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].order_id, "1");
  EXPECT_EQ(orders[0].status, "WORKING");
  EXPECT_EQ(orders[0].filled_quantity, 2.0);
  // The status of order 2 came after its open order.
  EXPECT_EQ(orders[1].order_id, "2");
  EXPECT_EQ(orders[1].status, "PENDING");
  EXPECT_FALSE(orders[1].filled_quantity);
  EXPECT_EQ(orders[2].order_id, "4");
}

// Cost is the absolute size times the average cost: -200 × 10.5 gives 2100 and 100 × 150.25 gives
// 15025. A flat position and a position of another account map to nothing.
TEST(IbkrMapping, PositionsMapAndSkip) {
  struct Case {
    std::string account;
    double size, avg;
    bool kept;
    double cost;
  } cases[] = {{"DU123456", -200, 10.5, true, 2100},
               {"DU123456", 100, 150.25, true, 15025},
               {"DU123456", 0, 10, false, 0},
               {"U999", 5, 1, false, 0}};
  for (const auto& c : cases) {
    tws::PositionItem it;
    it.account = c.account;
    it.contract.con_id = 4321;
    it.contract.symbol = "XYZ";
    it.position = c.size;
    it.avg_cost = c.avg;
    auto p = position_from_ibkr(it, "DU123456");
    ASSERT_EQ(p.has_value(), c.kept);
    if (!p) continue;
    // The uid joins the account and the contract id with a dash. The position key uses the
    // contract id as the instrument and the symbol as the code.
    EXPECT_EQ(p->uid, "DU123456-4321");
    EXPECT_EQ(p->account_id, "DU123456");
    ASSERT_TRUE(p->position_key);
    EXPECT_EQ(p->position_key->instrument_id, "4321");
    EXPECT_EQ(p->position_key->position_code, "XYZ");
    EXPECT_EQ(p->quantity, c.size);
    EXPECT_EQ(p->cost, c.cost);
    EXPECT_EQ(p->cost_basis, c.avg);
    EXPECT_EQ(p->symbol, "XYZ");
    EXPECT_FALSE(p->open_cost);
    EXPECT_FALSE(p->time);
  }
}

// Only account A's rows count. A repeated tag takes its later value, so NetLiquidation is 99, and
// "4e5" parses to 400000. For the P&L tags a BASE row beats a USD row whether it comes first (10)
// or last (-4).
TEST(IbkrMapping, AccountSummaryBuildsMetrics) {
  std::vector<tws::SummaryItem> items = {
      {"A", "AccountType", "INDIVIDUAL", ""},
      {"A", "NetLiquidation", "12345.67", "USD"},
      {"A", "NetLiquidation", "99", "USD"},  // later value replaces
      {"A", "AvailableFunds", "1.7976931348623157E308", "USD"},
      {"A", "BuyingPower", "4e5", "USD"},
      {"A", "UnrealizedPnL", "10", "BASE"},
      {"A", "UnrealizedPnL", "11", "USD"},  // BASE wins whatever the order
      {"A", "RealizedPnL", "-3", "USD"},
      {"A", "RealizedPnL", "-4", "BASE"},
      {"A", "TotalCashValue", "1,000", "USD"},
      {"B", "EquityWithLoanValue", "5", "USD"},
  };
  auto m = metrics_from_summary(items, "A");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->net_liquidation, 99.0);
  // The largest finite double is taken as no value, and "1,000" is not a number, so both fields
  // stay unset. Account B's row is ignored and leaves equity unset.
  EXPECT_FALSE(m->available_funds);
  EXPECT_EQ(m->stock_buying_power, 400000.0);
  EXPECT_EQ(m->open_pl, 10.0);
  EXPECT_EQ(m->day_closed_pl, -4.0);
  EXPECT_FALSE(m->cash_without_loan);
  EXPECT_FALSE(m->equity);
  EXPECT_FALSE(m->settled_funds);
  EXPECT_FALSE(m->day_net_pl);
  EXPECT_FALSE(m->day_open_pl);

  // Only another account's tags, or only non-numbers: no metrics at all.
  EXPECT_FALSE(metrics_from_summary(items, "C"));
  // An account with no numeric tag gets no metrics at all, not an empty record.
  EXPECT_FALSE(metrics_from_summary({{"A", "AccountType", "INDIVIDUAL", ""}}, "A"));
}

TEST(IbkrMapping, PnlUpdateBuildsMetrics) {
  AccountMetrics summary;
  summary.equity = 1;
  summary.stock_buying_power = 2;
  summary.open_pl = 99;  // P&L fields come from the update, never the summary
  summary.day_closed_pl = 98;
  struct Case {
    tws::PnlUpdate update;
    std::optional<AccountMetrics> summary;
    // The update's three figures map in order to net (5), open (3) and closed (2), as the first
    // case shows.
    std::optional<double> open, closed, net;
  } cases[] = {
      {{5.0, 3.0, 2.0}, summary, 3.0, 2.0, 5.0},
      {{5.0, std::nullopt, std::nullopt}, summary, std::nullopt, 0.0, 5.0},
      {{kUnsetDouble, kUnsetDouble, kUnsetDouble},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    AccountMetrics m = metrics_from_pnl(c.update, c.summary);
    EXPECT_EQ(m.open_pl, c.open);
    EXPECT_EQ(m.day_closed_pl, c.closed);
    EXPECT_EQ(m.day_net_pl, c.net);
    // Equity and buying power are copied only from a summary. Without one they stay unset.
    EXPECT_EQ(m.equity, c.summary ? std::optional<double>(1) : std::nullopt);
    EXPECT_EQ(m.stock_buying_power, c.summary ? std::optional<double>(2) : std::nullopt);
    EXPECT_FALSE(m.settled_funds);
    EXPECT_FALSE(m.day_open_pl);
  }
}

TEST(IbkrMapping, SecurityTypesAsWords) {
  std::pair<std::string, std::string> cases[] = {
      {"STK", "Stock"},       {"OPT", "Option"},        {"FUT", "Future"},
      {"IND", "Index"},       {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
      {"BAG", "Spread"},      {"WAR", "Warrant"},       {"CMDTY", "Commodity"},
      {"FUND", "MutualFund"}, {"BOND", "Bond"},         {"NEWS", "News"},
      {"CRYPTO", "Crypto"},   {"CFD", "CFD"},           {"IOPT", "Other(\"IOPT\")"},
      {"", "Other(\"\")"}};
  // A code outside the table is wrapped as Other("…") with its text quoted, and the empty code is
  // wrapped the same way.
  for (const auto& [code, word] : cases) EXPECT_EQ(sec_type_word(code), word) << code;
}

TEST(IbkrMapping, SymbolSuggestionsAndInstruments) {
  tws::ContractDescription d;
  d.contract.con_id = 265598;
  d.contract.symbol = "AAPL";
  d.contract.sec_type = "STK";
  d.contract.primary_exchange = "NASDAQ";
  d.contract.description = "APPLE INC";
  // The contract id becomes the string id. An empty description or exchange maps to no value
  // instead of an empty string.
  SymbolSuggest s = suggest_from_ibkr(d);
  EXPECT_EQ(s, (SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock", "NASDAQ", std::nullopt}));
  d.contract.description = "";
  d.contract.primary_exchange = "";
  s = suggest_from_ibkr(d);
  EXPECT_FALSE(s.description);
  EXPECT_FALSE(s.exchange);

  // When the description is empty, the long name is used in its place. Multiplier "100" parses,
  // but "" and "x" give none. A tick of 0 or kUnsetDouble gives no price increment.
  struct Case {
    std::string description, long_name, multiplier, hours;
    double tick;
    std::string want_desc;
    std::optional<double> want_mult, want_tick;
    std::optional<std::string> want_hours;
  } cases[] = {
      {"", "APPLE INC", "", "20250106:0400-20250106:2000;20250107:CLOSED", 0.01, "APPLE INC",
       std::nullopt, 0.01, "20250106:0400-20250106:2000; 20250107:CLOSED"},
      {"Desc", "Long", "100", "", 0, "Desc", 100.0, std::nullopt, std::nullopt},
      {"", "", "x", ";;", kUnsetDouble, "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    tws::ContractDetails det;
    det.contract.con_id = 7;
    det.contract.symbol = "AAPL";
    det.contract.sec_type = "STK";
    det.contract.currency = "USD";
    det.contract.description = c.description;
    det.contract.multiplier = c.multiplier;
    det.long_name = c.long_name;
    det.trading_hours = c.hours;
    det.min_tick = c.tick;
    Instrument i = instrument_from_ibkr(det);
    EXPECT_EQ(i.id, "7");
    EXPECT_EQ(i.symbol, "AAPL");
    EXPECT_EQ(i.description, c.want_desc);  // always present
    EXPECT_EQ(i.instrument_type, "Stock");
    EXPECT_EQ(i.currency, "USD");
    EXPECT_EQ(i.multiplier, c.want_mult);
    EXPECT_EQ(i.price_increment, c.want_tick);
    EXPECT_EQ(i.trading_hours, c.want_hours);
    EXPECT_FALSE(i.subtype);
    EXPECT_FALSE(i.additional_fields);
  }
}

}  // namespace
}  // namespace quillon::ibkr
