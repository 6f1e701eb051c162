// Accounts: the fixture book, and the answers about ids, time, accounts, positions,
// the account summary and P&L.
#include <ctime>

#include "tools/tws-sim/sim_impl.h"

namespace quillon::sim {

using records::error_msg;

void TwsSim::Impl::load_fixtures() {
  // Two paper accounts and a live one, each with its own positions and orders.
  accounts_ = {"DU1234567", "U7654321", "DU2345678"};
  // Each symbol is keyed by a contract id that positions and orders repeat, so the ids must agree
  // across the tables. Only AAPL and MSFT carry an hours string, and the last AAPL day is marked
  // CLOSED.
  symbols_ = {
      {265598, "AAPL", "APPLE INC", "NASDAQ", 190.25, 0.01,
       "20250106:0400-20250106:2000;20250107:0400-20250107:2000;20250108:CLOSED", true},
      {272093, "MSFT", "MICROSOFT CORP", "NASDAQ", 415.10, 0.01, "20250106:0400-20250106:2000",
       true},
      {756733, "SPY", "SPDR S&P 500 ETF TRUST", "ARCA", 520.40, 0.01, "", true},
      {76792991, "TSLA", "TESLA INC", "NASDAQ", 250.00, 0.01, "", true},
      {4391, "AMD", "ADVANCED MICRO DEVICES", "NASDAQ", 160.00, 0.01, "", true},
      {99999, "ZZZZ", "DELISTED HOLDINGS", "PINK", 1.00, 0.0001, "", false},
  };
  // A position of zero, as for TSLA, is still reported by `on_req_positions`, and negative sizes
  // are sent as they are.
  positions_ = {
      {"DU1234567", "AAPL", 265598, 100, 150.25}, {"DU1234567", "MSFT", 272093, -200, 10.5},
      {"DU1234567", "TSLA", 76792991, 0, 0},      {"U7654321", "SPY", 756733, 10, 420},
      {"DU2345678", "AMD", 4391, 50, 155.5},      {"DU2345678", "SPY", 756733, -20, 510},
  };
  // The last flag marks a ledger value. Ledger values are sent only when a request's tags include
  // "$LEDGER", whatever their own tag. The P&L figures appear once per currency, BASE included,
  // and one value is `kUnset`, which is sent through unchanged.
  summary_ = {
      {"DU1234567", "AccountType", "INDIVIDUAL", "", false},
      {"DU1234567", "NetLiquidation", "100000.5", "USD", false},
      {"DU1234567", "TotalCashValue", "50000", "USD", false},
      {"DU1234567", "SettledCash", "50000", "USD", false},
      {"DU1234567", "BuyingPower", "400000", "USD", false},
      {"DU1234567", "EquityWithLoanValue", "99000.25", "USD", false},
      {"DU1234567", "InitMarginReq", "2000", "USD", false},
      {"DU1234567", "MaintMarginReq", "1500", "USD", false},
      {"DU1234567", "AvailableFunds", "98000", "USD", false},
      {"DU1234567", "ExcessLiquidity", "98500", "USD", false},
      {"DU1234567", "Cushion", "0.98", "", false},
      {"DU1234567", "UnrealizedPnL", "120.5", "USD", true},
      {"DU1234567", "UnrealizedPnL", "125.5", "BASE", true},
      {"DU1234567", "RealizedPnL", "-30.25", "BASE", true},
      {"DU1234567", "RealizedPnL", "-30", "USD", true},
      {"U7654321", "NetLiquidation", "5000", "USD", false},
      {"U7654321", "AvailableFunds", kUnset, "USD", false},
      {"U7654321", "BuyingPower", "20000", "USD", false},
      {"DU2345678", "NetLiquidation", "250000", "USD", false},
      {"DU2345678", "TotalCashValue", "150000", "USD", false},
      {"DU2345678", "BuyingPower", "1000000", "USD", false},
      {"DU2345678", "EquityWithLoanValue", "249000", "USD", false},
      {"DU2345678", "InitMarginReq", "5000", "USD", false},
      {"DU2345678", "MaintMarginReq", "4000", "USD", false},
      {"DU2345678", "AvailableFunds", "240000", "USD", false},
  };
  // The second field is the client id, 0 for all four fixture orders.
  SimOrder o101{101,   0,     "DU1234567", "AAPL", 265598, "BUY", 10,   "LMT",
                185.5, "DAY", "Submitted", 0,      10,     0,     false};
  SimOrder o102{102,   0,     "DU1234567",    "MSFT", 272093, "SELL", 5,   "LMT",
                420.0, "GTC", "PreSubmitted", 1,      4,      419.5,  true};
  SimOrder o103{103,   0,     "U7654321",  "SPY", 756733, "BUY", 2,    "LMT",
                500.0, "DAY", "Submitted", 0,     2,      0,     false};
  SimOrder o104{104,   0,     "DU2345678", "AMD", 4391, "BUY", 20,   "LMT",
                150.0, "DAY", "Submitted", 0,     20,   0,     false};
  // Orders are keyed by id, so a repeated id would overwrite the earlier order.
  for (auto& o : {o101, o102, o103, o104}) orders_[o.id] = o;
}

void TwsSim::Impl::set_managed_accounts(std::vector<std::string> a) {
  // Each setter swaps a whole table under `mu_`; the handlers copy the table under the same lock
  // and then send from their copy.
  std::lock_guard lk(mu_);
  accounts_ = std::move(a);
}

void TwsSim::Impl::set_positions(std::vector<SimPosition> p) {
  std::lock_guard lk(mu_);
  positions_ = std::move(p);
}

void TwsSim::Impl::set_summary(std::vector<SimSummaryValue> v) {
  std::lock_guard lk(mu_);
  summary_ = std::move(v);
}

void TwsSim::Impl::on_req_ids(const ConnPtr& c, const Request& /*r*/) {
  c->send(next_valid_id());
}

void TwsSim::Impl::on_req_current_time(const ConnPtr& c, const Request& /*r*/) {
  FieldWriter w;
  // The time is sent as seconds since the Unix epoch, taken when the request is handled.
  w.integer(ibkr::tws::in::CURRENT_TIME).integer(1).integer(static_cast<int64_t>(::time(nullptr)));
  c->send(w);
}

void TwsSim::Impl::on_req_managed_accts(const ConnPtr& c, const Request& /*r*/) {
  c->send(managed_accounts());
}

void TwsSim::Impl::on_req_positions(const ConnPtr& c, const Request& /*r*/) {
  // When set, not even `POSITION_END` is sent, so the client is left waiting for an end that never
  // comes.
  if (positions_unanswered_) return;
  std::vector<SimPosition> ps;
  {
    std::lock_guard lk(mu_);
    // Copying under the lock lets the sends below run without holding `mu_`.
    ps = positions_;
  }
  for (auto& p : ps) {
    FieldWriter w;
    w.integer(ibkr::tws::in::POSITION).integer(3).str(p.account).integer(p.con_id).str(p.symbol);
    // Every position is described as a stock on NASDAQ in USD, even SPY, which the symbol table
    // lists on ARCA. The local symbol and trading class both repeat the symbol.
    w.str("STK").empty().number(0).empty().empty().str("NASDAQ").str("USD").str(p.symbol).str(
        p.symbol);
    w.number(p.position).number(p.avg_cost);
    c->send(w);
  }
  FieldWriter end;
  // The end marker is always sent, so an empty position list still finishes cleanly.
  end.integer(ibkr::tws::in::POSITION_END).integer(1);
  c->send(end);
}

// The tags asked for, and the ledger values only when "$LEDGER..." is among them.
void TwsSim::Impl::on_req_account_summary(const ConnPtr& c, const Request& r) {
  // Field 2 holds the request id, echoed on every answer, and field 4 holds the comma-separated
  // tags.
  const int32_t req = r.int_field(2);
  // Commas on both sides make the checks below match whole tags only: with tags
  // "NetLiquidation,BuyingPower", ",BuyingPower," is found, but a search for "Cash" inside
  // "TotalCashValue" is not.
  const std::string tags = "," + r.field(4) + ",";
  // Any tag starting with $LEDGER, such as "$LEDGER:USD" or "$LEDGER:ALL", turns on every ledger
  // value.
  const bool ledger = tags.find(",$LEDGER") != std::string::npos;
  std::vector<SimSummaryValue> vs;
  {
    std::lock_guard lk(mu_);
    vs = summary_;
  }
  for (auto& v : vs) {
    // Values are not filtered by account, so every account's matching values are sent.
    bool wanted = v.ledger ? ledger : tags.find("," + v.tag + ",") != std::string::npos;
    if (!wanted) continue;
    FieldWriter w;
    w.integer(ibkr::tws::in::ACCOUNT_SUMMARY).integer(1).integer(req).str(v.account).str(v.tag);
    w.str(v.value).str(v.currency);
    c->send(w);
  }
  FieldWriter end;
  end.integer(ibkr::tws::in::ACCOUNT_SUMMARY_END).integer(1).integer(req);
  c->send(end);
}

// Positions and the account summary are answered once, so their cancels have nothing
// left to stop.
void TwsSim::Impl::on_nothing_to_cancel(const ConnPtr& /*c*/, const Request& /*r*/) {}

void TwsSim::Impl::on_req_pnl(const ConnPtr& c, const Request& r) {
  if (pnl_refused_) {
    // The refusal goes back under the request id from field 1, and no subscription is recorded.
    c->send(error_msg(r.int_field(1), 321,
                      "Error validating request.-'bN' : cause - PnL is not available"));
    return;
  }
  std::lock_guard lk(mu_);
  // A subscription is keyed by connection and request id and names the account from field 2.
  // Repeating the same pair replaces the account. Nothing is sent until `push_pnl` is called.
  pnl_subs_[{c, r.int_field(1)}] = r.field(2);
}

void TwsSim::Impl::on_cancel_pnl(const ConnPtr& c, const Request& r) {
  std::lock_guard lk(mu_);
  // Cancelling an id that was never subscribed erases nothing.
  pnl_subs_.erase({c, r.int_field(1)});
}

void TwsSim::Impl::push_pnl(const std::string& account, std::optional<double> daily,
                            std::optional<double> unrealized, std::optional<double> realized) {
  std::vector<std::pair<ConnPtr, int32_t>> targets;
  {
    std::lock_guard lk(mu_);
    // Only subscriptions whose connection still exists are collected, and expired entries stay in
    // the map. The sends run after the lock is released.
    for (auto& [key, acct] : pnl_subs_)
      if (acct == account)
        if (auto c = key.first.lock()) targets.emplace_back(c, key.second);
  }
  for (auto& [c, req] : targets) {
    FieldWriter w;
    // `opt_num` turns each optional figure into its field text, so a missing figure is still sent
    // in its place.
    w.integer(ibkr::tws::in::PNL)
        .integer(req)
        .str(opt_num(daily))
        .str(opt_num(unrealized))
        .str(opt_num(realized));
    c->send(w);
  }
}

}  // namespace quillon::sim
