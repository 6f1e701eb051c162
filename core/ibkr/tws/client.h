// Client: our own blocking TWS API client. Requests send and then wait (bounded) for
// their whole answer; streams and subscriptions deliver what TWS pushes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/ibkr/tws/connection.h"
#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/subscriptions.h"

namespace quillon::ibkr::tws {

// What the all-open-orders answer carries, in arrival order.
using OpenOrdersItem = std::variant<OpenOrder, OrderStatus>;

// One API connection to TWS or IB Gateway. Shared by reference counting; the
// connection closes when the last reference goes, which ends every stream.
// Failures are Io errors whose text is the reason.
class Client {
 public:
  // Connects to "host:port", performs the version handshake, starts the API with
  // `client_id` and waits for the first valid order id. `on_socket_open` is called
  // once the TCP connection stands, before the handshake.
  static Result<std::shared_ptr<Client>> connect(const std::string& address, int32_t client_id,
                                                 const ClientOptions& options = {},
                                                 const std::function<void()>& on_socket_open = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  int32_t client_id() const;
  // "host:port" as given to connect.
  const std::string& address() const;
  const ClientOptions& options() const;
  // False once the connection has been closed by either side.
  bool is_connected() const;
  // Why the connection ended; nullopt while it is open.
  std::optional<std::string> end_reason() const;
  // Closes the connection now (streams end; further requests fail).
  void close();

  // Consecutive order ids from the next valid id TWS announced.
  int32_t next_order_id();
  // The id next_order_id would give now, without taking it.
  int32_t peek_order_id() const;
  int32_t next_request_id();

  Result<std::vector<std::string>> managed_accounts();
  Result<std::vector<PositionItem>> positions();
  Result<std::vector<OpenOrdersItem>> all_open_orders();
  // Today's orders of every client and account that are no longer working.
  Result<std::vector<CompletedOrder>> completed_orders();
  Result<std::vector<SummaryItem>> account_summary(const std::string& group,
                                                   const std::string& tags);
  Result<std::vector<ContractDetails>> contract_details(const Contract& contract);
  // The account's fills TWS still has (those of the current day).
  Result<std::vector<ExecutionReport>> executions(const std::string& account);
  Result<std::vector<ContractDescription>> matching_symbols(const std::string& pattern);

  // Opens the order-update stream (once per client).
  Result<OrderUpdateStream> order_updates();
  // TWS's notices about the session; every call reads the same stream.
  SessionNotices session_notices();
  Result<PnlSubscription> pnl(const std::string& account, const std::string& model_code);

  // A market-data feed (lines are opened on it). Unread, it keeps the newest
  // `backlog` messages.
  MarketDataFeed market_data(size_t backlog);

  // Sends the order; the outcome arrives on the order-update stream.
  Status place_order(int32_t order_id, const Contract& contract, const OrderTicket& order);
  // Sends the cancellation and returns the stream of answers for that order.
  Result<CancelAnswers> cancel_order(int32_t order_id);
  // Sends the order again under the id of a working order, which TWS takes as a
  // change of it, and returns the stream of answers for that order.
  Result<ModifyAnswers> modify_order(int32_t order_id, const Contract& contract,
                                     const OrderTicket& order);

 private:
  explicit Client(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> conn_;
  // Answers without a request id: one request of each kind at a time.
  std::mutex managed_mu_, positions_mu_, open_orders_mu_, completed_orders_mu_;
};

}  // namespace quillon::ibkr::tws
