// Client: our own blocking TWS API socket client (handshake, one reader thread,
// answers routed into per-request queues, subscriptions for streams).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quillon::ibkr::tws {

// Every wait of the client is bounded by one of these.
struct ClientOptions {
  // TCP connect, version exchange and the first order id, together.
  std::chrono::milliseconds connect_timeout{10000};
  // The whole answer of one request (managed accounts, positions, open orders,
  // account summary, contract details, symbol search).
  std::chrono::milliseconds request_timeout{20000};
};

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

// A stock contract routed through SMART in USD.
Contract stock_contract(const std::string& symbol);

// The order fields this client sends; everything else keeps the API default.
struct OrderTicket {
  std::string action;  // "BUY" / "SELL"
  double total_quantity = 0;
  std::string order_type;  // "MKT", "LMT", ...
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string tif;  // "DAY", "GTC", "IOC"
  std::string account;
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
  std::string status;  // the order state's status
};

struct OrderStatus {
  int32_t order_id = 0;
  std::string status;
  std::optional<double> filled;
  std::optional<double> remaining;
  double avg_fill_price = 0;
  int32_t client_id = 0;
};

// An ERR_MSG: an error or an informational notice (id -1 when tied to nothing).
struct Notice {
  int32_t id = -1;
  int32_t code = 0;
  std::string message;
  // Codes TWS uses for information and warnings rather than failures.
  bool is_warning() const;
  std::string text() const;  // "TWS error {code}: {message}"
};

struct ExecutionReport {
  int32_t order_id = 0;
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
};

// Values as sent (TWS's "no value" marker included); a field is absent only when
// the server version does not carry it.
struct PnlUpdate {
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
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
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
};

// What the order-update stream carries.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ExecutionReport, CommissionReport, Notice>;
// What the all-open-orders answer carries, in arrival order.
using OpenOrdersItem = std::variant<OpenOrder, OrderStatus>;
// What a cancellation's answer carries.
using CancelAnswer = std::variant<OrderStatus, Notice>;

class Core;  // connection, reader thread and routing (client.cpp)
class Box;   // one queue of decoded messages (client.cpp)

// The result of waiting on a stream: an item, nothing within the wait, or the end.
enum class Wait { Item, Timeout, Ended };

// This client's order updates (open orders, statuses, executions, order notices).
class OrderUpdateStream {
 public:
  OrderUpdateStream() = default;
  explicit OrderUpdateStream(std::shared_ptr<Box> box) : box_(std::move(box)) {}
  // One waiting item, without blocking.
  std::optional<OrderUpdate> try_next();
  // True once the connection has closed and every item has been taken.
  bool ended() const;
  bool valid() const { return box_ != nullptr; }

 private:
  std::shared_ptr<Box> box_;
};

// Daily P&L updates of one account; cancelled when dropped.
class PnlSubscription {
 public:
  PnlSubscription() = default;
  PnlSubscription(std::weak_ptr<Core> core, std::shared_ptr<Box> box, int32_t req_id);
  PnlSubscription(PnlSubscription&&) noexcept = default;
  PnlSubscription& operator=(PnlSubscription&&) noexcept;
  ~PnlSubscription();
  // Blocks for the next update: nullopt once the connection closed or TWS
  // reported an error for the subscription.
  std::optional<PnlUpdate> next();
  // As next(), bounded.
  Wait next_for(std::chrono::milliseconds timeout, PnlUpdate& out);
  bool valid() const { return box_ != nullptr; }

 private:
  void cancel();
  std::weak_ptr<Core> core_;
  std::shared_ptr<Box> box_;
  int32_t req_id_ = 0;
};

// The answers to one cancelOrder: statuses and notices for that order id.
class CancelAnswers {
 public:
  CancelAnswers() = default;
  CancelAnswers(std::weak_ptr<Core> core, std::shared_ptr<Box> box, int32_t order_id);
  CancelAnswers(CancelAnswers&&) noexcept = default;
  CancelAnswers& operator=(CancelAnswers&&) noexcept = default;
  ~CancelAnswers();
  Wait next_for(std::chrono::milliseconds timeout, CancelAnswer& out);

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<Box> box_;
  int32_t order_id_ = 0;
};

// One API connection to TWS or IB Gateway. Shared by reference counting; the
// connection closes when the last reference goes, which ends every stream.
// Failures are Io errors whose text is the reason.
class Client {
 public:
  // Connects to "host:port", performs the version handshake, starts the API with
  // `client_id` and waits for the first valid order id.
  static Result<std::shared_ptr<Client>> connect(const std::string& address, int32_t client_id,
                                                 const ClientOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  int32_t client_id() const;
  const ClientOptions& options() const;
  // False once the connection has been closed by either side.
  bool is_connected() const;
  // Closes the connection now (streams end; further requests fail).
  void close();

  // Consecutive order ids from the next valid id TWS announced.
  int32_t next_order_id();
  int32_t next_request_id();

  Result<std::vector<std::string>> managed_accounts();
  Result<std::vector<PositionItem>> positions();
  Result<std::vector<OpenOrdersItem>> all_open_orders();
  Result<std::vector<SummaryItem>> account_summary(const std::string& group, const std::string& tags);
  Result<std::vector<ContractDetails>> contract_details(const Contract& contract);
  Result<std::vector<ContractDescription>> matching_symbols(const std::string& pattern);

  // Opens the order-update stream (once per client).
  Result<OrderUpdateStream> order_updates();
  Result<PnlSubscription> pnl(const std::string& account, const std::string& model_code);

  // Sends the order; the outcome arrives on the order-update stream.
  Status place_order(int32_t order_id, const Contract& contract, const OrderTicket& order);
  // Sends the cancellation and returns the stream of answers for that order.
  Result<CancelAnswers> cancel_order(int32_t order_id);

 private:
  explicit Client(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace quillon::ibkr::tws
