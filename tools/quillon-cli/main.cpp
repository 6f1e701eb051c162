// quillon-cli: connects with the broker the configuration names (keyring credentials)
// and either prints the first snapshot and every broker event as JSON lines, or runs one
// broker request and prints the reply.
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/config.h"
#include "core/connect.h"
#include "core/json.h"
#include "core/order.h"
#include "core/trading/flatten.h"
#include "tools/quillon-cli/event_json.h"
#include "tools/quillon-cli/live_account.h"

namespace {

using namespace quillon;

void print_line(const Json& value) {
  // dump(-1, ...) writes compact JSON on one line, and the replace handler substitutes invalid
  // UTF-8 instead of throwing, so each value is exactly one output line; endl flushes it so a
  // reader sees it at once.
  std::cout << value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) << std::endl;
}

int fail(const Error& error) {
  std::cerr << "quillon-cli: " << error.display() << std::endl;
  return 1;
}

// Ends the process at once: a reader thread may still be waiting on its socket.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // std::_Exit runs no destructors or atexit handlers, which is why both C++ streams and C stdio
  // are flushed by hand first.
  std::_Exit(code);
}

Result<BrokerSession> connect_configured() {
  auto config = Config::load();
  // A configuration that fails to load is reported as is; no connection is tried.
  if (!config) return config.error();
  return connect_broker(*config);
}

// Exit statuses of the trading commands.
constexpr int kExitFailed = 1;   // the broker refused, or the request failed
constexpr int kExitRefused = 2;  // the trader's own rules refused it: nothing was sent

int refuse(const std::string& why) {
  std::cerr << "quillon-cli: " << why << std::endl;
  return kExitRefused;
}

// Bounds of the trading commands' waits.
constexpr std::chrono::seconds kPositionsWait{15};  // the positions, after the connect
constexpr std::chrono::seconds kQuoteWait{5};       // a quote to price an order

// How long the stream's threads may take to end once the session is told to stop.
constexpr std::chrono::seconds kStopBound{10};

// volatile sig_atomic_t is the type a signal handler may store to; the stream loop polls it at
// least every 200 ms.
volatile std::sig_atomic_t g_signal = 0;
extern "C" void on_stop_signal(int sig) {
  g_signal = sig;
}

// SIGINT and SIGTERM end the stream loop instead of the process, so the session's
// threads are stopped and joined before exit.
void catch_stop_signals() {
  // sa_flags stays zero, so the handler stays installed and a second signal only records its
  // number again.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Stops the session and joins its reader; false when the reader did not end in time.
bool stop_stream(BrokerSession& session, StreamStart& stream) {
  session.handle->disconnect();
  // Order matters: the disconnect comes first, then the receiver is replaced with an empty one so
  // the reader no longer has a live receiver, and only then is the reader joined, for at most
  // kStopBound.
  stream.events = EventReceiver();
  return stream.reader.join_for(kStopBound);
}

// The market data `stream` watches besides the account: quotes of some symbols, one
// symbol's book, one symbol's prints.
struct Watch {
  std::vector<std::string> quotes;
  std::optional<std::string> depth, tape;

  // Subscribes quotes, book, then prints, and returns the first failure; subscriptions already
  // made are not undone here, which is why the caller stops the stream on failure.
  Status subscribe(BrokerHandle& h) const {
    if (!quotes.empty())
      if (auto s = h.subscribe_quotes(quotes); !s) return s;
    if (depth)
      if (auto s = h.subscribe_depth({*depth}, {}); !s) return s;
    if (tape)
      if (auto s = h.subscribe_timeandsale({*tape}, {}); !s) return s;
    return {};
  }
  // Gives the lines back, so a gateway's limited market-data lines are not held by a
  // session that is about to end (failures only logged: the stream ends anyway).
  void release(BrokerHandle& h) const {
    auto warn = [](const char* what, const Status& s) {
      if (!s)
        std::cerr << "quillon-cli: releasing " << what << ": " << s.error().display() << std::endl;
    };
    // Each line is released by an empty add list and the held symbol as the remove list; quotes
    // are released by subscribing to an empty list.
    if (!quotes.empty()) warn("the quotes", h.subscribe_quotes({}));
    if (depth) warn("the book", h.subscribe_depth({}, {*depth}));
    if (tape) warn("the prints", h.subscribe_timeandsale({}, {*tape}));
  }
};

int run_stream(std::optional<double> seconds, const Watch& watch) {
  // Caught before anything is printed: a caller may signal as soon as it sees output.
  catch_stop_signals();
  auto session = connect_configured();
  if (!session) return fail(session.error());
  // Printed before the stream starts, so the snapshot is always the first output line.
  print_line(session->initial_state.snapshot());
  auto started = session->streamer->start();
  if (!started) return fail(started.error());
  StreamStart stream = std::move(started).value();
  if (auto subscribed = watch.subscribe(*session->handle); !subscribed) {
    (void)stop_stream(*session, stream);
    return fail(subscribed.error());
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (seconds)
    deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
  std::string lost_reason = "the broker stream ended";
  // -1 means still running; the loop ends with 0 at the deadline, 1 when the channel closes, or
  // 128 plus the signal number, e.g. 130 for SIGINT (2) and 143 for SIGTERM (15).
  int code = -1;
  while (code < 0) {
    if (g_signal != 0) {
      code = 128 + g_signal;
      break;
    }
    auto wait = std::chrono::milliseconds(200);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        code = 0;
        break;
      }
      // The wait shrinks to what is left, e.g. 80 ms left gives an 80 ms wait, so the deadline is
      // not overshot by up to 200 ms.
      wait = std::min(wait, left);
    }
    BrokerEvent ev;
    switch (stream.events.recv_timeout(wait, ev)) {
      case EventChannel::RecvStatus::Value:
        // The last ConnectionLost reason is kept for the message printed once the channel closes.
        if (auto* lost = std::get_if<event::ConnectionLost>(&ev)) lost_reason = lost->reason;
        print_line(cli::event_json(ev));
        break;
      case EventChannel::RecvStatus::Timeout:
        break;
      case EventChannel::RecvStatus::Closed:
        std::cerr << "quillon-cli: connection lost: " << lost_reason << std::endl;
        code = 1;
        break;
    }
  }
  // After a lost connection there is nothing to give back; otherwise the subscriptions are
  // released before the stop.
  if (code != 1) watch.release(*session->handle);
  if (!stop_stream(*session, stream)) {
    std::cerr << "quillon-cli: the stream did not stop within " << kStopBound.count() << " s"
              << std::endl;
    // A reader that would not join turns a deadline exit of 0 into 1, and the process ends at once
    // through finish because that thread is still running.
    finish(code == 0 ? 1 : code);
  }
  return code;
}

// Connects, runs one request and prints its reply (text as is, anything else as JSON).
template <class Op>
int run_once(Op op) {
  auto session = connect_configured();
  if (!session) return fail(session.error());
  auto result = op(*session->handle);
  if (!result) return fail(result.error());
  // The output is chosen at compile time from the reply's type: a Status prints "ok", a string
  // prints raw, anything else prints as one JSON line.
  if constexpr (std::is_same_v<decltype(result), Status>) {
    std::cout << "ok" << std::endl;
  } else if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>, std::string>) {
    std::cout << result.value() << std::endl;
  } else {
    print_line(result.value());
  }
  return 0;
}

// What the command line gave, bound to the subcommands' options by the parser.
struct Args {
  // One instance is shared by every subcommand; each action reads only the fields its own options
  // fill, and the defaults stand when an option is absent.
  std::optional<double> seconds;
  std::string symbol, side, order_type = "MARKET", tif = "DAY";
  double quantity = 0;
  std::optional<double> limit, stop;
  std::optional<double> trail_amount, trail_percent, limit_offset, stop_loss, take_profit;
  std::optional<double> new_quantity;
  std::optional<std::string> effect, instrument_id;
  std::string account, order_id, position_code, query;
  std::vector<std::string> symbols, remove, quotes;
  std::optional<std::string> depth, tape;
  std::string kind = "quotes";
  double flat_wait = 30;
  int64_t locate_qty = 0;
  std::string destination, locate_id;
};

// What sent an order from here: the command line, at the moment it was started.
OrderOrigin cli_origin() {
  // Milliseconds since the epoch at the moment the request or change is built.
  return OrderOrigin{"cli", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()};
}

// Parses each word with the true flag (the order help promises any letter case) and returns the
// first parse error; position_effect stays unset unless --effect was given, and checked_order
// validates the whole request last.
Result<OrderRequest> order_request(const Args& a) {
  OrderRequest r;
  r.symbol = a.symbol;
  auto s = parse_side(a.side, true);
  if (!s) return s.error();
  r.side = *s;
  auto t = parse_order_type(a.order_type, true);
  if (!t) return t.error();
  r.type = *t;
  auto f = parse_tif(a.tif, true);
  if (!f) return f.error();
  r.tif = *f;
  if (a.effect) {
    auto e = parse_position_effect(*a.effect, true);
    if (!e) return e.error();
    r.position_effect = *e;
  }
  r.quantity = a.quantity;
  r.limit_price = a.limit;
  r.stop_price = a.stop;
  r.trail_amount = a.trail_amount;
  r.trail_percent = a.trail_percent;
  r.limit_offset = a.limit_offset;
  r.stop_loss = a.stop_loss;
  r.take_profit = a.take_profit;
  r.instrument_id = a.instrument_id;
  r.origin = cli_origin();
  return checked_order(std::move(r));
}

Json suggest_json(const std::vector<SymbolSuggest>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    Json j = Json::object();
    j["id"] = s.id ? Json(*s.id) : Json();
    j["symbol"] = s.symbol ? Json(*s.symbol) : Json();
    j["description"] = s.description ? Json(*s.description) : Json();
    j["instrumentType"] = s.instrument_type ? Json(*s.instrument_type) : Json();
    j["exchange"] = s.exchange ? Json(*s.exchange) : Json();
    j["tickSize"] = s.tick_size ? Json(*s.tick_size) : Json();
    out.push_back(std::move(j));
  }
  return out;
}

// What the chosen subcommand runs once the whole line is parsed; its exit status.
using Action = std::function<int()>;

CLI::App* add_command(CLI::App& app, Action& chosen, const char* name, const char* about,
                      Action action) {
  CLI::App* sub = app.add_subcommand(name, about);
  // The callback only records the action; main runs it after the whole line parsed, so a parse
  // error never opens a connection.
  sub->callback([&chosen, action = std::move(action)] { chosen = action; });
  return sub;
}

void add_stream_command(CLI::App& app, Args& a, Action& chosen) {
  auto* stream = add_command(app, chosen, "stream",
                             "print the first snapshot and every broker event as JSON lines", [&a] {
                               return run_stream(a.seconds, Watch{a.quotes, a.depth, a.tape});
                             });
  stream->footer(
      "Exit status: 0 when --seconds ran out, 1 when the connection was lost or could not be made, "
      "130 after SIGINT, 143 after SIGTERM (the session is stopped cleanly in every case).");
  stream->add_option("--seconds", a.seconds, "stop after this many seconds");
  stream->add_option("--quotes", a.quotes, "also watch these symbols' quotes (PriceUpdate)");
  stream->add_option("--depth", a.depth, "also watch this symbol's book (DepthUpdate)");
  stream->add_option("--tape", a.tape, "also watch this symbol's prints (Trade)");
}

// Connects, follows the account's stream, and runs `act` on it once its positions are
// known: the trading commands decide on the same state the window would.
template <class Act>
int run_trading(Act act) {
  // Loaded here instead of through connect_configured because the trading rules come from the same
  // configuration.
  auto config = Config::load();
  if (!config) return fail(config.error());
  auto session = connect_broker(*config);
  if (!session) return fail(session.error());
  auto live = cli::LiveAccount::start(*session, TradingRules::from(*config));
  if (!live) return fail(live.error());
  int code = kExitFailed;
  // Nothing is traded until positions are known; if the wait fails, an ended stream is a lost
  // connection (exit 1) and a running one is a refusal (exit 2).
  if (!(*live)->wait_until([](const AppState& st) { return st.positions_known(); },
                           kPositionsWait)) {
    std::string ended = (*live)->ended();
    code = ended.empty() ? refuse("Blocked: positions not known; nothing was sent")
                         : fail(Error::io("connection lost: " + ended));
  } else {
    code = act(**live, *session->handle);
  }
  // Disconnecting before the LiveAccount is destroyed lets its destructor's reader join finish,
  // since that stream ends with the disconnect.
  session->handle->disconnect();
  live->reset();
  return code;
}

// Subscribes to `symbol`'s quotes and waits (bounded) for a fresh one, where the
// trader's limits need a price to check an order; without one the policy says so.
void await_quote(cli::LiveAccount& live, BrokerHandle& broker, const std::string& symbol) {
  RiskLimits limits = live.rules().limits;
  // Only limits that compare against a price need a quote, so without either no subscription is
  // made; a failed subscription or a timed-out wait is not an error here, as the policy reports a
  // missing price itself.
  if (!limits.max_order_notional && !limits.max_price_deviation_pct) return;
  if (!broker.subscribe_quotes({symbol})) return;
  (void)live.wait_until([&](const AppState& st) { return st.prices.count(symbol) > 0; },
                        kQuoteWait);
}

std::string upper_ascii(std::string s) {
  // toupper gets the char through unsigned char because a negative value other than EOF is
  // undefined for it.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The broker's answer to an order booked as `seq`: its reply printed, or the failure.
int report_answer(cli::LiveAccount& live, uint64_t seq, const std::string& symbol,
                  Result<std::string> reply) {
  // An empty failure means the broker took the order, so reply.value() below is read only on
  // success.
  std::string failure = live.answered(seq, symbol, reply);
  if (!failure.empty()) {
    std::cerr << "quillon-cli: " << failure << std::endl;
    return kExitFailed;
  }
  std::cout << reply.value() << std::endl;
  return 0;
}

// Checks the order as the window would and sends it once; a refusal sends nothing.
int place_checked(cli::LiveAccount& live, BrokerHandle& broker, OrderRequest order,
                  bool effect_given) {
  // Exits this process would hold end with it: only a broker that keeps them can
  // take a bracket from here.
  if (order.has_bracket() && !broker.native_brackets())
    return fail(Error::invalid(fmt::format(
        "{} keeps no bracket exits itself: enter brackets in the window, which holds them",
        broker.broker_name())));
  // The uppercased symbol is used for the quote, the check and the desk, but the order sent keeps
  // the symbol as typed; only its account id is copied back from the checked copy.
  const std::string sym = upper_ascii(order.symbol);
  await_quote(live, broker, sym);
  std::optional<std::string> refusal;
  uint64_t seq = 0;
  live.with_state([&](const AppState& st, OrderDesk& desk) {
    // The position effect is derived from the state only when --effect was not given.
    if (!effect_given) derive_order_fields(st, sym, order);
    OrderRequest as_checked = order;
    as_checked.symbol = sym;
    // Either a refusal text, or the order is booked on the desk under a sequence number that
    // report_answer later settles.
    auto booked = check_and_book(live.rules(), as_checked, st, desk, TradingClock::now());
    if (auto* r = std::get_if<std::string>(&booked))
      refusal = *r;
    else
      seq = std::get<uint64_t>(booked);
    order.account_id = as_checked.account_id;
  });
  if (refusal) return refuse(*refusal);
  return report_answer(live, seq, sym, broker.place_order(order));
}

// Checks what the change makes of the order as the window would, and sends it once.
int modify_checked(cli::LiveAccount& live, BrokerHandle& broker, const std::string& id,
                   const OrderChange& change) {
  std::optional<std::string> refusal;
  std::string account;
  bool working = false;
  live.with_state([&](const AppState& st, OrderDesk& desk) {
    const Order* row = working_order(st, id);
    auto becomes = row ? changed_order(*row, change) : std::nullopt;
    // An id that is not a working order and a change from which changed_order yields nothing both
    // end as "not working".
    if (!becomes) return;
    working = true;
    refusal = order_refusal(live.rules(), *becomes, st, desk, TradingClock::now());
    account = st.current_account_id().value_or("");
  });
  if (!working) return fail(Error::invalid("Order " + id + " is not working"));
  if (refusal) return refuse(*refusal);
  // A modify is checked against the rules but not booked on the desk, so its reply is printed
  // without going through answered.
  auto reply = broker.modify_order(account, id, change);
  if (!reply) return fail(reply.error());
  std::cout << *reply << std::endl;
  return 0;
}

int close_checked(cli::LiveAccount& live, BrokerHandle& broker, const std::string& code,
                  const std::string& symbol) {
  const std::string sym = upper_ascii(symbol);
  std::optional<std::string> refusal;
  std::string account;
  uint64_t seq = 0;
  live.with_state([&](const AppState& st, OrderDesk& desk) {
    auto now = TradingClock::now();
    // whole_close builds the closing order for the position or gives a refusal text; the order is
    // then checked and booked like a new one.
    auto whole = whole_close(st, desk, sym, code, now);
    if (auto* r = std::get_if<std::string>(&whole)) {
      refusal = *r;
      return;
    }
    OrderRequest order = std::get<OrderRequest>(whole);
    auto booked = check_and_book(live.rules(), order, st, desk, now);
    if (auto* r = std::get_if<std::string>(&booked))
      refusal = *r;
    else
      seq = std::get<uint64_t>(booked);
    account = order.account_id.value_or("");
  });
  if (refusal) return refuse(*refusal);
  // The broker gets the symbol as typed, while the desk booked the uppercased one.
  return report_answer(live, seq, sym, broker.close_position(account, code, symbol));
}

// Flattens, then waits for the broker to report flat with nothing working.
int flatten_and_wait(cli::LiveAccount& live, BrokerHandle& broker,
                     const std::optional<std::string>& symbol, double wait_secs) {
  FlattenReport report = flatten(live, broker, symbol);
  std::cout << report.summary() << std::endl;
  std::vector<std::string> standing;
  // The predicate also records what is still standing each time it runs.
  auto flat = [&](const AppState& st) {
    standing = still_standing(st, symbol);
    return standing.empty();
  };
  // --wait 30 gives a 30000 ms limit; fractions are kept to the millisecond.
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(wait_secs * 1000));
  if (live.wait_until(flat, limit)) {
    std::cout << "flat" << std::endl;
    return 0;
  }
  // Read again under the lock after the timeout, as the predicate may not have run since the last
  // change.
  live.with_state([&](const AppState& st, OrderDesk&) { standing = still_standing(st, symbol); });
  std::cerr << "quillon-cli: not flat after " << wait_secs << " s:";
  for (const auto& s : standing) std::cerr << " " << s << ";";
  std::cerr << std::endl;
  return kExitFailed;
}

constexpr const char* kTradingFooter =
    "Checked before sending by the trader's own rules (allow_live and [risk] in the "
    "configuration), as the window checks them; no flag bypasses them. Exit status: 0 when the "
    "broker took it, 1 when the broker refused or the request failed, 2 when the rules refused "
    "it (nothing was sent).";

void add_order_commands(CLI::App& app, Args& a, Action& chosen) {
  auto* order =
      add_command(app, chosen, "order", "place one order (words in any letter case)", [&a] {
        // Checked before connecting: a word that is not an order never reaches a broker.
        auto request = order_request(a);
        if (!request) return fail(request.error());
        return run_trading([&](cli::LiveAccount& live, BrokerHandle& h) {
          // The lambda runs inside run_trading before this action returns, so `request` is still
          // alive when it is used.
          return place_checked(live, h, *request, a.effect.has_value());
        });
      });
  order->footer(kTradingFooter);
  order->add_option("symbol", a.symbol)->required();
  order->add_option("side", a.side, "BUY or SELL")->required();
  order->add_option("quantity", a.quantity, "a number above zero")->required();
  order->add_option("--type", a.order_type,
                    "MARKET (default), LIMIT, STOP, STOP_LIMIT, TRAIL or TRAIL_LIMIT");
  order->add_option("--limit", a.limit, "limit price (LIMIT, STOP_LIMIT)");
  order->add_option("--stop", a.stop, "stop price (STOP, STOP_LIMIT)");
  order->add_option("--trail-amount", a.trail_amount, "trailing distance in price (TRAIL)");
  order->add_option("--trail-percent", a.trail_percent, "trailing distance in percent (TRAIL)");
  order->add_option("--limit-offset", a.limit_offset,
                    "TRAIL_LIMIT: the limit's distance beyond the trigger");
  order->add_option("--stop-loss", a.stop_loss,
                    "attach a protective stop (a bracket, with --take-profit or alone)");
  order->add_option("--take-profit", a.take_profit, "attach a take-profit limit (a bracket)");
  order->add_option("--tif", a.tif, "time in force: DAY (default), GTC or IOC");
  order->add_option("--effect", a.effect,
                    "position effect: OPENING or CLOSING (default: from the position held)");
  order->add_option("--instrument-id", a.instrument_id);

  auto* modify = add_command(app, chosen, "modify", "change one working order", [&a] {
    // new_quantity, limit and stop fill the change in that order; options left out stay unset.
    OrderChange change{a.new_quantity, a.limit, a.stop, cli_origin()};
    auto checked = checked_change(change);
    if (!checked) return fail(checked.error());
    return run_trading([&](cli::LiveAccount& live, BrokerHandle& h) {
      return modify_checked(live, h, a.order_id, *checked);
    });
  });
  modify->footer(kTradingFooter);
  modify->add_option("order_id", a.order_id, "order id (or DXtrade order chain id)")->required();
  modify->add_option("--quantity", a.new_quantity, "the order's new whole size");
  modify->add_option("--limit", a.limit, "new limit price");
  modify->add_option("--stop", a.stop, "new stop price");

  auto* cancel = add_command(app, chosen, "cancel", "cancel one order", [&a] {
    // Cancel goes straight to the broker with no rule check and no desk bookkeeping, unlike order,
    // modify and close.
    return run_once([&](BrokerHandle& h) { return h.cancel_order(a.account, a.order_id); });
  });
  cancel->add_option("account", a.account)->required();
  cancel->add_option("order_id", a.order_id, "order chain id (DXtrade) or order id")->required();

  auto* close = add_command(app, chosen, "close", "close one position", [&a] {
    return run_trading([&](cli::LiveAccount& live, BrokerHandle& h) {
      return close_checked(live, h, a.position_code, a.symbol);
    });
  });
  close->footer(kTradingFooter);
  close->add_option("position_code", a.position_code)->required();
  close->add_option("symbol", a.symbol)->required();

  auto* flat = add_command(
      app, chosen, "flatten",
      "cancel every working order, then close every position at market (of SYMBOL only, if given)",
      [&a] {
        std::optional<std::string> symbol;
        // An empty symbol means the whole account; a given one is uppercased before it reaches
        // flatten and still_standing.
        if (!a.symbol.empty()) symbol = upper_ascii(a.symbol);
        return run_trading([&](cli::LiveAccount& live, BrokerHandle& h) {
          return flatten_and_wait(live, h, symbol, a.flat_wait);
        });
      });
  flat->footer(
      "Exit status: 0 once the broker reports the account (or SYMBOL) flat with nothing working; "
      "1 with what is left otherwise.");
  flat->add_option("symbol", a.symbol);
  flat->add_option("--wait", a.flat_wait, "seconds to wait for the broker to report flat (30)");
}

void add_market_commands(CLI::App& app, Args& a, Action& chosen) {
  auto* search = add_command(app, chosen, "search", "search symbols", [&a] {
    return run_once([&](BrokerHandle& h) -> Result<Json> {
      auto found = h.search_symbol(a.query);
      if (!found) return found.error();
      return suggest_json(*found);
    });
  });
  search->add_option("query", a.query)->required();

  auto* info = add_command(app, chosen, "info", "show one instrument", [&a] {
    return run_once([&](BrokerHandle& h) -> Result<Json> {
      auto found = h.get_instrument_info(a.symbol);
      if (!found) return found.error();
      return Json(*found);
    });
  });
  info->add_option("symbol", a.symbol)->required();

  auto* subscribe = add_command(app, chosen, "subscribe", "ask for market data of symbols", [&a] {
    return run_once([&](BrokerHandle& h) {
      // The IsMember check allows only these three kinds, so the last branch serves "quotes";
      // --remove is passed only for depth and timeandsale.
      if (a.kind == "depth") return h.subscribe_depth(a.symbols, a.remove);
      if (a.kind == "timeandsale") return h.subscribe_timeandsale(a.symbols, a.remove);
      return h.subscribe_quotes(a.symbols);
    });
  });
  subscribe->add_option("symbols", a.symbols)->required();
  subscribe->add_option("--kind", a.kind, "quotes, depth or timeandsale")
      ->check(CLI::IsMember({"quotes", "depth", "timeandsale"}));
  subscribe->add_option("--remove", a.remove, "symbols to stop (depth, timeandsale)");
}

void add_locate_commands(CLI::App& app, Args& a, Action& chosen) {
  auto* locate = add_command(app, chosen, "locate", "request a short locate", [&a] {
    return run_once([&](BrokerHandle& h) {
      return h.request_short_locate(a.symbol, a.locate_qty, a.destination);
    });
  });
  locate->add_option("symbol", a.symbol)->required();
  locate->add_option("quantity", a.locate_qty)->required();
  locate->add_option("--destination", a.destination);

  auto* accept = add_command(app, chosen, "accept", "accept a quoted short locate", [&a] {
    return run_once([&](BrokerHandle& h) { return h.accept_short_locate(a.locate_id); });
  });
  accept->add_option("locate_id", a.locate_id)->required();
  auto* decline = add_command(app, chosen, "decline", "decline a quoted short locate", [&a] {
    return run_once([&](BrokerHandle& h) { return h.decline_short_locate(a.locate_id); });
  });
  decline->add_option("locate_id", a.locate_id)->required();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the password from the keyring.
  if (!forbid_core_dumps()) std::cerr << "quillon-cli: cannot disable core dumps\n";
  CLI::App app{"quillon-cli: talk to the configured broker from the command line"};
  // Exactly one subcommand is required, so none or two fail in the parser before any connection.
  app.require_subcommand(1);
  Args args;
  Action chosen;
  add_stream_command(app, args, chosen);
  add_order_commands(app, args, chosen);
  add_market_commands(app, args, chosen);
  add_locate_commands(app, args, chosen);
  // On a parse error, --help or similar, the macro prints and returns from main; only a clean
  // parse reaches the chosen action.
  CLI11_PARSE(app, argc, argv);
  // The exit goes through finish so a reader thread still blocked on its socket cannot hold the
  // process open; chosen stays empty only if no subcommand callback ran.
  finish(chosen ? chosen() : 0);
}
