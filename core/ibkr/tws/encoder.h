// Encoding of the requests this client sends, one function per request, shaped by
// the negotiated server version. A contract is written by one writer everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {

// The order fields this client sends; everything else keeps the API default.
struct OrderTicket {
  std::string action;  // "BUY" / "SELL"
  double total_quantity = 0;
  std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", "TRAIL", "TRAIL LIMIT"
  std::optional<double> limit_price;
  // The stop price of "STP" / "STP LMT"; the trailing amount of "TRAIL" / "TRAIL LIMIT".
  std::optional<double> aux_price;
  std::string tif;  // "DAY", "GTC", "IOC"
  std::string account;
  // One-cancels-all group and how its other orders react to a fill: 1 cancel them
  // (blocking), 2 reduce them (blocking), 3 reduce them without blocking.
  std::string oca_group;
  int32_t oca_type = 0;
  // A bracket's children name their entry; TWS holds an order sent with transmit off
  // until a later order of its group goes with transmit on.
  int32_t parent_id = 0;
  bool transmit = true;
  // Trailing stops: the distance as a percent (instead of aux_price), the first
  // trigger (absent: TWS takes it from the market) and a TRAIL LIMIT's limit offset.
  std::optional<double> trailing_percent;
  std::optional<double> trail_stop_price;
  std::optional<double> limit_price_offset;
  bool operator==(const OrderTicket&) const = default;
};

// A stock contract routed through SMART in USD.
Contract stock_contract(const std::string& symbol);

// The contract fields every contract-carrying request shares, in their wire order:
// contract id, symbol, security type, last trade date, strike, right, multiplier,
// exchange, primary exchange (left out where a request has none at this server
// version), currency, local symbol, trading class.
void write_contract(FieldWriter& w, const Contract& c, bool with_primary_exchange = true);

FieldWriter encode_start_api(int server_version, int32_t client_id);
FieldWriter encode_req_managed_accounts();
FieldWriter encode_req_current_time();
FieldWriter encode_req_positions();
FieldWriter encode_cancel_positions();
FieldWriter encode_req_all_open_orders();
FieldWriter encode_req_account_summary(int32_t request_id, const std::string& group,
                                       const std::string& tags);
FieldWriter encode_cancel_account_summary(int32_t request_id);
FieldWriter encode_req_contract_details(int server_version, int32_t request_id, const Contract& c);
FieldWriter encode_req_matching_symbols(int32_t request_id, const std::string& pattern);
FieldWriter encode_req_pnl(int32_t request_id, const std::string& account,
                           const std::string& model_code);
FieldWriter encode_cancel_pnl(int32_t request_id);
// A streaming (not snapshot) market-data line of the default ticks.
FieldWriter encode_req_mkt_data(int server_version, int32_t request_id, const Contract& c);
FieldWriter encode_cancel_mkt_data(int32_t request_id);
// 1 live, 3 delayed (live where the account is entitled to it).
FieldWriter encode_req_market_data_type(int32_t type);
// A market-depth book of `rows` levels a side, SMART-aggregated with the venue of
// each row where the server can.
FieldWriter encode_req_mkt_depth(int server_version, int32_t request_id, const Contract& c,
                                 int rows);
FieldWriter encode_cancel_mkt_depth(int server_version, int32_t request_id);
// Every trade print ("AllLast") from now on.
FieldWriter encode_req_tick_by_tick(int server_version, int32_t request_id, const Contract& c);
FieldWriter encode_cancel_tick_by_tick(int32_t request_id);
// The executions of `account` since `since` ("yyyymmdd-hh:mm:ss"; empty: today's).
FieldWriter encode_req_executions(int32_t request_id, const std::string& account,
                                  const std::string& since);
// Today's orders that are no longer working; with `api_only` only those placed
// through the API.
FieldWriter encode_req_completed_orders(bool api_only);
FieldWriter encode_place_order(int server_version, int32_t order_id, const Contract& c,
                               const OrderTicket& o);
FieldWriter encode_cancel_order(int server_version, int32_t order_id);

}  // namespace quillon::ibkr::tws
