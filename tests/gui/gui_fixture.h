// Test doubles at the broker boundary (a broker handle, and a streamer feeding a
// real Channel from support/channel_streamer.h) and a sink that records what the
// page would be sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/broker.h"
#include "gui/commands.h"
#include "gui/session.h"
#include "support/channel_streamer.h"

namespace quillon::test {

// One call the shell made on the broker, with its arguments as JSON.
struct BrokerCall {
  std::string op;
  Json args;
};

// A broker handle whose answers the test sets; records every call.
class TestBroker : public BrokerHandle {
 public:
  // Answers (set before use).
  Result<std::string> order_reply = std::string("order accepted");
  Result<std::string> cancel_reply = std::string("cancelled");
  Result<std::vector<SymbolSuggest>> suggestions = std::vector<SymbolSuggest>{};
  Result<Instrument> instrument_info = Error::http("HTTP 404 from /api/instruments/info: nope");
  Status switch_reply = Status();
  Result<std::vector<Position>> positions = std::vector<Position>{};
  Result<std::vector<Order>> orders = std::vector<Order>{};
  // The account the fetches answer for (trading_state's current account).
  std::string fetched_for = "A1";
  Status history_reply = Status();
  bool override_short_locates = false;  // false: keep the interface's defaults
  bool throw_on_place = false;          // the worker fails instead of answering
  bool fetches = true;                  // false: positions/orders come from the stream only
  Result<std::string> close_reply = std::string("closed");
  // Runs inside place_order / close_position before it answers (a slow broker).
  std::function<void(const OrderRequest&)> on_place;
  // When set, answers each place_order instead of order_reply (an id per order).
  std::function<Result<std::string>(const OrderRequest&)> answer_place;
  // Run inside cancel_order and switch_account before they answer.
  std::function<void(const std::string& order_id)> on_cancel;
  std::function<void(const std::string& account_id)> on_switch;
  // Shared with the harness: "connect" and "disconnect" in the order they happened.
  std::function<void(const std::string&)> on_lifecycle;

  std::vector<BrokerCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<BrokerCall> calls_of(const std::string& op) const {
    std::vector<BrokerCall> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  int disconnects() const {
    std::lock_guard lk(mu_);
    return disconnects_;
  }

  Result<std::string> place_order(const OrderRequest& o) override {
    std::optional<std::string> effect;
    if (o.position_effect) effect = position_effect_text(*o.position_effect);
    record("place_order", Json{{"symbol", o.symbol},
                               {"side", side_text(o.side)},
                               {"quantity", o.quantity},
                               {"order_type", order_type_text(o.type)},
                               {"limit_price", opt(o.limit_price)},
                               {"stop_price", opt(o.stop_price)},
                               {"tif", tif_text(o.tif)},
                               {"position_effect", opt(effect)},
                               {"instrument_id", opt(o.instrument_id)},
                               {"account_id", opt(o.account_id)}});
    if (on_place) on_place(o);
    if (throw_on_place) throw std::runtime_error("worker blew up");
    if (answer_place) return answer_place(o);
    std::lock_guard lk(mu_);
    return order_reply;
  }
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override {
    record("cancel_order", Json{{"account_id", account_id}, {"order_id", order_id}});
    if (on_cancel) on_cancel(order_id);
    return cancel_reply;
  }
  Result<std::string> close_position(const std::string& account_id, const std::string& code,
                                     const std::string& symbol) override {
    record("close_position",
           Json{{"account_id", account_id}, {"position_code", code}, {"symbol", symbol}});
    if (on_place) on_place(OrderRequest{});
    std::lock_guard lk(mu_);
    return close_reply;
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
    record("search_symbol", Json{{"query", query}});
    return suggestions;
  }
  Result<Instrument> get_instrument_info(const std::string& symbol) override {
    record("get_instrument_info", Json{{"symbol", symbol}});
    return instrument_info;
  }
  Status switch_account(const std::string& account_id) override {
    record("switch_account", Json{{"account_id", account_id}});
    if (on_switch) on_switch(account_id);
    return switch_reply;
  }
  Status subscribe_quotes(const std::vector<std::string>& symbols) override {
    record("subscribe_quotes", Json{{"symbols", symbols}});
    return Status();
  }
  Status subscribe_depth(const std::vector<std::string>& add,
                         const std::vector<std::string>& remove) override {
    record("subscribe_depth", Json{{"add", add}, {"remove", remove}});
    return Status();
  }
  Status subscribe_timeandsale(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) override {
    record("subscribe_timeandsale", Json{{"add", add}, {"remove", remove}});
    return Status();
  }
  Result<event::Positions> get_positions() override {
    record("get_positions", Json::object());
    std::lock_guard lk(mu_);
    if (!positions) return positions.error();
    return event::Positions{fetched_for, *positions};
  }
  Result<event::Orders> get_orders() override {
    record("get_orders", Json::object());
    std::lock_guard lk(mu_);
    if (!orders) return orders.error();
    return event::Orders{fetched_for, *orders};
  }
  bool fetches_snapshots() const override { return fetches; }
  const char* broker_name() const override { return "test"; }
  Status request_order_history(int64_t from, int64_t to) override {
    record("request_order_history", Json{{"from", from}, {"to", to}});
    return history_reply;
  }
  Status request_short_locate(const std::string& symbol, int64_t quantity,
                              const std::string& dest) override {
    record("request_short_locate",
           Json{{"symbol", symbol}, {"quantity", quantity}, {"destination", dest}});
    return override_short_locates ? Status()
                                  : BrokerHandle::request_short_locate(symbol, quantity, dest);
  }
  Status accept_short_locate(const std::string& id) override {
    record("accept_short_locate", Json{{"locate_id", id}});
    return override_short_locates ? Status() : BrokerHandle::accept_short_locate(id);
  }
  Status decline_short_locate(const std::string& id) override {
    record("decline_short_locate", Json{{"locate_id", id}});
    return override_short_locates ? Status() : BrokerHandle::decline_short_locate(id);
  }
  void disconnect() override {
    {
      std::lock_guard lk(mu_);
      ++disconnects_;
    }
    if (on_lifecycle) on_lifecycle("disconnect");
  }
  // Sets an answer while other threads may be placing orders.
  void set_order_reply(Result<std::string> r) {
    std::lock_guard lk(mu_);
    order_reply = std::move(r);
  }

 private:
  template <class T>
  static Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
  }
  void record(const std::string& op, Json args) {
    std::lock_guard lk(mu_);
    calls_.push_back({op, std::move(args)});
  }
  mutable std::mutex mu_;
  std::vector<BrokerCall> calls_;
  int disconnects_ = 0;
};

// What the page would be sent, in order.
class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, Json payload) override {
    {
      std::lock_guard lk(mu_);
      events_.push_back({event, std::move(payload)});
    }
    cv_.notify_all();
  }
  std::vector<BrokerCall> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.op);
    return out;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.op == name) out.push_back(e.args);
    return out;
  }
  // Waits until `pred(events)` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<BrokerCall>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool wait_count(const std::string& name, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_for(
        [&](const std::vector<BrokerCall>& evs) {
          size_t k = 0;
          for (auto& e : evs) k += e.op == name;
          return k >= n;
        },
        limit);
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BrokerCall> events_;
};

// The reconnect backoff's clock in a test: every wait is recorded, and lasts until
// the test lets that much time pass (or not at all, while `passing`). Never waits
// real time, except to see a stop (the session's own condition, polled).
class BackoffClock {
 public:
  // From now on a wait lasts until advance() lets its time pass.
  void hold() {
    std::lock_guard lk(mu_);
    passing_ = false;
  }
  GuiState::BackoffWait wait_fn() {
    return [this](std::chrono::milliseconds limit, const std::function<bool()>& stop) {
      wait(limit, stop);
    };
  }
  // The waits asked for, in order.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // Lets `by` pass for the waits in progress.
  void advance(std::chrono::milliseconds by) {
    {
      std::lock_guard lk(mu_);
      now_ += by;
    }
    cv_.notify_all();
  }
  // Until a wait of `limit` is in progress; false after `bound` of real time.
  bool wait_for_waiter(std::chrono::milliseconds limit,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return waiting_ == limit; });
  }
  bool idle() const {
    std::lock_guard lk(mu_);
    return !waiting_;
  }

 private:
  void wait(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    std::unique_lock lk(mu_);
    waits_.push_back(limit);
    if (passing_) {
      now_ += limit;
      return;
    }
    const auto until = now_ + limit;
    waiting_ = limit;
    cv_.notify_all();
    while (now_ < until && !stop()) cv_.wait_for(lk, std::chrono::milliseconds(1));
    waiting_.reset();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool passing_ = true;
  std::chrono::milliseconds now_{0};
  std::optional<std::chrono::milliseconds> waiting_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A GuiState wired to a TestBroker whose stream the test feeds.
struct Harness {
  std::shared_ptr<TestBroker> broker = std::make_shared<TestBroker>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Reconnects wait on it: the real backoff, none of its time. (Declared before the
  // state, whose session thread may wait on it until the state goes.)
  BackoffClock backoff;
  std::shared_ptr<GuiState> gs = std::make_shared<GuiState>();
  std::optional<EventSender> feed;  // the adapter's sending end (guarded by mu)
  AppState initial;
  bool stream_fails = false;
  std::optional<Error> connect_error;
  // Answers of the next connects, in order (then connect_error applies).
  std::deque<std::optional<Error>> connect_script;
  // Runs at the start of every connect (a slow login).
  std::function<void(const Config&)> on_connect;
  // Runs next, as the adapter's steps would: an error ends the connect with it.
  std::function<Status(const ConnectProgress&)> steps;
  std::mutex mu;
  std::vector<std::string> lifecycle;  // "connect" / "disconnect", in order (guarded by mu)

  Harness() {
    gs->pump_wait = std::chrono::milliseconds(50);
    gs->backoff_wait = backoff.wait_fn();
    broker->on_lifecycle = [this](const std::string& what) { note(what); };
    gs->connector = [this](const Config& cfg,
                           const ConnectProgress& progress) -> Result<BrokerSession> {
      if (on_connect) on_connect(cfg);
      if (steps)
        if (auto st = steps(progress); !st) return st.error();
      note("connect");
      std::optional<Error> answer = connect_error;
      {
        std::lock_guard lk(mu);
        if (!connect_script.empty()) {
          answer = connect_script.front();
          connect_script.pop_front();
        }
      }
      if (answer) return *answer;
      auto [tx, rx] = EventChannel::make();
      {
        std::lock_guard lk(mu);
        feed = std::move(tx);
      }
      BrokerSession s;
      s.initial_state = initial;
      s.handle = broker;
      s.streamer = std::make_unique<ChannelStreamer>(std::move(rx), stream_fails);
      return s;
    };
  }
  void note(const std::string& what) {
    std::lock_guard lk(mu);
    lifecycle.push_back(what);
  }
  std::vector<std::string> lifecycle_log() {
    std::lock_guard lk(mu);
    return lifecycle;
  }
  // The adapter's reader ends: the channel closes.
  void drop_feed() {
    std::lock_guard lk(mu);
    feed.reset();
  }
  // Journals started along the way, so none outlives the test's HOME.
  std::vector<OrderLogger> journals;

  ~Harness() {
    if (auto l = gs->order_logger.get()) journals.push_back(*l);
    if (gs->handle.get().handle || gs->session.phase() != SessionPhase::Disconnected)
      disconnect_session(*gs, *sink);
    drop_feed();
    gs->wait_pumps_idle(std::chrono::seconds(5));
    for (auto& l : journals) l.flush_and_stop(std::chrono::seconds(5));
  }

  CommandContext ctx() { return CommandContext{gs, sink, nullptr}; }
  Reply call(const std::string& name, const Json& args = Json::object()) {
    auto c = ctx();
    return invoke_command(c, name, args);
  }
  // Puts the held state and a handle in place without running connect.
  void install(AppState st) {
    gs->state.set(std::move(st));
    gs->handle.with([&](HandleSlot& slot) { slot.handle = broker; });
    // Up as a connect leaves it, its lists loaded.
    auto generation = gs->session.transition(SessionEvent::Connect);
    (void)gs->session.transition(SessionEvent::Opened, generation);
    (void)gs->session.transition(SessionEvent::Loaded, generation);
  }
  void send(BrokerEvent ev) {
    std::lock_guard lk(mu);
    if (feed) feed->send(std::move(ev));
  }
};

inline Account account(const std::string& id, std::optional<bool> paper = true) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

inline Instrument instrument(
    const std::string& symbol, const std::string& id,
    std::optional<std::map<std::string, std::string>> fields = std::nullopt) {
  Instrument i;
  i.symbol = symbol;
  i.id = id;
  i.description = symbol + " Inc";
  i.additional_fields = std::move(fields);
  return i;
}

inline Position position(std::optional<std::string> symbol, std::optional<double> qty,
                         std::optional<std::string> code = std::nullopt) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  if (code) p.position_key = PositionKey{std::nullopt, code};
  return p;
}

inline Order order(std::optional<std::string> id, std::optional<int64_t> version,
                   const std::string& instrument = "AAPL") {
  Order o;
  o.order_id = std::move(id);
  o.version = version;
  o.instrument = instrument;
  o.side = "BUY";
  o.order_type = "LIMIT";
  o.status = "WORKING";
  o.quantity = 10;
  o.limit_price = 101.5;
  o.tif = "DAY";
  return o;
}

// A state with one paper account "A1" (current), one live account "L1", a few
// instruments and positions.
inline AppState trading_state() {
  AppState st;
  st.current_account = account("A1", true);
  st.accounts = {account("A1", true), account("L1", false), account("N1", std::nullopt)};
  st.instruments = {
      instrument("AAPL", "1001", std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}}),
      instrument("AAPLW", "1002"), instrument("MSFT", "2001"), instrument("TSLA", "3001")};
  st.positions = {position("AAPL", 100), position("TSLA", -50), position("GOOG", std::nullopt),
                  position(std::nullopt, 101, std::string("IBM"))};
  st.positions_status = ListStatus::Known;
  st.orders_status = ListStatus::Known;
  return st;
}

}  // namespace quillon::test
