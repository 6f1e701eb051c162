// TwsSim: a simulated TWS / IB Gateway on loopback that speaks the TWS API socket
// protocol, with fixture accounts, positions, orders and controls for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::sim {

// The one server version the simulator speaks.
constexpr int kTwsSimServerVersion = 176;

struct SimOrder {
  int32_t id = 0;
  int32_t client_id = 0;
  std::string account;
  std::string symbol;
  int64_t con_id = 0;
  std::string action;
  double quantity = 0;
  std::string order_type;
  std::optional<double> limit_price;
  std::string tif;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avg_fill_price = 0;
  // Fixture orders: send the status record before the open order itself.
  bool status_first = false;
  // The stop price of "STP" and "STP LMT" orders (TWS's auxiliary price).
  std::optional<double> aux_price;
  // A stop whose price has been crossed: from then on a market order ("STP") or a
  // working limit order ("STP LMT").
  bool triggered = false;
  // Once the order is done (filled, cancelled, or refused as "Inactive"): when, and
  // TWS's words for the outcome, as the completed-orders answer gives them.
  std::string completed_time;  // "yyyymmdd hh:mm:ss"
  std::string completed_status;
  // A bracket's child names its parent; it stays "PreSubmitted" (inactive) until the
  // parent fills and then works for what the parent has filled so far.
  int32_t parent_id = 0;
  // One-cancels-all: a complete fill of one order of the group (of one client)
  // cancels the others; with type 2 or 3 a partial fill takes as many shares off each
  // other order of the group.
  std::string oca_group;
  int32_t oca_type = 0;
  // Sent with transmit off: held, neither working nor reported, until an order of its
  // bracket arrives with transmit on.
  bool held = false;
  // Trailing stops ("TRAIL", "TRAIL LIMIT"): the distance is aux_price (an amount) or
  // trailing_percent; the trigger follows the best last price (the high for a sell,
  // the low for a buy) and a TRAIL LIMIT's limit stands limit_price_offset beyond the
  // trigger once it goes off.
  std::optional<double> trailing_percent;
  std::optional<double> trail_stop_price;
  std::optional<double> limit_price_offset;
};

// One fill, as TWS keeps it for the day.
struct SimExecution {
  int32_t order_id = 0;
  int32_t client_id = 0;
  std::string account;
  std::string symbol;
  int64_t con_id = 0;
  std::string exec_id;
  std::string time;  // "yyyymmdd hh:mm:ss"
  std::string side;  // "BOT" / "SLD"
  double shares = 0;
  double price = 0;
  double cum_qty = 0;
  double avg_price = 0;
};

struct SimPosition {
  std::string account;
  std::string symbol;
  int64_t con_id = 0;
  double position = 0;
  double avg_cost = 0;
};

struct SimSummaryValue {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool ledger = false;  // sent only when "$LEDGER:ALL" is asked for
};

struct SimSymbol {
  int64_t con_id = 0;
  std::string symbol;
  std::string long_name;
  std::string primary_exchange;
  double price = 0;
  double min_tick = 0.01;
  std::string trading_hours;
  bool has_details = true;  // false: contract details answer with no entries
};

// What a market-data line carries.
enum class SimLine { Quotes, Depth, Trades };

// One message a client sent after the handshake.
struct RecordedRequest {
  int32_t client_id = -1;
  int msg_id = 0;
  std::vector<std::string> fields;  // including the message id
};

// Orders belong to the client id that placed them (a fixture order to the one it
// names; 0 is TWS itself, for orders entered there): as at TWS, an order's updates
// go only to the connection of that client id, a cancel from any other is refused as
// for an unknown order, and an order id held by another client is refused as a
// duplicate (the simulator keeps one order id space for every client).
class TwsSim {
 public:
  struct Options {
    int port = 0;  // 0: the system picks one
    bool fixtures = true;
    // How often subscribed quotes move.
    std::chrono::milliseconds quote_interval{250};
    // Whether the accounts may see live market data; without it a quote line
    // gets error 354 until the client asks for delayed data.
    bool market_data_entitled = true;
  };

  explicit TwsSim(Options options);
  TwsSim() : TwsSim(Options{}) {}
  ~TwsSim();
  TwsSim(const TwsSim&) = delete;
  TwsSim& operator=(const TwsSim&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  void stop();

  // --- fixtures ---
  void set_managed_accounts(std::vector<std::string> accounts);
  void set_positions(std::vector<SimPosition> positions);
  void set_summary(std::vector<SimSummaryValue> values);
  void add_order(SimOrder order);
  std::optional<SimOrder> order(int32_t id) const;
  // Every order the simulator holds, fixtures and placed ones, by id.
  std::vector<SimOrder> orders() const;
  // A fill of the day (market orders the simulator fills add their own).
  void add_execution(SimExecution execution);
  // One more tradable symbol (quotes, contract details, orders); before clients
  // connect.
  void add_symbol(SimSymbol symbol);

  // --- controls ---
  // Fills `quantity` more of a working order at `price` (all of it at most): the
  // order, the position and the day's executions follow, and the placing client
  // gets the status and the fill. False: no such working order.
  bool fill(int32_t order_id, double quantity, double price);
  // Sends a P&L update to every subscription of `account` (absent: the unset marker).
  void push_pnl(const std::string& account, std::optional<double> daily,
                std::optional<double> unrealized, std::optional<double> realized);
  // Changes an order's status and sends the status record to every client, whoever
  // owns the order: an injection, as send_raw is, not what TWS would do by itself.
  void set_order_status(int32_t order_id, const std::string& status,
                        std::optional<double> filled = std::nullopt,
                        std::optional<double> remaining = std::nullopt,
                        std::optional<double> avg_fill_price = std::nullopt);
  // Sends the open-order record of an order to every client (an injection too).
  void send_open_order(int32_t order_id);
  // Follows the next open-orders answer, right after its end marker, with a status
  // change of this order (to the client that asked).
  void trail_next_open_orders(int32_t order_id, const std::string& status);
  // Sends a raw message (fields as given) to every client.
  void send_raw(const std::vector<std::string>& fields);
  // Sends bytes as they are (malformed or oversized frames) to every client.
  void send_bytes(const std::string& bytes);
  // Closes the connection of a client as soon as it sends an order with transmit off
  // (the first order of a bracket), as a link dying between a bracket's orders does.
  void set_drop_on_held_order(bool on);
  // Closes every client connection.
  void drop_clients();
  // Closes the connection of one client id, as a dropped link does.
  void drop_client(int32_t client_id);
  // Answers START_API for this client id with error 326 and closes, as TWS does for an
  // id another connection holds, until accept_client_id.
  void reject_client_id(int32_t client_id);
  void accept_client_id(int32_t client_id);
  // TWS may go on counting a client id as in use for a while after its socket went
  // (it has not noticed yet): this long after its connection ended (0, the default:
  // free at once). Holds are measured when an id is asked for, so a shorter hold
  // frees ids held under a longer one.
  void set_client_id_hold(std::chrono::milliseconds hold);
  // The next valid order id the simulator announces from now on (to a new
  // connection, or on a request for ids), even one below ids already used, as after
  // a gateway reset; placements raise it again as usual.
  void set_next_valid_id(int32_t id);
  // Records positions requests but answers none of them while on.
  void set_positions_unanswered(bool on);
  // Closes new connections right after their handshake bytes arrive.
  void set_close_during_handshake(bool on);
  // Records requests but answers none of them.
  void set_unresponsive(bool on);
  // Answers P&L requests with an error (the subscription ends at once) while on.
  void set_pnl_refused(bool on);
  // Goes silent: every socket stays open but nothing at all is sent (no answers,
  // no pushes, not even to a current-time request or a new handshake) until
  // switched off again.
  void set_silent(bool on);

  // TWS's link to IB: lost (1100: quotes stop moving until it is back), restored
  // with the data lost (1101: every
  // market-data line and P&L subscription is dropped, as TWS drops them) or
  // restored with the data kept (1102). Sent to every client with id -1.
  enum class Connectivity { Lost, RestoredDataLost, RestoredDataKept };
  void set_connectivity(Connectivity state);
  // A data farm broken or OK again: market data (2103/2104) or historical data
  // (2105/2106), TWS's text ending in ":<farm>". While a market-data farm is broken,
  // quote, depth and print requests are taken and never answered, even once it is OK.
  enum class Farm { MarketData, Historical };
  void set_farm(Farm farm, const std::string& name, bool ok);
  // Closes every connection and refuses new ones (closed as they arrive) for this
  // long, as a TWS restarting does.
  void restart(std::chrono::milliseconds down_for);
  // Enforces TWS's message rate: more than `per_second` messages from a connection
  // within one second is a violation, answered with error 100; the third closes
  // the connection. Off at the start.
  void set_pacing(bool on, int per_second = 50);
  // Violations of the message rate so far (every connection).
  int pacing_violations() const;
  // At most this many quote lines at once (0: no limit); a request beyond them is
  // answered with error 101 and opens nothing.
  void set_max_tickers(int count);
  // Sends a notice about an order (error message with the order's id) to the
  // connection that placed it, or to every client when no such order is held.
  void send_order_notice(int32_t order_id, int32_t code, const std::string& text);

  // Moves a symbol's last price to `last` (bid and ask a tick either side); the quote
  // keeps walking from there. Sends the new quote to the symbol's lines and fills the
  // stop orders it crosses. False: unknown symbol or a price that is not positive.
  bool set_price(const std::string& symbol, double last);

  // Switches the live market-data entitlement (lines opened later follow it).
  void set_market_data_entitled(bool on);
  // The symbols with an open line of this kind, one entry per line, in name order.
  std::vector<std::string> lines(SimLine kind) const;
  std::vector<std::string> quote_lines() const { return lines(SimLine::Quotes); }

  std::vector<RecordedRequest> requests() const;
  // Waits until a request with this message id has arrived (true) or the wait ends.
  bool wait_for_request(int msg_id, std::chrono::milliseconds timeout) const;
  std::vector<int32_t> client_ids() const;
  bool wait_for_clients(size_t count, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::sim
