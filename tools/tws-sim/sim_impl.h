// TwsSim::Impl: the simulator's state and its steps, shared by the files that answer
// one concern each (connections, accounts, orders, market data).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ibkr/tws/wire.h"
#include "tools/tws-sim/tws_sim.h"

namespace quillon::sim {

using ibkr::tws::FieldWriter;

// The simulator's own helpers and records, apart from the names of the other
// simulator linked beside it in tests.
namespace twsim {

// TWS's "no value" marker for a double.
inline constexpr const char* kUnset = "1.7976931348623157E308";

std::string num(double v);
std::string opt_num(const std::optional<double>& v);
// A price on a tick grid, without the binary fraction's tail (190.17, not
// 190.17000000000002).
double on_grid(double price, double tick);
// Whether an order is done: it no longer works and the completed-orders answer
// lists it.
bool is_done(const std::string& status);
// Now as TWS writes the time of a fill or of an order's end.
std::string now_text();

// One client connection; its reader thread owns the socket, any thread may write.
struct Conn {
  int fd = -1;
  // The simulator's "go silent" switch: while on, nothing is written.
  const std::atomic<bool>* silent = nullptr;
  std::mutex write_mu;
  std::atomic<int32_t> client_id{-1};
  std::atomic<bool> started{false};
  // The market-data type the client asked for (1 live, 3 delayed).
  std::atomic<int> market_data_type{1};
  // When its recent messages arrived, and its violations of the message rate (reader
  // thread only).
  std::deque<std::chrono::steady_clock::time_point> recent;
  int violations = 0;

  void send(const FieldWriter& w) { send_bytes(w.frame()); }
  void send_bytes(const std::string& bytes);
  void shut();
};

// One incoming message, its fields read as the handlers need them: a field beyond the
// end of a short message reads as empty (or 0), so no handler reads past the message.
struct Request {
  const std::vector<std::string>& fields;

  std::string field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
  int32_t int_field(size_t i) const;
};

// The records TWS sends, in the shape of server version 176.
namespace records {
FieldWriter error_msg(int32_t id, int32_t code, const std::string& text);
FieldWriter order_status(const SimOrder& o);
FieldWriter open_order(const SimOrder& o);
// A done order: the open order's fields without order and client ids, then the outcome.
FieldWriter completed_order(const SimOrder& o);
FieldWriter execution(int32_t req, const SimExecution& e);
}  // namespace records

}  // namespace twsim

using twsim::Conn;
using twsim::is_done;
using twsim::kUnset;
using twsim::now_text;
using twsim::num;
using twsim::on_grid;
using twsim::opt_num;
using twsim::Request;
namespace records = twsim::records;

class TwsSim::Impl {
 public:
  explicit Impl(Options options);
  ~Impl() { stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void stop();
  int port() const { return port_; }

  // --- fixtures ---
  void load_fixtures();
  void set_managed_accounts(std::vector<std::string> a);
  void set_positions(std::vector<SimPosition> p);
  void set_summary(std::vector<SimSummaryValue> v);
  void add_order(SimOrder o);
  void add_execution(SimExecution e);
  void add_symbol(SimSymbol symbol);
  std::optional<SimOrder> order(int32_t id) const;
  std::vector<SimOrder> orders() const;

  // --- controls ---
  void set_connectivity(Connectivity state);
  void set_farm(Farm farm, const std::string& name, bool ok);
  void restart(std::chrono::milliseconds down_for);
  void set_pacing(bool on, int per_second) { pacing_limit_ = on ? std::max(per_second, 1) : 0; }
  int pacing_violations() const { return pacing_violations_; }
  void set_max_tickers(int count) { max_tickers_ = std::max(count, 0); }
  void send_order_notice(int32_t order_id, int32_t code, const std::string& text);
  void push_pnl(const std::string& account, std::optional<double> daily,
                std::optional<double> unrealized, std::optional<double> realized);
  void set_order_status(int32_t id, const std::string& status, std::optional<double> filled,
                        std::optional<double> remaining, std::optional<double> avg);
  void send_open_order(int32_t id);
  void trail_next_open_orders(int32_t order_id, const std::string& status);
  void send_raw(const std::vector<std::string>& fields);
  void send_bytes(const std::string& bytes);
  void drop_clients();
  void drop_client(int32_t id);
  void reject_client_id(int32_t id);
  void accept_client_id(int32_t id);
  void set_client_id_hold(std::chrono::milliseconds hold);
  void set_next_valid_id(int32_t id) { next_order_id_ = id; }
  void set_positions_unanswered(bool on) { positions_unanswered_ = on; }
  void set_close_during_handshake(bool on) { close_handshake_ = on; }
  void set_unresponsive(bool on) { unresponsive_ = on; }
  void set_silent(bool on) { silent_ = on; }
  void set_pnl_refused(bool on) { pnl_refused_ = on; }
  void set_market_data_entitled(bool on) { market_data_entitled_ = on; }
  void set_drop_on_held_order(bool on) { drop_on_held_ = on; }
  bool fill(int32_t order_id, double quantity, double price);
  bool set_price(const std::string& symbol, double last);

  // --- what tests read ---
  std::vector<std::string> lines(SimLine kind) const;
  std::vector<RecordedRequest> requests() const;
  bool wait_for_request(int msg_id, std::chrono::milliseconds timeout) const;
  std::vector<int32_t> client_ids() const;
  bool wait_for_clients(size_t count, std::chrono::milliseconds timeout) const;

 private:
  using ConnPtr = std::shared_ptr<Conn>;
  // One step per incoming message id, looked up in the table of handlers.
  using Handler = void (Impl::*)(const ConnPtr&, const Request&);

  struct Quote {
    double bid = 0, ask = 0, last = 0;
    double bid_size = 0, ask_size = 0, last_size = 0;
    int64_t volume = 0;
  };

  struct QuoteLine {
    std::string symbol;
    bool delayed = false;
    SimLine kind = SimLine::Quotes;
    // The line's first message has gone out: until then the walk sends it nothing,
    // as TWS never sends a new line an update before its first snapshot.
    bool primed = false;
  };

  // --- connections (tws_sim.cpp) ---
  std::vector<ConnPtr> live_conns();
  void accept_loop();
  void serve(const ConnPtr& c);
  void forget(const ConnPtr& c);
  bool within_rate(Conn& c);
  bool handshake(Conn& c);
  void record(const ConnPtr& c, int msg_id, const std::vector<std::string>& fields);
  // Answers one message; false: the connection ends.
  bool handle(const ConnPtr& c, const std::vector<std::string>& f);
  static Handler handler_for(int msg_id);
  bool start_api(const ConnPtr& c, const Request& r);
  FieldWriter next_valid_id();
  FieldWriter managed_accounts();

  // --- account handlers (account.cpp) ---
  void on_req_ids(const ConnPtr& c, const Request& r);
  void on_req_current_time(const ConnPtr& c, const Request& r);
  void on_req_managed_accts(const ConnPtr& c, const Request& r);
  void on_req_positions(const ConnPtr& c, const Request& r);
  void on_req_account_summary(const ConnPtr& c, const Request& r);
  void on_nothing_to_cancel(const ConnPtr& c, const Request& r);
  void on_req_pnl(const ConnPtr& c, const Request& r);
  void on_cancel_pnl(const ConnPtr& c, const Request& r);

  // --- order handlers and the order book (orders.cpp) ---
  void on_req_all_open_orders(const ConnPtr& c, const Request& r);
  void on_req_open_orders(const ConnPtr& c, const Request& r);
  void on_req_completed_orders(const ConnPtr& c, const Request& r);
  void on_req_executions(const ConnPtr& c, const Request& r);
  void on_place_order(const ConnPtr& c, const Request& r);
  void on_cancel_order(const ConnPtr& c, const Request& r);
  void modify_working(Conn& c, const SimOrder& held, const SimOrder& changed);
  void transmit(const SimOrder& o);
  void touch_locked(int32_t order_id) { touched_.push_back(order_id); }
  // Sends the orders changed on the side (children, OCA groups, trailing triggers) to
  // their owners.
  void send_touched();
  void cancel_locked(SimOrder& o, const std::string& why);
  void follow_fill_locked(const SimOrder& o, double quantity);
  void start_trail_locked(SimOrder& o);
  static bool is_trailing(const SimOrder& o);
  void send_order_pair(Conn& c, const SimOrder& o);
  void send_open_orders(Conn& c, std::optional<int32_t> of_client);
  std::optional<std::pair<int32_t, std::string>> refuse(const SimOrder& o) const;
  void keep_refused(SimOrder o, const std::string& why);
  void fill_on_arrival(SimOrder& o);
  static bool is_stop(const SimOrder& o);
  double base_price_locked(const SimSymbol& s) const;
  void fill_locked(SimOrder& o, double price);
  void fill_part_locked(SimOrder& o, double quantity, double price);
  void run_stops_locked(const std::string& symbol, const Quote& q, std::vector<SimOrder>& filled);
  void send_to_owner(const SimOrder& o);

  // --- market-data handlers and the quote walk (market_data.cpp) ---
  void on_req_matching_symbols(const ConnPtr& c, const Request& r);
  void on_req_contract_data(const ConnPtr& c, const Request& r);
  void on_req_market_data_type(const ConnPtr& c, const Request& r);
  void on_req_mkt_data(const ConnPtr& c, const Request& r);
  void on_req_mkt_depth(const ConnPtr& c, const Request& r);
  void on_req_tick_by_tick(const ConnPtr& c, const Request& r);
  void on_cancel_mkt_data(const ConnPtr& c, const Request& r);
  void on_cancel_mkt_depth(const ConnPtr& c, const Request& r);
  void on_cancel_tick_by_tick(const ConnPtr& c, const Request& r);
  const SimSymbol* find_symbol(const std::string& s) const;
  void close_line(const ConnPtr& c, SimLine kind, int32_t req);
  bool lost_to_a_broken_farm(const Conn& c, SimLine kind, int32_t req, const std::string& symbol);
  void open_line(const ConnPtr& c, SimLine kind, int32_t req, const std::string& symbol);
  void open_quote_line(const ConnPtr& c, int32_t req, const std::string& symbol);
  void prime_line(const ConnPtr& c, int32_t req, const QuoteLine& line, double tick, Quote q);
  Quote quote_of(const std::string& symbol);
  void tick_loop();
  static void log_line(const Conn& c, const char* what, SimLine kind, int32_t req,
                       const std::string& symbol);
  static void send_book(Conn& c, int32_t req, const Quote& q, double tick, bool insert);
  static void send_print(Conn& c, int32_t req, const Quote& q, int64_t n);
  static void send_quote(Conn& c, int32_t req, bool delayed, const Quote& q);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> close_handshake_{false};
  std::atomic<bool> unresponsive_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> pnl_refused_{false};
  std::atomic<bool> positions_unanswered_{false};
  std::atomic<bool> market_data_entitled_{true};
  std::atomic<bool> drop_on_held_{false};
  std::atomic<int32_t> next_order_id_{1000};
  std::atomic<bool> link_lost_{false};
  std::set<std::string> md_farms_broken_;  // under mu_
  std::atomic<int> pacing_limit_{0};       // 0: not enforced
  std::atomic<int> pacing_violations_{0};
  std::atomic<int> max_tickers_{0};                     // 0: no limit
  std::chrono::steady_clock::time_point down_until_{};  // under mu_
  std::thread accept_thread_;
  std::thread ticker_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> threads_;
  std::vector<RecordedRequest> recorded_;
  std::set<int32_t> rejected_ids_;
  // How long a client id stays in use after its connection ended, and when each did.
  std::chrono::milliseconds client_id_hold_{0};
  std::map<int32_t, std::chrono::steady_clock::time_point> ended_at_;
  std::vector<std::string> accounts_;
  std::vector<SimSymbol> symbols_;
  std::vector<SimPosition> positions_;
  std::vector<SimSummaryValue> summary_;
  std::map<int32_t, SimOrder> orders_;
  std::vector<SimExecution> executions_;
  std::map<int32_t, int> fills_of_;  // fills so far, by order id
  std::vector<int32_t> touched_;     // orders changed on the side, not yet sent
  std::optional<std::pair<int32_t, std::string>> trailer_;
  std::map<std::string, int64_t> quote_steps_;
  std::map<std::string, double> prices_;  // symbols whose price a test has set
  // Lines and subscriptions belong to a connection, which may end at any time.
  using LineKey = std::pair<std::weak_ptr<Conn>, int32_t>;
  struct LineKeyLess {
    bool operator()(const LineKey& a, const LineKey& b) const {
      std::owner_less<std::weak_ptr<Conn>> less;
      if (less(a.first, b.first)) return true;
      if (less(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  std::map<LineKey, QuoteLine, LineKeyLess> quote_lines_;
  std::map<LineKey, std::string, LineKeyLess> pnl_subs_;  // the account of each
};

}  // namespace quillon::sim
