#include "core/ibkr/tws/decoder.h"

#include <algorithm>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {

namespace {

std::optional<double> read_decimal(FieldReader& r) {
  std::string_view s = r.str();
  if (s.empty()) return std::nullopt;
  auto v = parse_double(s);
  if (!v)
    throw DecodeError(
        fmt::format("field {}: expected a quantity, got \"{}\"", r.position() - 1, shown_field(s)));
  if (is_unset(*v)) return std::nullopt;
  return v;
}

std::optional<double> unset_as_absent(double v) {
  if (is_unset(v)) return std::nullopt;
  return v;
}

int32_t read_i32(FieldReader& r) {
  int64_t v = r.integer();
  if (v < INT32_MIN || v > INT32_MAX)
    throw DecodeError(fmt::format("field {}: id {} out of range", r.position() - 1, v));
  return static_cast<int32_t>(v);
}

// A count of items that each take at least `fields_per_item` fields: checked
// against the fields left before anything loops or allocates on it.
int64_t read_count(FieldReader& r, size_t fields_per_item = 1) {
  int64_t n = r.integer();
  if (n < 0 || static_cast<uint64_t>(n) > r.remaining() / fields_per_item)
    throw DecodeError(fmt::format("field {}: implausible count {}", r.position() - 1, n));
  return n;
}

// "None" and "" both mean "not set" for the order's optional strategy texts.
bool is_set(std::string_view s) {
  return !s.empty() && s != "None";
}

// Which of the contract's optional fields a message carries: each message gained
// them at a version of its own.
struct ContractFields {
  bool con_id = true;
  bool multiplier = true;
  bool local_symbol = true;
  bool trading_class = true;
};

// The contract's fields as open orders, completed orders, positions and executions
// lead with them: id, symbol, type, expiry, strike, right, multiplier, exchange,
// currency, local symbol, trading class.
void read_contract(FieldReader& r, Contract& c, ContractFields has = {}) {
  if (has.con_id) c.con_id = r.integer();
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date = r.text();
  c.strike = r.number();
  c.right = r.text();
  if (has.multiplier) c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  if (has.local_symbol) c.local_symbol = r.text();
  if (has.trading_class) c.trading_class = r.text();
}

// The open order's terms after its contract, as far as the permanent id. `v` is the
// message's version (the server version for servers that stopped sending one).
void read_open_order_terms(FieldReader& r, OpenOrder& o, int v) {
  o.action = r.text();
  o.total_quantity = read_decimal(r);
  o.order_type = r.text();
  o.limit_price = v < 29 ? unset_as_absent(r.number()) : r.number_max();
  o.aux_price = v < 30 ? unset_as_absent(r.number()) : r.number_max();
  o.tif = r.text();
  o.oca_group = r.text();
  o.account = r.text();
  r.str();      // open/close
  r.integer();  // origin
  r.str();      // order ref
  if (v >= 3) o.client_id = read_i32(r);
  if (v >= 4) {
    o.perm_id = r.integer();
    r.boolean();  // outside RTH
    r.integer();  // hidden
    r.number();   // discretionary amount
  }
}

void skip_open_order_allocation(FieldReader& r, int v) {
  if (v >= 5) r.str();  // good after time
  if (v >= 6) r.str();  // shares allocation
  if (v >= 7) {
    r.skip(3);  // FA group, method, percentage
    if (v < version::FA_PROFILE_DESUPPORT) r.skip(1);
  }
  if (v >= version::MODELS_SUPPORT) r.str();  // model code
  if (v >= 8) r.str();                        // good till date
}

void read_open_order_routing(FieldReader& r, OpenOrder& o, int v) {
  if (v < 9) return;
  r.str();         // rule 80A
  r.number_max();  // percent offset
  r.str();         // settling firm
  r.integer();     // short sale slot
  r.str();         // designated location
  if (v == 51)
    r.integer();
  else if (v >= 23)
    r.integer();    // exempt code
  r.integer();      // auction strategy
  r.number_max();   // starting price
  r.number_max();   // stock ref price
  r.number_max();   // delta
  r.number_max();   // stock range lower
  r.number_max();   // stock range upper
  r.integer_max();  // display size
  if (v < 18) r.boolean();
  r.boolean();      // block order
  r.boolean();      // sweep to fill
  r.boolean();      // all or none
  r.integer_max();  // min qty
  o.oca_type = read_i32(r);
  r.boolean();     // e-trade only
  r.boolean();     // firm quote only
  r.number_max();  // NBBO price cap
}

void read_open_order_volatility(FieldReader& r, OpenOrder& o, int v) {
  if (v >= 10) {
    o.parent_id = read_i32(r);
    r.integer();  // trigger method
  }
  if (v < 11) return;
  r.number_max();  // volatility
  r.integer();     // volatility type
  if (v == 11) {
    r.integer();
  } else {
    std::string_view dn_type = r.str();
    r.number_max();  // delta-neutral aux price
    if (v >= 27 && is_set(dn_type)) r.skip(4);
    if (v >= 31 && is_set(dn_type)) r.skip(4);
  }
  r.integer();  // continuous update
  if (v == 26) r.skip(2);
  r.integer();  // reference price type
}

// The trailing stop's fields, then the combo's (passed over).
void read_open_order_trail_and_combo(FieldReader& r, OpenOrder& o, int v) {
  if (v >= 13) o.trail_stop_price = r.number_max();
  if (v >= 30) o.trailing_percent = r.number_max();
  if (v >= 14) {
    r.number_max();   // basis points
    r.integer_max();  // basis points type
    r.str();          // combo legs description
  }
  if (v >= 29) {
    int64_t legs = read_count(r, 8);
    r.skip(static_cast<size_t>(legs) * 8);
    int64_t order_legs = read_count(r);
    for (int64_t i = 0; i < order_legs; ++i) r.number_max();
  }
  if (v >= 26) {
    int64_t params = read_count(r, 2);
    r.skip(static_cast<size_t>(params) * 2);
  }
}

void skip_open_order_scale(FieldReader& r, int v) {
  std::optional<double> scale_increment;
  if (v >= 15) {
    r.integer_max();
    r.integer_max();
    scale_increment = r.number_max();
  }
  if (v >= 28 && scale_increment && *scale_increment > 0) {
    r.number_max();
    r.integer_max();
    r.number_max();
    r.boolean();
    r.integer_max();
    r.integer_max();
    r.boolean();
  }
}

void skip_open_order_hedge_and_algo(FieldReader& r, int v) {
  if (v >= 24) {
    std::string_view hedge = r.str();
    if (is_set(hedge)) r.str();
  }
  if (v >= 25) r.boolean();  // opt out of SMART routing
  if (v >= 19) r.skip(2);    // clearing account, intent
  if (v >= 22) r.boolean();  // not held
  if (v >= 20) {
    if (r.boolean()) r.skip(3);  // delta-neutral contract
  }
  if (v >= 21) {
    std::string_view algo = r.str();
    if (is_set(algo)) {
      int64_t params = read_count(r, 2);
      r.skip(static_cast<size_t>(params) * 2);
    }
  }
  if (v >= 33) r.boolean();  // solicited
}

// An open order: the fields we show, read in the order TWS writes them, with every
// field in between passed over by the step that names its group.
OpenOrder decode_open_order(FieldReader& r, int sv) {
  const int v = sv < version::ORDER_CONTAINER ? static_cast<int>(r.integer()) : sv;
  OpenOrder o;
  o.order_id = read_i32(r);
  read_contract(
      r, o.contract,
      {.con_id = v >= 17, .multiplier = v >= 32, .local_symbol = v >= 2, .trading_class = v >= 32});
  read_open_order_terms(r, o, v);
  skip_open_order_allocation(r, v);
  read_open_order_routing(r, o, v);
  read_open_order_volatility(r, o, v);
  read_open_order_trail_and_combo(r, o, v);
  skip_open_order_scale(r, v);
  skip_open_order_hedge_and_algo(r, v);
  if (v >= 16) {
    r.boolean();  // what-if
    o.status = r.text();
  }
  // The remaining fields (margins, conditions, newer attributes) are not needed.
  return o;
}

// The fields of one order condition after its type and conjunction.
size_t condition_fields(int64_t type, size_t position) {
  switch (type) {
    case 1:  // price: is-more, value, contract id, exchange, trigger method
      return 5;
    case 3:  // time: is-more, value
    case 4:  // margin: is-more, value
      return 2;
    case 5:  // execution: security type, exchange, symbol
      return 3;
    case 6:  // volume: is-more, value, contract id, exchange
    case 7:  // percent change: is-more, value, contract id, exchange
      return 4;
    default:
      throw DecodeError(fmt::format("field {}: unknown order condition type {}", position, type));
  }
}

// The completed order's terms after its contract, as far as the permanent id and the
// order's display attributes.
void read_completed_order_terms(FieldReader& r, CompletedOrder& o) {
  o.action = r.text();
  o.total_quantity = read_decimal(r);
  o.order_type = r.text();
  o.limit_price = r.number_max();
  o.aux_price = r.number_max();
  o.tif = r.text();
  r.str();  // oca group
  o.account = r.text();
  r.str();      // open/close
  r.integer();  // origin
  r.str();      // order ref
  o.perm_id = r.integer();
  r.boolean();  // outside RTH
  r.integer();  // hidden
  r.number();   // discretionary amount
}

void skip_completed_order_allocation_and_routing(FieldReader& r, int sv) {
  r.str();    // good after time
  r.skip(3);  // FA group, method, percentage
  if (sv < version::FA_PROFILE_DESUPPORT) r.skip(1);
  if (sv >= version::MODELS_SUPPORT) r.str();  // model code
  r.str();                                     // good till date
  r.str();                                     // rule 80A
  r.number_max();                              // percent offset
  r.str();                                     // settling firm
  r.integer();                                 // short sale slot
  r.str();                                     // designated location
  r.integer();                                 // exempt code
  r.skip(5);        // starting price, stock ref price, delta, stock range lower, upper
  r.integer_max();  // display size
  r.boolean();      // sweep to fill
  r.boolean();      // all or none
  r.integer_max();  // min qty
  r.integer();      // oca type
  r.integer();      // trigger method
}

void read_completed_order_volatility_and_combo(FieldReader& r, CompletedOrder& o) {
  r.number_max();  // volatility
  r.integer();     // volatility type
  std::string_view dn_type = r.str();
  r.number_max();                  // delta-neutral aux price
  if (is_set(dn_type)) r.skip(4);  // contract id, short sale, its slot, location
  r.integer();                     // continuous update
  r.integer();                     // reference price type
  o.trail_stop_price = r.number_max();
  r.number_max();  // trailing percent
  r.str();         // combo legs description
  int64_t legs = read_count(r, 8);
  r.skip(static_cast<size_t>(legs) * 8);
  int64_t order_legs = read_count(r);
  r.skip(static_cast<size_t>(order_legs));
  int64_t params = read_count(r, 2);
  r.skip(static_cast<size_t>(params) * 2);
}

void skip_completed_order_scale_hedge_and_algo(FieldReader& r) {
  r.integer_max();  // scale initial level size
  r.integer_max();  // scale subsequent level size
  std::optional<double> scale_increment = r.number_max();
  if (scale_increment && *scale_increment > 0) r.skip(7);
  std::string_view hedge = r.str();
  if (is_set(hedge)) r.str();
  r.skip(2);                   // clearing account, intent
  r.boolean();                 // not held
  if (r.boolean()) r.skip(3);  // delta-neutral contract
  std::string_view algo = r.str();
  if (is_set(algo)) {
    int64_t n = read_count(r, 2);
    r.skip(static_cast<size_t>(n) * 2);
  }
  r.boolean();  // solicited
}

// Pegged-to-benchmark terms and order conditions, from the server version that added them.
void skip_completed_order_conditions(FieldReader& r, const CompletedOrder& o, int sv) {
  if (sv < version::PEGGED_TO_BENCHMARK) return;
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") r.skip(5);
  // Each condition takes its type, conjunction and at least two fields.
  int64_t conditions = read_count(r, 4);
  for (int64_t i = 0; i < conditions; ++i) {
    int64_t type = r.integer();
    r.str();  // conjunction
    r.skip(condition_fields(type, r.position() - 2));
  }
  if (conditions > 0) r.skip(2);  // ignore RTH, cancel order
}

// The filled quantity and the outcome, after the last order attributes.
void read_completed_order_outcome(FieldReader& r, CompletedOrder& o, int sv) {
  r.number_max();                                        // trail stop price
  r.number_max();                                        // limit price offset
  if (sv >= version::CASH_QTY) r.number_max();           // cash quantity
  if (sv >= version::AUTO_PRICE_FOR_HEDGE) r.boolean();  // no auto price for hedge
  if (sv >= version::ORDER_CONTAINER) r.boolean();       // OMS container
  r.str();                                               // auto cancel date
  o.filled_quantity = read_decimal(r);
  r.integer();  // reference futures contract id
  r.boolean();  // auto cancel parent
  r.str();      // shareholder
  r.boolean();  // imbalance only
  r.boolean();  // route marketable to BBO
  r.integer();  // parent permanent id
  o.completed_time = r.text();
  o.completed_status = r.text();
  if (sv >= version::ENCODE_MSG_ASCII7) o.completed_status = unescape_unicode(o.completed_status);
  if (sv >= version::PEGBEST_PEGMID_OFFSETS) r.skip(5);
}

// A completed order: the open order's fields without the order and client ids,
// in the order TWS writes them for this message (every field the message ever
// gained is present; server-version conditions only), then the outcome.
CompletedOrder decode_completed_order(FieldReader& r, int sv) {
  CompletedOrder o;
  read_contract(r, o.contract);
  read_completed_order_terms(r, o);
  skip_completed_order_allocation_and_routing(r, sv);
  read_completed_order_volatility_and_combo(r, o);
  skip_completed_order_scale_hedge_and_algo(r);
  o.status = r.text();
  r.skip(2);  // randomize size, price
  skip_completed_order_conditions(r, o, sv);
  read_completed_order_outcome(r, o, sv);
  return o;
}

OrderStatus decode_order_status(FieldReader& r, int sv) {
  const int v = sv >= version::MARKET_CAP_PRICE ? INT_MAX : static_cast<int>(r.integer());
  OrderStatus s;
  s.order_id = read_i32(r);
  s.status = r.text();
  s.filled = read_decimal(r);
  s.remaining = read_decimal(r);
  s.avg_fill_price = r.number();
  if (v >= 2) s.perm_id = r.integer();
  if (v >= 3) r.integer();  // parent id
  if (v >= 4) r.number();   // last fill price
  if (v >= 5) s.client_id = read_i32(r);
  return s;
}

Notice decode_error(FieldReader& r, int sv) {
  Notice n;
  int64_t v = r.integer();
  if (v < 2) {
    n.message = r.text();
    return n;
  }
  n.id = read_i32(r);
  n.code = read_i32(r);
  n.message = r.text();
  if (sv >= version::ENCODE_MSG_ASCII7) n.message = unescape_unicode(n.message);
  return n;
}

PositionItem decode_position(FieldReader& r) {
  int64_t v = r.integer();
  PositionItem p;
  p.account = r.text();
  read_contract(r, p.contract, {.trading_class = v >= 2});
  p.position = read_decimal(r).value_or(0);
  if (v >= 3) p.avg_cost = r.number();
  return p;
}

ContractDetails decode_contract_data(FieldReader& r, int sv) {
  const int v = sv < version::SIZE_RULES ? static_cast<int>(r.integer()) : 8;
  ContractDetails d;
  d.request_id = v >= 3 ? read_i32(r) : -1;
  Contract& c = d.contract;
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  d.market_name = r.text();
  c.trading_class = r.text();
  c.con_id = r.integer();
  d.min_tick = r.number();
  if (sv >= version::MD_SIZE_MULTIPLIER && sv < version::SIZE_RULES) r.integer();
  c.multiplier = r.text();
  r.str();                  // order types
  r.str();                  // valid exchanges
  if (v >= 2) r.integer();  // price magnifier
  if (v >= 4) r.integer();  // underlying contract id
  if (v >= 5) {
    d.long_name = r.text();
    if (sv >= version::ENCODE_MSG_ASCII7) d.long_name = unescape_unicode(d.long_name);
    c.primary_exchange = r.text();
  }
  if (v >= 6) {
    r.skip(4);  // contract month, industry, category, subcategory
    d.time_zone_id = r.text();
    d.trading_hours = r.text();
    d.liquid_hours = r.text();
  }
  if (v >= 8) {
    r.str();     // EV rule
    r.number();  // EV multiplier
  }
  if (v >= 7) {
    int64_t n = read_count(r, 2);
    r.skip(static_cast<size_t>(n) * 2);
  }
  if (sv >= version::AGG_GROUP) r.integer();
  if (sv >= version::UNDERLYING_INFO) r.skip(2);
  if (sv >= version::MARKET_RULES) r.str();
  if (sv >= version::REAL_EXPIRATION_DATE) r.str();
  if (sv >= version::STOCK_TYPE) d.stock_type = r.text();
  return d;
}

SymbolSamples decode_symbol_samples(FieldReader& r, int sv) {
  SymbolSamples out;
  out.request_id = read_i32(r);
  // Each description takes at least its contract id, symbol, type, exchange,
  // currency and derivative-type count.
  int64_t n = read_count(r, 6);
  out.descriptions.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer();
    d.contract.symbol = r.text();
    d.contract.sec_type = r.text();
    d.contract.primary_exchange = r.text();
    d.contract.currency = r.text();
    int64_t nd = read_count(r);
    d.derivative_sec_types.reserve(static_cast<size_t>(nd));
    for (int64_t j = 0; j < nd; ++j) d.derivative_sec_types.push_back(r.text());
    if (sv >= version::BOND_ISSUERID) {
      d.contract.description = r.text();
      r.str();  // issuer id
    }
    out.descriptions.push_back(std::move(d));
  }
  return out;
}

ManagedAccounts decode_managed_accounts(FieldReader& r) {
  r.integer();  // version
  std::string_view list = r.str();
  size_t commas = static_cast<size_t>(std::count(list.begin(), list.end(), ','));
  if (commas >= kMaxManagedAccounts)
    throw DecodeError(
        fmt::format("field {}: more than {} accounts", r.position() - 1, kMaxManagedAccounts));
  ManagedAccounts out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    if (b != std::string_view::npos) out.accounts.emplace_back(part.substr(b, e - b + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

PnlUpdate decode_pnl(FieldReader& r, int sv) {
  PnlUpdate p;
  p.request_id = read_i32(r);
  // Raw values: absent only when this server version does not send the field.
  p.daily_pnl = r.number();
  if (sv >= version::UNREALIZED_PNL) p.unrealized_pnl = r.number();
  if (sv >= version::REALIZED_PNL) p.realized_pnl = r.number();
  return p;
}

ExecutionReport decode_execution(FieldReader& r, int sv) {
  const int64_t v = sv >= version::LAST_LIQUIDITY ? INT_MAX : r.integer();
  ExecutionReport e;
  if (v >= 7) e.request_id = read_i32(r);
  e.order_id = read_i32(r);
  read_contract(r, e.contract, {.con_id = v >= 5, .multiplier = v >= 9, .trading_class = v >= 10});
  e.exec_id = r.text();
  e.time = r.text();
  e.account = r.text();
  e.exchange = r.text();
  e.side = r.text();
  e.shares = read_decimal(r).value_or(0);
  e.price = r.number();
  if (v >= 2) e.perm_id = r.integer();
  if (v >= 3) e.client_id = read_i32(r);
  if (v >= 4) r.integer();  // liquidation
  if (v >= 6) {
    e.cum_qty = read_decimal(r);
    e.avg_price = r.number_max();
  }
  // The rest (order ref, economic value rule, model code, liquidity) is not needed.
  return e;
}

SummaryItem decode_summary(FieldReader& r) {
  r.integer();  // version
  SummaryItem s;
  s.request_id = read_i32(r);
  s.account = r.text();
  s.tag = r.text();
  s.value = r.text();
  s.currency = r.text();
  return s;
}

TickPrice decode_tick_price(FieldReader& r) {
  const int64_t v = r.integer();
  TickPrice t;
  t.request_id = read_i32(r);
  t.tick_type = read_i32(r);
  t.price = r.number();
  if (v >= 2) t.size = read_decimal(r);
  if (v >= 3) r.integer();  // attributes
  return t;
}

TickSize decode_tick_size(FieldReader& r) {
  r.integer();  // version
  TickSize t;
  t.request_id = read_i32(r);
  t.tick_type = read_i32(r);
  t.size = read_decimal(r);
  return t;
}

DepthRow decode_depth(FieldReader& r, bool l2, int sv) {
  r.integer();  // version
  DepthRow d;
  d.request_id = read_i32(r);
  d.position = read_i32(r);
  if (l2) d.market_maker = r.text();
  d.operation = read_i32(r);
  d.side = read_i32(r);
  d.price = r.number();
  d.size = read_decimal(r);
  if (l2 && sv >= version::SMART_DEPTH) r.boolean();  // smart depth
  return d;
}

// Tick-by-tick messages of the other kinds (bid/ask, midpoint) give Ignored.
Message decode_tick_by_tick(FieldReader& r) {
  TradePrint t;
  t.request_id = read_i32(r);
  const int64_t type = r.integer();
  t.time = r.integer();
  if (type != 1 && type != 2) return Ignored{in::TICK_BY_TICK};
  t.price = r.number();
  t.size = read_decimal(r);
  r.integer();  // attributes
  t.exchange = r.text();
  r.str();  // special conditions
  return t;
}

// Messages of the protocol this client has no use for: skipped quietly.
bool is_known_unused(int64_t id) {
  static const std::set<int64_t> known = {in::ACCT_VALUE,
                                          in::PORTFOLIO_VALUE,
                                          in::ACCT_UPDATE_TIME,
                                          in::NEWS_BULLETINS,
                                          16,
                                          17,
                                          18,
                                          19,
                                          20,
                                          21,
                                          45,
                                          46,
                                          47,
                                          50,
                                          51,
                                          in::ACCT_DOWNLOAD_END,
                                          56,
                                          57,
                                          65,
                                          66,
                                          67,
                                          68,
                                          69,
                                          70,
                                          71,
                                          72,
                                          73,
                                          74,
                                          75,
                                          76,
                                          77,
                                          78,
                                          80,
                                          81,
                                          82,
                                          83,
                                          84,
                                          85,
                                          86,
                                          87,
                                          88,
                                          89,
                                          90,
                                          91,
                                          92,
                                          93,
                                          95,
                                          96,
                                          97,
                                          98,
                                          in::ORDER_BOUND,
                                          103,
                                          104,
                                          105,
                                          106,
                                          107};
  return known.count(id) > 0;
}

// One case per message id, each a line or a call: a flat dispatch table, longer than
// a step but read at a glance.
Message decode_body(int64_t id, FieldReader& r, int sv) {
  switch (id) {
    case in::NEXT_VALID_ID:
      r.integer();  // version
      return NextValidId{read_i32(r)};
    case in::MANAGED_ACCTS:
      return decode_managed_accounts(r);
    case in::ERR_MSG:
      return decode_error(r, sv);
    case in::OPEN_ORDER:
      return decode_open_order(r, sv);
    case in::OPEN_ORDER_END:
      return OpenOrderEnd{};
    case in::COMPLETED_ORDER:
      return decode_completed_order(r, sv);
    case in::COMPLETED_ORDERS_END:
      return CompletedOrdersEnd{};
    case in::ORDER_STATUS:
      return decode_order_status(r, sv);
    case in::EXECUTION_DATA:
      return decode_execution(r, sv);
    case in::EXECUTION_DATA_END:
      r.integer();  // version
      return ExecutionDataEnd{read_i32(r)};
    case in::COMMISSION_REPORT:
      return CommissionReport{};
    case in::POSITION:
      return decode_position(r);
    case in::POSITION_END:
      return PositionEnd{};
    case in::ACCOUNT_SUMMARY:
      return decode_summary(r);
    case in::ACCOUNT_SUMMARY_END:
      r.integer();  // version
      return SummaryEnd{read_i32(r)};
    case in::PNL:
      return decode_pnl(r, sv);
    case in::CONTRACT_DATA:
      return decode_contract_data(r, sv);
    case in::CONTRACT_DATA_END:
      r.integer();  // version
      return ContractDetailsEnd{read_i32(r)};
    case in::SYMBOL_SAMPLES:
      return decode_symbol_samples(r, sv);
    case in::MARKET_DEPTH:
      return decode_depth(r, false, sv);
    case in::MARKET_DEPTH_L2:
      return decode_depth(r, true, sv);
    case in::TICK_BY_TICK:
      return decode_tick_by_tick(r);
    case in::TICK_PRICE:
      return decode_tick_price(r);
    case in::TICK_SIZE:
      return decode_tick_size(r);
    case in::MARKET_DATA_TYPE: {
      r.integer();  // version
      MarketDataType t;
      t.request_id = read_i32(r);
      t.type = read_i32(r);
      return t;
    }
    case in::CURRENT_TIME:
      r.integer();  // version
      return CurrentTime{r.integer()};
    default:
      if (is_known_unused(id)) return Ignored{id};
      return Unknown{id};
  }
}

}  // namespace

Result<Message> decode(const std::vector<std::string_view>& fields, int server_version) {
  if (fields.empty()) return Error::io("empty TWS message");
  auto id = parse_int(fields.front());
  if (!id)
    return Error::io(
        fmt::format("message with a malformed id \"{}\"", shown_field(fields.front())));
  FieldReader r(fields);
  r.skip(1);
  try {
    return decode_body(*id, r, server_version);
  } catch (const DecodeError& e) {
    return Error::io(fmt::format("malformed TWS message {}: {}", *id, e.what()));
  }
}

}  // namespace quillon::ibkr::tws
