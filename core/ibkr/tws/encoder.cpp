/*
 * Turns each outgoing request into a FieldWriter holding its fields in wire order: the outgoing
 * message id, for most requests a fixed message version, then the request's own fields. Each
 * encoder depends only on its arguments and the negotiated server version sv, which decides
 * whether fields added at later server versions are written. write_contract supplies the contract
 * block that contract-details, market-data, depth, tick-by-tick and order requests share. Fields
 * are positional, so adding, dropping or reordering one field shifts every field after it.
 */
#include "core/ibkr/tws/encoder.h"

#include <cmath>

namespace quillon::ibkr::tws {

// Fills symbol, type, exchange and currency only; every other field keeps its Contract default and
// is written as such by write_contract.
Contract stock_contract(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Primary exchange goes between exchange and currency only when the flag is set; market depth sets
// it from MKT_DEPTH_PRIM_EXCHANGE, and the other callers pass no flag.
void write_contract(FieldWriter& w, const Contract& c, bool with_primary_exchange) {
  w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).number(c.strike);
  w.str(c.right).str(c.multiplier).str(c.exchange);
  if (with_primary_exchange) w.str(c.primary_exchange);
  w.str(c.currency).str(c.local_symbol).str(c.trading_class);
}

// Message version 2, then the client id; the extra empty field is written only from
// START_API_CAPABILITIES, so older servers never receive it.
FieldWriter encode_start_api(int sv, int32_t client_id) {
  FieldWriter w;
  w.integer(out::START_API).integer(2).integer(client_id);
  if (sv >= version::START_API_CAPABILITIES) w.empty();  // optional capabilities
  return w;
}

FieldWriter encode_req_managed_accounts() {
  FieldWriter w;
  w.integer(out::REQ_MANAGED_ACCTS).integer(1);
  return w;
}

FieldWriter encode_req_current_time() {
  FieldWriter w;
  w.integer(out::REQ_CURRENT_TIME).integer(1);
  return w;
}

FieldWriter encode_req_positions() {
  FieldWriter w;
  w.integer(out::REQ_POSITIONS).integer(1);
  return w;
}

FieldWriter encode_cancel_positions() {
  FieldWriter w;
  w.integer(out::CANCEL_POSITIONS).integer(1);
  return w;
}

FieldWriter encode_req_all_open_orders() {
  FieldWriter w;
  w.integer(out::REQ_ALL_OPEN_ORDERS).integer(1);
  return w;
}

FieldWriter encode_req_account_summary(int32_t req, const std::string& group,
                                       const std::string& tags) {
  FieldWriter w;
  w.integer(out::REQ_ACCOUNT_SUMMARY).integer(1).integer(req).str(group).str(tags);
  return w;
}

FieldWriter encode_cancel_account_summary(int32_t req) {
  FieldWriter w;
  w.integer(out::CANCEL_ACCOUNT_SUMMARY).integer(1).integer(req);
  return w;
}

// Message version 8 and the contract block, then three fixed fields; the issuer id field is
// appended only for servers at BOND_ISSUERID or later.
FieldWriter encode_req_contract_details(int sv, int32_t req, const Contract& c) {
  FieldWriter w;
  w.integer(out::REQ_CONTRACT_DATA).integer(8).integer(req);
  write_contract(w, c);
  w.boolean(false).empty().empty();             // include expired, sec id type, sec id
  if (sv >= version::BOND_ISSUERID) w.empty();  // issuer id
  return w;
}

// Unlike most requests, no message version follows the id here or in the PnL requests: the request
// id is the second field.
FieldWriter encode_req_matching_symbols(int32_t req, const std::string& pattern) {
  FieldWriter w;
  w.integer(out::REQ_MATCHING_SYMBOLS).integer(req).str(pattern);
  return w;
}

FieldWriter encode_req_pnl(int32_t req, const std::string& account, const std::string& model_code) {
  FieldWriter w;
  w.integer(out::REQ_PNL).integer(req).str(account).str(model_code);
  return w;
}

FieldWriter encode_cancel_pnl(int32_t req) {
  FieldWriter w;
  w.integer(out::CANCEL_PNL).integer(req);
  return w;
}

// Message version 11; the regulatory snapshot flag is written only from REQ_SMART_COMPONENTS,
// which keeps the options field in the position older servers expect.
FieldWriter encode_req_mkt_data(int sv, int32_t req, const Contract& c) {
  FieldWriter w;
  w.integer(out::REQ_MKT_DATA).integer(11).integer(req);
  write_contract(w, c);
  w.boolean(false);                                           // no delta-neutral contract
  w.empty();                                                  // generic ticks: the default set
  w.boolean(false);                                           // streaming, not a snapshot
  if (sv >= version::REQ_SMART_COMPONENTS) w.boolean(false);  // regulatory snapshot
  w.empty();                                                  // options
  return w;
}

FieldWriter encode_cancel_mkt_data(int32_t req) {
  FieldWriter w;
  w.integer(out::CANCEL_MKT_DATA).integer(2).integer(req);
  return w;
}

FieldWriter encode_req_market_data_type(int32_t type) {
  FieldWriter w;
  w.integer(out::REQ_MARKET_DATA_TYPE).integer(1).integer(type);
  return w;
}

// From SMART_DEPTH the smart-depth flag is sent as true, and the cancel below sends the same flag
// for the same server version.
FieldWriter encode_req_mkt_depth(int sv, int32_t req, const Contract& c, int rows) {
  FieldWriter w;
  w.integer(out::REQ_MKT_DEPTH).integer(5).integer(req);
  write_contract(w, c, sv >= version::MKT_DEPTH_PRIM_EXCHANGE);
  w.integer(rows);
  if (sv >= version::SMART_DEPTH) w.boolean(true);
  w.empty();  // options
  return w;
}

FieldWriter encode_cancel_mkt_depth(int sv, int32_t req) {
  FieldWriter w;
  w.integer(out::CANCEL_MKT_DEPTH).integer(1).integer(req);
  if (sv >= version::SMART_DEPTH) w.boolean(true);
  return w;
}

// No message version: request id, contract and the AllLast tick type; from
// TICK_BY_TICK_IGNORE_SIZE two more fields follow, 0 and false.
FieldWriter encode_req_tick_by_tick(int sv, int32_t req, const Contract& c) {
  FieldWriter w;
  w.integer(out::REQ_TICK_BY_TICK_DATA).integer(req);
  write_contract(w, c);
  w.str("AllLast");
  if (sv >= version::TICK_BY_TICK_IGNORE_SIZE) w.integer(0).boolean(false);
  return w;
}

FieldWriter encode_cancel_tick_by_tick(int32_t req) {
  FieldWriter w;
  w.integer(out::CANCEL_TICK_BY_TICK_DATA).integer(req);
  return w;
}

FieldWriter encode_req_executions(int32_t req, const std::string& account,
                                  const std::string& since) {
  FieldWriter w;
  // Message version 3; the filter narrows fills only by account and start time.
  w.integer(out::REQ_EXECUTIONS).integer(3).integer(req);
  w.integer(0).str(account).str(since);  // every client's fills of the account
  w.empty().empty().empty().empty();     // symbol, security type, exchange, side
  return w;
}

// Writes only the id and the api_only flag, with no message version.
FieldWriter encode_req_completed_orders(bool api_only) {
  FieldWriter w;
  w.integer(out::REQ_COMPLETED_ORDERS).boolean(api_only);
  return w;
}

// Most order fields are written as fixed values; only action, quantity, type, prices, tif, OCA
// group and type, account, transmit, parent id, trailing terms and limit price offset come from
// the ticket. A message version of 45 follows the id only before ORDER_CONTAINER.
FieldWriter encode_place_order(int sv, int32_t id, const Contract& c, const OrderTicket& o) {
  FieldWriter w;
  w.integer(out::PLACE_ORDER);
  if (sv < version::ORDER_CONTAINER) w.integer(45);
  w.integer(id);
  write_contract(w, c);
  w.empty().empty();  // sec id type, sec id
  w.str(o.action);
  // Servers from FRACTIONAL_POSITIONS take a decimal quantity; older ones get it rounded half away
  // from zero by llround, so 2.5 is sent as 3 and 2.4 as 2.
  if (sv >= version::FRACTIONAL_POSITIONS)
    w.number(o.total_quantity);
  else
    w.integer(static_cast<int64_t>(std::llround(o.total_quantity)));
  w.str(o.order_type).number_or_empty(o.limit_price).number_or_empty(o.aux_price);
  w.str(o.tif).str(o.oca_group).str(o.account).empty().integer(0).empty();  // open/close, origin,
                                                                            // ref
  w.boolean(o.transmit).integer(o.parent_id);
  w.boolean(false).boolean(false).integer(0).integer(0).boolean(false).boolean(false);
  w.empty().number(0).empty().empty();  // shares allocation, discretionary, GAT, GTD
  w.empty().empty().empty();            // FA group, method, percentage
  if (sv < version::FA_PROFILE_DESUPPORT) w.empty();
  if (sv >= version::MODELS_SUPPORT) w.empty();
  w.integer(0).empty().integer(-1);                      // short sale slot, location, exempt code
  w.integer(o.oca_type).empty().empty().boolean(false);  // oca type, rule 80A, firm, all or none
  w.empty().empty().boolean(false).boolean(false).empty().integer(0);  // min qty .. auction
  w.empty().empty().empty().empty().empty();  // starting price, ref price, delta, range
  w.boolean(false);                           // override percentage constraints
  w.empty().empty().empty().empty();          // volatility, type, delta-neutral type, aux price
  w.boolean(false).empty();                   // continuous update, reference price type
  w.number_or_empty(o.trail_stop_price).number_or_empty(o.trailing_percent);
  w.empty().empty().empty();                        // scale sizes and increment
  w.empty().empty().empty();                        // scale table, active start, stop
  w.empty();                                        // hedge type
  w.boolean(false).empty().empty().boolean(false);  // opt out SMART, clearing, not held
  w.boolean(false).empty().empty();                 // delta-neutral contract, algo
  w.boolean(false).empty().boolean(false).boolean(false).boolean(false);  // what-if .. randomize
  // From PEGGED_TO_BENCHMARK: a condition count of 0, so no condition entries follow, then the
  // adjusted-order fields around the ticket's limit price offset.
  if (sv >= version::PEGGED_TO_BENCHMARK) {
    w.integer(0);       // conditions
    w.empty().empty();  // adjusted order type, trigger price
    w.number_or_empty(o.limit_price_offset);
    w.empty().empty().empty().integer(0);  // adjusted stop, stop limit, trailing amount, unit
  }
  // Each field below is written only from the server version that added it, and the order of these
  // checks is the order on the wire.
  if (sv >= version::EXT_OPERATOR) w.empty();
  if (sv >= version::SOFT_DOLLAR_TIER) w.empty().empty();
  if (sv >= version::CASH_QTY) w.empty();
  if (sv >= version::DECISION_MAKER) w.empty().empty();
  if (sv >= version::MIFID_EXECUTION) w.empty().empty();
  if (sv >= version::AUTO_PRICE_FOR_HEDGE) w.boolean(false);
  if (sv >= version::ORDER_CONTAINER) w.boolean(false);
  if (sv >= version::D_PEG_ORDERS) w.boolean(false);
  if (sv >= version::PRICE_MGMT_ALGO) w.empty();
  if (sv >= version::DURATION) w.empty();
  if (sv >= version::POST_TO_ATS) w.empty();
  if (sv >= version::AUTO_CANCEL_PARENT) w.boolean(false);
  if (sv >= version::ADVANCED_ORDER_REJECT) w.empty();
  if (sv >= version::MANUAL_ORDER_TIME) w.empty();
  return w;
}

// Message version 1 and the order id; the manual cancel time is sent empty from MANUAL_ORDER_TIME.
FieldWriter encode_cancel_order(int sv, int32_t id) {
  FieldWriter w;
  w.integer(out::CANCEL_ORDER).integer(1).integer(id);
  if (sv >= version::MANUAL_ORDER_TIME) w.empty();  // manual cancel time
  return w;
}

}  // namespace quillon::ibkr::tws
