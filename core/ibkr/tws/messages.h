// The messages TWS sends that this client understands, as plain records, and
// Message, the variant the decoder turns one frame into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon::ibkr::tws {

struct Contract {
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  std::string description;  // symbol search only
};

struct OpenOrder {
  int32_t order_id = 0;
  Contract contract;
  std::string action;
  std::optional<double> total_quantity;
  std::string order_type;
  std::optional<double> limit_price;  // absent when TWS marks it unset
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  int32_t client_id = 0;
  std::string oca_group;
  int32_t oca_type = 0;
  int32_t parent_id = 0;
  // A trailing stop's current trigger and its distance as a percent (absent when unset).
  std::optional<double> trail_stop_price;
  std::optional<double> trailing_percent;
  std::string status;   // the order state's status
  int64_t perm_id = 0;  // TWS's own id of the order, the same for every client
};

struct OrderStatus {
  int32_t order_id = 0;
  std::string status;
  std::optional<double> filled;
  std::optional<double> remaining;
  double avg_fill_price = 0;
  int32_t client_id = 0;
  int64_t perm_id = 0;
};

// An order of the day that is no longer working (filled, cancelled or refused), as
// the completed-orders answer describes it. TWS names it by its permanent id only.
struct CompletedOrder {
  Contract contract;
  std::string action;
  std::optional<double> total_quantity;
  std::string order_type;
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  int64_t perm_id = 0;
  std::optional<double> trail_stop_price;  // a trailing stop's last trigger
  std::string status;                      // the order state's status ("Filled", "Cancelled", ...)
  std::optional<double> filled_quantity;
  std::string completed_time;
  std::string completed_status;  // TWS's words for the outcome, e.g. a refusal's reason
};
struct CompletedOrdersEnd {};

// An ERR_MSG: an error or an informational notice (id -1 when tied to nothing).
struct Notice {
  int32_t id = -1;
  int32_t code = 0;
  std::string message;
  // Codes TWS uses for information and warnings rather than failures.
  bool is_warning() const;
  // Whether this error, sent for an order id, means TWS refused the order. Codes
  // not listed as refusals only inform: the order's state comes from its statuses.
  bool rejects_order() const;
  // Whether this answers a cancellation (confirmed, or refused: not found, already
  // done) and says nothing about the order's own state.
  bool answers_cancel() const;
  // Whether, for an order already working, this refuses the change sent for it and
  // leaves the order working as it was.
  bool refuses_modification() const;
  std::string text() const;  // "TWS error {code}: {message}"
};

// One fill. request_id is -1 for fills TWS pushes as they happen.
struct ExecutionReport {
  int32_t order_id = 0;
  int32_t request_id = -1;
  Contract contract;
  std::string exec_id;
  std::string time;  // "yyyymmdd hh:mm:ss" with an optional time zone
  std::string account;
  std::string exchange;
  std::string side;  // "BOT" / "SLD"
  double shares = 0;
  double price = 0;
  int64_t perm_id = 0;
  int32_t client_id = 0;
  std::optional<double> cum_qty;
  std::optional<double> avg_price;
};
struct ExecutionDataEnd {
  int32_t request_id = 0;
};
struct CommissionReport {};

struct PositionItem {
  std::string account;
  Contract contract;
  double position = 0;
  double avg_cost = 0;
};

struct SummaryItem {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  int32_t request_id = 0;
};

// Values as sent (TWS's "no value" marker included); a field is absent only when
// the server version does not carry it.
struct PnlUpdate {
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  int32_t request_id = 0;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string long_name;
  std::string time_zone_id;
  std::string trading_hours;
  std::string liquid_hours;
  std::string stock_type;
  int32_t request_id = -1;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
};

struct NextValidId {
  int32_t order_id = 0;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;  // in TWS's order, blanks trimmed
};
struct OpenOrderEnd {};
struct PositionEnd {};
struct SummaryEnd {
  int32_t request_id = 0;
};
struct ContractDetailsEnd {
  int32_t request_id = 0;
};
struct SymbolSamples {
  int32_t request_id = 0;
  std::vector<ContractDescription> descriptions;
};
struct CurrentTime {
  int64_t epoch_seconds = 0;
};
// One price of a market-data line (bid, ask, last, their delayed kinds, ...),
// with the size TWS sends along with it.
struct TickPrice {
  int32_t request_id = 0;
  int32_t tick_type = 0;
  double price = 0;
  std::optional<double> size;
};
// One size of a market-data line.
struct TickSize {
  int32_t request_id = 0;
  int32_t tick_type = 0;
  std::optional<double> size;
};
// The kind of data a market-data line now carries: 1 live, 2 frozen, 3 delayed,
// 4 delayed frozen.
struct MarketDataType {
  int32_t request_id = 0;
  int32_t type = 0;
};
// One change to a market-depth book: insert (0), update (1) or delete (2) of the
// row at `position` on the ask (0) or bid (1) side; market_maker is the venue
// where TWS names one.
struct DepthRow {
  int32_t request_id = 0;
  int32_t position = 0;
  std::string market_maker;
  int32_t operation = 0;
  int32_t side = 0;
  double price = 0;
  std::optional<double> size;
};
// One print of a tick-by-tick "Last"/"AllLast" stream.
struct TradePrint {
  int32_t request_id = 0;
  int64_t time = 0;  // epoch seconds
  double price = 0;
  std::optional<double> size;
  std::string exchange;
};
// A message of the protocol this client has no use for.
struct Ignored {
  int64_t id = 0;
};
// A message id this client does not know.
struct Unknown {
  int64_t id = 0;
};

// One decoded frame.
using Message =
    std::variant<NextValidId, ManagedAccounts, Notice, OpenOrder, OpenOrderEnd, OrderStatus,
                 ExecutionReport, CommissionReport, PositionItem, PositionEnd, SummaryItem,
                 SummaryEnd, PnlUpdate, ContractDetails, ContractDetailsEnd, SymbolSamples,
                 CurrentTime, TickPrice, TickSize, ExecutionDataEnd, MarketDataType, DepthRow,
                 TradePrint, CompletedOrder, CompletedOrdersEnd, Ignored, Unknown>;

}  // namespace quillon::ibkr::tws
