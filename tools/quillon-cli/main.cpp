// quillon-cli: connects with the broker the configuration names (keyring credentials)
// and either prints the first snapshot and every broker event as JSON lines, or runs one
// broker request and prints the reply.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/config.h"
#include "core/connect.h"
#include "core/json.h"
#include "core/order.h"
#include "tools/quillon-cli/event_json.h"

namespace {

using namespace quillon;

void print_line(const Json& value) {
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
  std::_Exit(code);
}

Result<BrokerSession> connect_configured() {
  auto config = Config::load();
  if (!config) return config.error();
  return connect_broker(*config);
}

// How long the stream's threads may take to end once the session is told to stop.
constexpr std::chrono::seconds kStopBound{10};

volatile std::sig_atomic_t g_signal = 0;
extern "C" void on_stop_signal(int sig) { g_signal = sig; }

// SIGINT and SIGTERM end the stream loop instead of the process, so the session's
// threads are stopped and joined before exit.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Stops the session and joins its reader; false when the reader did not end in time.
bool stop_stream(BrokerSession& session, StreamStart& stream) {
  session.handle->disconnect();
  stream.events = EventReceiver();
  return stream.reader.join_for(kStopBound);
}

int run_stream(std::optional<double> seconds) {
  // Caught before anything is printed: a caller may signal as soon as it sees output.
  catch_stop_signals();
  auto session = connect_configured();
  if (!session) return fail(session.error());
  print_line(session->initial_state.snapshot());
  auto started = session->streamer->start();
  if (!started) return fail(started.error());
  StreamStart stream = std::move(started).value();

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (seconds) deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
  std::string lost_reason = "the broker stream ended";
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
      wait = std::min(wait, left);
    }
    BrokerEvent ev;
    switch (stream.events.recv_timeout(wait, ev)) {
      case EventChannel::RecvStatus::Value:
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
  if (!stop_stream(*session, stream)) {
    std::cerr << "quillon-cli: the stream did not stop within " << kStopBound.count() << " s" << std::endl;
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
  if constexpr (std::is_same_v<decltype(result), Status>) {
    std::cout << "ok" << std::endl;
  } else if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>, std::string>) {
    std::cout << result.value() << std::endl;
  } else {
    print_line(result.value());
  }
  return 0;
}

Result<OrderRequest> order_request(const std::string& symbol, const std::string& side, double quantity,
                                   const std::string& type, std::optional<double> limit, std::optional<double> stop,
                                   const std::string& tif, const std::optional<std::string>& effect,
                                   const std::optional<std::string>& instrument_id) {
  OrderRequest r;
  r.symbol = symbol;
  auto s = parse_side(side, true);
  if (!s) return s.error();
  r.side = *s;
  auto t = parse_order_type(type, true);
  if (!t) return t.error();
  r.type = *t;
  auto f = parse_tif(tif, true);
  if (!f) return f.error();
  r.tif = *f;
  if (effect) {
    auto e = parse_position_effect(*effect, true);
    if (!e) return e.error();
    r.position_effect = *e;
  }
  r.quantity = quantity;
  r.limit_price = limit;
  r.stop_price = stop;
  r.instrument_id = instrument_id;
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quillon-cli: talk to the configured broker from the command line"};
  app.require_subcommand(1);

  std::optional<double> seconds;
  auto* stream = app.add_subcommand("stream", "print the first snapshot and every broker event as JSON lines");
  stream->footer(
      "Exit status: 0 when --seconds ran out, 1 when the connection was lost or could not be made, "
      "130 after SIGINT, 143 after SIGTERM (the session is stopped cleanly in every case).");
  stream->add_option("--seconds", seconds, "stop after this many seconds");

  std::string symbol, side, order_type = "MARKET", tif = "DAY";
  double quantity = 0;
  std::optional<double> limit, stop;
  std::optional<std::string> effect, instrument_id;
  auto* order = app.add_subcommand("order", "place one order (words in any letter case)");
  order->add_option("symbol", symbol)->required();
  order->add_option("side", side, "BUY or SELL")->required();
  order->add_option("quantity", quantity, "a number above zero")->required();
  order->add_option("--type", order_type, "MARKET (default), LIMIT, STOP or STOP_LIMIT");
  order->add_option("--limit", limit, "limit price (LIMIT, STOP_LIMIT)");
  order->add_option("--stop", stop, "stop price (STOP, STOP_LIMIT)");
  order->add_option("--tif", tif, "time in force: DAY (default), GTC or IOC");
  order->add_option("--effect", effect, "position effect: OPENING or CLOSING");
  order->add_option("--instrument-id", instrument_id);

  std::string account, order_id;
  auto* cancel = app.add_subcommand("cancel", "cancel one order");
  cancel->add_option("account", account)->required();
  cancel->add_option("order_id", order_id, "order chain id (DXtrade) or order id")->required();

  std::string position_code;
  auto* close = app.add_subcommand("close", "close one position");
  close->add_option("position_code", position_code)->required();
  close->add_option("symbol", symbol)->required();

  std::string query;
  auto* search = app.add_subcommand("search", "search symbols");
  search->add_option("query", query)->required();

  auto* info = app.add_subcommand("info", "show one instrument");
  info->add_option("symbol", symbol)->required();

  std::vector<std::string> symbols, remove;
  std::string kind = "quotes";
  auto* subscribe = app.add_subcommand("subscribe", "ask for market data of symbols");
  subscribe->add_option("symbols", symbols)->required();
  subscribe->add_option("--kind", kind, "quotes, depth or timeandsale")
      ->check(CLI::IsMember({"quotes", "depth", "timeandsale"}));
  subscribe->add_option("--remove", remove, "symbols to stop (depth, timeandsale)");

  int64_t locate_qty = 0;
  std::string destination;
  auto* locate = app.add_subcommand("locate", "request a short locate");
  locate->add_option("symbol", symbol)->required();
  locate->add_option("quantity", locate_qty)->required();
  locate->add_option("--destination", destination);

  std::string locate_id;
  auto* accept = app.add_subcommand("accept", "accept a quoted short locate");
  accept->add_option("locate_id", locate_id)->required();
  auto* decline = app.add_subcommand("decline", "decline a quoted short locate");
  decline->add_option("locate_id", locate_id)->required();

  CLI11_PARSE(app, argc, argv);

  int code = 0;
  if (*stream) {
    code = run_stream(seconds);
  } else if (*order) {
    // Checked before connecting: a word that is not an order never reaches a broker.
    auto request = order_request(symbol, side, quantity, order_type, limit, stop, tif, effect, instrument_id);
    if (!request) finish(fail(request.error()));
    code = run_once([&](BrokerHandle& h) { return h.place_order(*request); });
  } else if (*cancel) {
    code = run_once([&](BrokerHandle& h) { return h.cancel_order(account, order_id); });
  } else if (*close) {
    code = run_once([&](BrokerHandle& h) { return h.close_position(position_code, symbol); });
  } else if (*search) {
    code = run_once([&](BrokerHandle& h) -> Result<Json> {
      auto found = h.search_symbol(query);
      if (!found) return found.error();
      return suggest_json(*found);
    });
  } else if (*info) {
    code = run_once([&](BrokerHandle& h) -> Result<Json> {
      auto found = h.get_instrument_info(symbol);
      if (!found) return found.error();
      return Json(*found);
    });
  } else if (*subscribe) {
    code = run_once([&](BrokerHandle& h) {
      if (kind == "depth") return h.subscribe_depth(symbols, remove);
      if (kind == "timeandsale") return h.subscribe_timeandsale(symbols, remove);
      return h.subscribe_quotes(symbols);
    });
  } else if (*locate) {
    code = run_once([&](BrokerHandle& h) { return h.request_short_locate(symbol, locate_qty, destination); });
  } else if (*accept) {
    code = run_once([&](BrokerHandle& h) { return h.accept_short_locate(locate_id); });
  } else if (*decline) {
    code = run_once([&](BrokerHandle& h) { return h.decline_short_locate(locate_id); });
  }
  finish(code);
}
