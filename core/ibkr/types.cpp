#include "core/ibkr/types.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr {

const char* const SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,"
    "InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Account account_from_ibkr(const std::string& code) {
  Account a;
  a.id = code;
  a.account_code = code;
  a.paper_money = code.rfind("DU", 0) == 0;
  a.currency = "USD";
  return a;
}

std::string normalize_order_status(const std::string& s) {
  if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
  if (s == "Submitted") return "WORKING";
  if (s == "Filled") return "FILLED";
  if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
  if (s == "Inactive") return "REJECTED";
  std::string out = s;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

std::string order_type_text(const std::string& t) {
  if (t == "MKT") return "MARKET";
  if (t == "LMT") return "LIMIT";
  if (t == "STP") return "STOP";
  if (t == "STP LMT") return "STOP_LIMIT";
  if (t == "TRAIL") return "TRAIL";
  if (t == "TRAIL LIMIT") return "TRAIL_LIMIT";
  return t;
}

std::string tif_text(const std::string& t) {
  if (t == "GTC" || t == "IOC" || t == "GTD") return t;
  return "DAY";
}

// Whether an order of this TWS type has a limit price at all; TWS sends 0 for the
// limit price of the others.
bool takes_limit_price(const std::string& t) {
  return t.find("LMT") != std::string::npos || t.find("LIMIT") != std::string::npos || t == "LIT" ||
         t == "LOC" || t == "LOO" || t == "REL";
}

// Whether TWS's auxiliary price of an order of this type is its stop price (for
// other types it is an offset, a trailing amount or nothing).
bool is_stop_type(const std::string& t) {
  return t == "STP" || t == "STP LMT";
}

// Whether TWS moves the order's trigger with the price (its aux price is the
// trailing amount, its trail stop price the trigger now).
bool is_trailing_type(const std::string& t) {
  return t == "TRAIL" || t == "TRAIL LIMIT";
}

std::optional<double> present(std::optional<double> v) {
  if (!v || tws::is_unset(*v)) return std::nullopt;
  return v;
}

// The status record's part of a row: status, filled and remaining quantities, and
// the average fill price once there is one.
void apply_status(Order& out, const tws::OrderStatus& status) {
  out.status = normalize_order_status(status.status);
  out.filled_quantity = present(status.filled);
  out.remaining_quantity = present(status.remaining);
  if (status.avg_fill_price > 0 && !tws::is_unset(status.avg_fill_price))
    out.average_price = status.avg_fill_price;
}

}  // namespace

int64_t order_version(const Order& o) {
  std::string canonical;
  auto text = [&](const std::optional<std::string>& v) {
    canonical += v ? *v : std::string("\x01");
    canonical += '\x1f';
  };
  auto number = [&](const std::optional<double>& v) {
    canonical += v && !tws::is_unset(*v) ? tws::format_double(*v) : std::string("\x01");
    canonical += '\x1f';
  };
  text(o.status);
  number(o.quantity);
  number(o.filled_quantity);
  number(o.remaining_quantity);
  number(o.average_price);
  number(o.limit_price);
  number(o.stop_price);
  text(o.order_type);
  text(o.time_in_force);
  text(o.reject_reason);
  uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (unsigned char c : canonical) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h & 0x7FFFFFFFFFFFFFFFull);
}

namespace {

// An order's terms as TWS describes them, alike in open and completed orders.
template <class TwsOrder>
Order order_terms(const TwsOrder& o, const std::string& id) {
  Order out;
  out.account = o.account;
  out.order_id = id;
  out.order_chain_id = id;
  out.instrument = o.contract.symbol;
  out.order_type = order_type_text(o.order_type);
  out.side = o.action == "BUY" ? "BUY" : "SELL";
  out.tif = tif_text(o.tif);
  out.time_in_force = out.tif;
  out.quantity = present(o.total_quantity);
  out.limit_price = present(o.limit_price);
  if (out.limit_price && *out.limit_price == 0 && !takes_limit_price(o.order_type))
    out.limit_price.reset();
  if (is_stop_type(o.order_type)) out.stop_price = present(o.aux_price);
  // A trailing stop shows where it would go off now.
  if (is_trailing_type(o.order_type)) out.stop_price = present(o.trail_stop_price);
  return out;
}

}  // namespace

Order order_from_ibkr(const tws::OpenOrder& o, const std::optional<tws::OrderStatus>& status) {
  Order out = order_terms(o, std::to_string(o.order_id));
  out.status = normalize_order_status(o.status);
  if (status) apply_status(out, *status);
  out.version = order_version(out);
  return out;
}

Order order_from_request(int32_t order_id, const std::string& account, const OrderRequest& r,
                         const std::optional<tws::OrderStatus>& status) {
  Order out;
  out.account = account;
  out.order_id = std::to_string(order_id);
  out.order_chain_id = out.order_id;
  out.instrument = r.symbol;
  out.order_type = quillon::order_type_text(r.type);
  out.side = side_text(r.side);
  out.tif = quillon::tif_text(r.tif);
  out.time_in_force = out.tif;
  out.quantity = r.quantity;
  out.limit_price = r.limit_price;
  if (needs_stop_price(r.type)) out.stop_price = r.stop_price;
  // Sent and not yet described by TWS.
  out.status = "PENDING";
  if (status) apply_status(out, *status);
  out.version = order_version(out);
  return out;
}

std::vector<Order> orders_from_open_orders(const std::vector<tws::OpenOrdersItem>& items,
                                           const std::string& account) {
  std::map<int32_t, tws::OrderStatus> statuses;
  std::vector<Order> out;
  for (const auto& item : items) {
    if (auto* s = std::get_if<tws::OrderStatus>(&item)) {
      statuses[s->order_id] = *s;
      continue;
    }
    const auto& o = std::get<tws::OpenOrder>(item);
    if (!o.account.empty() && o.account != account) continue;
    auto it = statuses.find(o.order_id);
    out.push_back(order_from_ibkr(
        o, it == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(it->second)));
  }
  return out;
}

std::string position_key_of(const std::string& symbol, const std::string& sec_type) {
  return symbol + "/" + sec_type;
}

namespace {

// The fills of one order, summed.
struct OrderFills {
  std::string id;       // the API order id, or the permanent id for orders without one
  int64_t perm_id = 0;  // 0 when TWS did not say
  const tws::ExecutionReport* last = nullptr;
  double shares = 0;
  double notional = 0;
  std::optional<std::string> effect;  // of its first fill
};

// The fills of `account` grouped by order, in the order of each order's first fill;
// each fill once (TWS may report a corrected fill again under its id). With the
// account's positions now (by position_key_of), each order's first fill says
// whether it opened or closed: the day's fills are walked forward from the
// position they started from.
std::vector<OrderFills> fills_by_order(
    const std::vector<tws::ExecutionReport>& executions, const std::string& account,
    const std::optional<std::map<std::string, double>>& positions_now) {
  std::vector<const tws::ExecutionReport*> fills;
  std::set<std::string> seen_exec_ids;
  for (const auto& e : executions) {
    if (e.account != account || e.shares <= 0 || tws::is_unset(e.price)) continue;
    if (!e.exec_id.empty() && !seen_exec_ids.insert(e.exec_id).second) continue;
    fills.push_back(&e);
  }
  std::stable_sort(fills.begin(), fills.end(),
                   [](const auto* a, const auto* b) { return a->time < b->time; });
  auto signed_shares = [](const tws::ExecutionReport& e) {
    return e.side == "BOT" ? e.shares : -e.shares;
  };
  // Where each contract's position stood before the day's first fill.
  auto contract_key = [](const tws::Contract& c) { return position_key_of(c.symbol, c.sec_type); };
  std::map<std::string, double> position;
  if (positions_now) {
    for (const auto* e : fills) position[contract_key(e->contract)] -= signed_shares(*e);
    for (auto& [symbol, start] : position) {
      auto it = positions_now->find(symbol);
      if (it != positions_now->end()) start += it->second;
    }
  }
  std::vector<OrderFills> out;
  std::map<std::string, size_t> index;
  for (const auto* e : fills) {
    std::optional<std::string> effect;
    if (positions_now) {
      double& pos = position[contract_key(e->contract)];
      const double change = signed_shares(*e);
      // A fill that moves away from flat opens; one against the position closes.
      effect = (pos == 0 || (pos > 0) == (change > 0)) ? "OPENING" : "CLOSING";
      pos += change;
    }
    // Orders placed in TWS itself have no API order id; their permanent id names them.
    const std::string id =
        e->order_id != 0 ? std::to_string(e->order_id) : std::to_string(e->perm_id);
    // The permanent id tells apart orders of different clients that share an API id.
    const std::string key = e->perm_id != 0 ? "p" + std::to_string(e->perm_id) : "o" + id;
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) out.push_back(OrderFills{id, e->perm_id, nullptr, 0, 0, effect});
    OrderFills& f = out[it->second];
    f.shares += e->shares;
    f.notional += e->shares * e->price;
    f.last = e;
  }
  return out;
}

// Puts an order's fills on its row: the filled quantity, their size-weighted mean
// price, the last fill's time and, when known, whether the order opened or closed.
void apply_fills(Order& o, const OrderFills& f) {
  o.filled_quantity = f.shares;
  o.average_price = f.notional / f.shares;
  o.remaining_quantity = o.quantity ? std::max(0.0, *o.quantity - f.shares) : 0.0;
  o.transaction_time = f.last->time;
  if (f.effect) {
    OrderLeg leg;
    leg.instrument = o.instrument;
    leg.position_effect = f.effect;
    leg.quantity = o.quantity;
    leg.filled_quantity = f.shares;
    leg.average_price = o.average_price;
    o.legs = std::vector<OrderLeg>{leg};
  }
}

// The row of an order known only from its fills: filled whole.
Order order_from_fills(const OrderFills& f, const std::string& account) {
  const tws::ExecutionReport& e = *f.last;
  Order o;
  o.account = account;
  o.order_id = f.id;
  o.order_chain_id = f.id;
  o.instrument = e.contract.symbol;
  o.side = e.side == "BOT" ? "BUY" : "SELL";
  o.status = "FILLED";
  o.quantity = f.shares;
  apply_fills(o, f);
  o.version = order_version(o);
  return o;
}

}  // namespace

Order order_from_completed(const tws::CompletedOrder& c, const std::string& id) {
  Order out = order_terms(c, id);
  out.status = normalize_order_status(c.status);
  // TWS may list a refused order as cancelled; its own words tell.
  if (c.completed_status.rfind("Rejected", 0) == 0) out.status = "REJECTED";
  if (out.status == "REJECTED" && !c.completed_status.empty())
    out.reject_reason = c.completed_status;
  out.filled_quantity = present(c.filled_quantity);
  if (out.quantity && out.filled_quantity)
    out.remaining_quantity = std::max(0.0, *out.quantity - *out.filled_quantity);
  if (!c.completed_time.empty()) out.transaction_time = c.completed_time;
  out.version = order_version(out);
  return out;
}

std::vector<Order> session_orders(const std::vector<tws::OpenOrdersItem>& open,
                                  const std::vector<tws::CompletedOrder>& completed,
                                  const std::vector<tws::ExecutionReport>& executions,
                                  const std::string& account,
                                  const std::optional<std::map<std::string, double>>& positions_now,
                                  const std::map<int64_t, int32_t>& known_ids) {
  // API order ids by permanent id: from what this session saw, the open orders and
  // the fills.
  std::map<int64_t, int32_t> api_id = known_ids;
  for (const auto& item : open)
    if (auto* o = std::get_if<tws::OpenOrder>(&item); o && o->perm_id != 0 && o->order_id != 0)
      api_id[o->perm_id] = o->order_id;
  for (const auto& e : executions)
    if (e.perm_id != 0 && e.order_id != 0) api_id.try_emplace(e.perm_id, e.order_id);

  // The completed orders of the account, each once (the last word wins).
  std::map<int64_t, const tws::CompletedOrder*> done;
  std::vector<int64_t> done_order;
  for (const auto& c : completed) {
    if (!c.account.empty() && c.account != account) continue;
    if (c.perm_id == 0) continue;  // nothing to name it by
    if (done.insert_or_assign(c.perm_id, &c).second) done_order.push_back(c.perm_id);
  }

  // Open orders that completed since the open-orders answer are shown as completed.
  std::vector<tws::OpenOrdersItem> still_open;
  for (const auto& item : open) {
    auto* o = std::get_if<tws::OpenOrder>(&item);
    if (o && o->perm_id != 0 && done.count(o->perm_id)) continue;
    still_open.push_back(item);
  }
  std::vector<Order> out = orders_from_open_orders(still_open, account);
  std::set<std::string> open_ids;
  std::set<int64_t> open_perms;
  for (const auto& o : out)
    if (o.order_id) open_ids.insert(*o.order_id);
  for (const auto& item : still_open)
    if (auto* o = std::get_if<tws::OpenOrder>(&item); o && o->perm_id != 0)
      open_perms.insert(o->perm_id);

  const auto fills = fills_by_order(executions, account, positions_now);
  std::map<int64_t, const OrderFills*> fills_of;
  for (const auto& f : fills)
    if (f.perm_id != 0) fills_of[f.perm_id] = &f;

  for (int64_t perm : done_order) {
    auto id = api_id.find(perm);
    Order row = order_from_completed(
        *done[perm], id != api_id.end() ? std::to_string(id->second) : std::to_string(perm));
    // The fills, when TWS still has them, are the truth about what filled.
    if (auto f = fills_of.find(perm); f != fills_of.end()) {
      apply_fills(row, *f->second);
      row.version = order_version(row);
    }
    out.push_back(std::move(row));
  }
  // Orders known only from their fills: filled orders TWS no longer lists.
  for (const auto& f : fills) {
    if (f.perm_id != 0 && (done.count(f.perm_id) || open_perms.count(f.perm_id))) continue;
    if (open_ids.count(f.id)) continue;
    out.push_back(order_from_fills(f, account));
  }
  return out;
}

std::optional<Position> position_from_ibkr(const tws::PositionItem& item,
                                           const std::string& account) {
  if (item.account != account || item.position == 0) return std::nullopt;
  Position p;
  std::string con_id = std::to_string(item.contract.con_id);
  p.uid = item.account + "-" + con_id;
  p.account_id = item.account;
  p.position_key = PositionKey{con_id, item.contract.symbol};
  p.quantity = item.position;
  if (!tws::is_unset(item.avg_cost)) {
    p.cost = std::fabs(item.position) * item.avg_cost;
    p.cost_basis = item.avg_cost;
  }
  p.symbol = item.contract.symbol;
  return p;
}

std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::SummaryItem>& items,
                                                   const std::string& account) {
  struct Value {
    double v;
    bool base;
  };
  std::map<std::string, Value> values;
  for (const auto& it : items) {
    if (it.account != account) continue;
    auto v = tws::parse_double(it.value);
    if (!v || tws::is_unset(*v)) continue;
    // Ledger tags arrive once per currency; the BASE currency's value wins.
    bool base = it.currency == "BASE";
    auto found = values.find(it.tag);
    if (found != values.end() && found->second.base && !base) continue;
    values[it.tag] = Value{*v, base};
  }
  if (values.empty()) return std::nullopt;
  auto get = [&](const char* tag) -> std::optional<double> {
    auto f = values.find(tag);
    if (f == values.end()) return std::nullopt;
    return f->second.v;
  };
  AccountMetrics m;
  m.available_funds = get("AvailableFunds");
  m.open_pl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initial_margin = get("InitMarginReq");
  m.maintenance_margin = get("MaintMarginReq");
  m.net_liquidation = get("NetLiquidation");
  m.cash_without_loan = get("TotalCashValue");
  m.stock_buying_power = get("BuyingPower");
  m.day_closed_pl = get("RealizedPnL");
  return m;
}

AccountMetrics metrics_from_pnl(const tws::PnlUpdate& u, const std::optional<AccountMetrics>& s) {
  AccountMetrics m;
  if (s) {
    m.available_funds = s->available_funds;
    m.equity = s->equity;
    m.initial_margin = s->initial_margin;
    m.maintenance_margin = s->maintenance_margin;
    m.net_liquidation = s->net_liquidation;
    m.cash_without_loan = s->cash_without_loan;
    m.stock_buying_power = s->stock_buying_power;
  }
  m.open_pl = present(u.unrealized_pnl);
  // A server that sends no realised P&L counts it as 0; one that sends the "no
  // value" marker says it does not know it.
  m.day_closed_pl = u.realized_pnl ? present(u.realized_pnl) : std::optional<double>(0.0);
  m.day_net_pl = present(u.daily_pnl);
  return m;
}

std::string sec_type_word(const std::string& t) {
  static const std::map<std::string, std::string> words = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"CMDTY", "Commodity"},   {"FUND", "MutualFund"}, {"BOND", "Bond"},  {"NEWS", "News"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"}};
  auto it = words.find(t);
  if (it != words.end()) return it->second;
  return "Other(\"" + t + "\")";
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& d) {
  SymbolSuggest s;
  s.id = std::to_string(d.contract.con_id);
  s.symbol = d.contract.symbol;
  if (!d.contract.description.empty()) s.description = d.contract.description;
  s.instrument_type = sec_type_word(d.contract.sec_type);
  if (!d.contract.primary_exchange.empty()) s.exchange = d.contract.primary_exchange;
  return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& d) {
  Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  i.description = !d.contract.description.empty() ? d.contract.description : d.long_name;
  i.instrument_type = sec_type_word(d.contract.sec_type);
  i.currency = d.contract.currency;
  if (d.min_tick > 0 && !tws::is_unset(d.min_tick)) i.price_increment = d.min_tick;
  if (auto m = tws::parse_double(d.contract.multiplier); m && !tws::is_unset(*m)) i.multiplier = *m;
  // TWS sends one text of ";"-separated sessions.
  std::string joined;
  size_t start = 0;
  const std::string& th = d.trading_hours;
  while (start <= th.size()) {
    size_t semi = th.find(';', start);
    std::string part =
        th.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!part.empty()) joined += (joined.empty() ? "" : "; ") + part;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (!joined.empty()) i.trading_hours = joined;
  return i;
}

}  // namespace quillon::ibkr
