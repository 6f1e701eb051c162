// Market: the simulator's server logic (sessions, accounts, orders, quotes, locates) with
// no networking; the server feeds it requests and routes the messages it produces.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

namespace quillon::sim {

struct HttpIn {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpOut {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::string> set_cookies;
  std::string content_encoding;  // set when the body has been compressed
  std::vector<std::pair<std::string, std::string>> headers;  // any others, in order
};

// One message for the sockets of one session (every socket when `session` is empty).
struct Outgoing {
  std::string session;
  std::string text;
};
using Outbox = std::vector<Outgoing>;

class Market {
 public:
  explicit Market(const DxSimOptions& options);

  HttpOut handle_http(const HttpIn& req, Outbox& out);

  // The session a socket upgrade with this Cookie header belongs to; nullopt refuses it.
  std::optional<std::string> accept_socket(const std::string& cookie_header);
  // What a new socket of the session receives after its tracking-id frame, in order.
  std::vector<std::string> opening_messages(const std::string& session);
  void on_socket_text(const std::string& session, const std::string& text, Outbox& out);

  void step(Outbox& out);  // one quote-timer step
  void poll(Outbox& out);  // due timers: quote steps, locate offers and expiries
  bool set_price(const std::string& symbol, double bid, double ask, Outbox& out);
  bool fill_order(int64_t id, double quantity, std::optional<double> price, Outbox& out);
  void set_cancel_delay(int delay_ms);
  void set_market_data_rates(int depth_interval_ms, int print_interval_ms, int burst_interval_ms);
  bool print_burst(const std::string& symbol, int count, bool sweep, Outbox& out);
  void set_switch_mode(const std::string& account, DxtradeSim::SwitchMode mode, std::string message,
                       int delay_ms);
  // How long the server takes over a request: a switch to an account set Slow is acted
  // on only after `act_ms`; one set LateConfirmation is confirmed on the sockets
  // `confirm_ms` after it was made. Zero for every other request.
  struct Pace {
    int act_ms = 0, confirm_ms = 0;
  };
  Pace pace(const HttpIn& req) const;
  Json state() const;

  static std::string envelope(const std::string& type, const Json& account_id, const Json& body);

 private:
  struct Symbol {
    std::string symbol, description, type, exchange;
    int64_t id = 0;
    int64_t bid_c = 0, ask_c = 0;  // cents
    bool easy_to_borrow = true;
    int64_t volume = 0;
  };
  struct OrderRec {
    int64_t id = 0;
    std::string code, account, symbol, side, type, tif, status, reject_reason, effect, client_id;
    double qty = 0;  // absolute
    std::optional<double> limit, stop;
    double filled = 0, avg = 0;
    bool triggered = false;
    int version = 1;
    int64_t created = 0, modified = 0, last_fill = 0;
    bool final() const;
  };
  struct Pos {
    std::string code;
    double qty = 0, avg = 0;
    int64_t opened = 0, modified = 0;
  };
  struct Account {
    std::string id, code, currency = "USD";
    bool paper = true;
    double cash = 0, day_closed_pl = 0;
    std::map<std::string, Pos> positions;
    std::vector<int64_t> orders;
    std::map<std::string, int64_t> located;  // shares located and not yet shorted
  };
  struct Locate {
    int64_t id = 0;
    std::string account, symbol, provider, state;
    int64_t requested = 0, offer_qty = 0, filled_qty = 0;
    double offer_price = 0, total = 0;
    int64_t created = 0, expires_epoch = 0;
    int64_t quote_due = 0, expire_due = 0;  // steady ms; 0 = none
    std::string reject_reason;
  };
  struct Session {
    std::string id, csrf, account;
    bool authenticated = false;
    std::set<std::string> quotes, tas;
    std::set<std::pair<std::string, std::string>> depth;  // (symbol, model filter)
  };

  // HTTP handlers (lock held).
  HttpOut login_page(const HttpIn& req);
  HttpOut login(const HttpIn& req);
  HttpOut api(const HttpIn& req, Session& s, Outbox& out);
  HttpOut switch_account(const HttpIn& req, Session& s, Outbox& out);
  HttpOut user_settings(const HttpIn& req, Session& s, Outbox& out);
  HttpOut precheck(const HttpIn& req);
  HttpOut place_order(const HttpIn& req, Outbox& out);
  HttpOut cancel_order(const HttpIn& req, Outbox& out);
  HttpOut close_position(const HttpIn& req, const Session& s, Outbox& out);
  HttpOut order_history(const HttpIn& req, const Session& s);
  HttpOut suggest(const HttpIn& req);
  HttpOut instrument_info(const HttpIn& req);
  HttpOut subscribe_instruments(const HttpIn& req, Session& s, Outbox& out);
  HttpOut subscribe_quotes(const HttpIn& req, Session& s, Outbox& out);
  HttpOut subscribe_depth(const HttpIn& req, Session& s, Outbox& out);
  HttpOut subscribe_tas(const HttpIn& req, Session& s, Outbox& out);
  HttpOut locate_issue(const HttpIn& req, Outbox& out);
  HttpOut locate_accept(const HttpIn& req, Outbox& out);
  HttpOut locate_decline(const HttpIn& req, Outbox& out);

  // Helpers (lock held).
  Session* session_from(const HttpIn& req);
  std::string new_token(int len);
  std::string new_session_id();
  Symbol* find_symbol(const std::string& sym);
  Account* find_account(const std::string& id);
  Json account_json(const Account& a) const;
  Json accounts_body(const std::string& current) const;
  Json metrics_json(const Account& a) const;
  Json positions_json(const Account& a) const;
  Json orders_json(const Account& a) const;
  Json order_json(const OrderRec& o) const;
  Json instrument_json(const Symbol& s) const;
  Json instruments_json() const;
  Json quote_json(const Symbol& s) const;
  Json ladder_book(const Symbol& s, const std::string& filter);
  Json tas_group(const Symbol& s, int count, bool burst, int64_t now);
  Json locate_wire(const Locate& l) const;
  std::string locate_message(const Locate& l) const;
  Json routes_json() const;
  Json settings_body() const;
  void to_account(const std::string& account, const std::string& type, const Json& body,
                  Outbox& out);
  void to_session(const Session& s, const std::string& type, const Json& account_id,
                  const Json& body, Outbox& out);
  void account_update(const Account& a, Outbox& out, bool orders, bool positions, bool metrics);
  void send_locate(const Locate& l, Outbox& out);
  void run_locates(int64_t now, Outbox& out);
  std::optional<std::string> check_rejection(const OrderRec& o, Account& a, const Symbol& s);
  bool try_fill(OrderRec& o, Symbol& s);
  // Fills `quantity` shares of the order (its whole rest or a part) at `price`.
  void apply_fill(OrderRec& o, double price, double quantity);
  void run_cancels(int64_t now, Outbox& out);
  void run_orders(Outbox& out);
  void reject(OrderRec& o, const std::string& reason, Outbox& out);
  void walk();
  void market_data(Outbox& out);
  // Market-data timers (lock held): symbols some session watches, a book change, prints.
  std::set<std::string> watched(bool depth) const;
  void depth_tick(Outbox& out);
  void print_tick(int count, bool burst, const std::string& only, Outbox& out);
  int64_t jittered(int interval_ms);
  double buying_power(const Account& a) const;

  mutable std::mutex mu_;
  DxSimOptions opts_;
  std::mt19937 walk_rng_, id_rng_, book_rng_;
  std::mt19937 md_rng_;  // books and prints, apart from the rest so they disturb nothing
  // Sizes of each symbol's book levels, best first; they drift with every depth tick.
  static constexpr int kBookLevels = 5;
  struct BookShape {
    int64_t bid[kBookLevels] = {}, ask[kBookLevels] = {};
  };
  std::map<std::string, BookShape> shapes_;
  BookShape& shape(const std::string& symbol);
  int64_t next_depth_due_ = 0, next_print_due_ = 0, next_burst_due_ = 0;
  std::vector<Symbol> symbols_;
  std::map<std::string, Account> accounts_;  // by id; ids are decimal digits
  std::vector<std::string> account_order_;
  std::map<int64_t, OrderRec> orders_;
  std::map<int64_t, Locate> locates_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> default_routes_;  // account -> STOCK route
  struct SwitchRule {
    DxtradeSim::SwitchMode mode = DxtradeSim::SwitchMode::Normal;
    std::string message;
    int delay_ms = 0;
  };
  std::map<std::string, SwitchRule> switch_modes_;
  std::vector<std::string> destinations_;
  // Cancels answered but not acted on yet: (steady ms due, order id).
  int cancel_delay_ms_ = 0;
  std::vector<std::pair<int64_t, int64_t>> pending_cancels_;
  int64_t next_order_ = 100001, next_locate_ = 900001, next_position_ = 700001;
  int64_t steps_ = 0;
  int64_t next_step_due_ = 0;
};

}  // namespace quillon::sim
