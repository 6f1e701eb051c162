// DxtradeSim: a simulated DXtrade server on loopback (HTTP + Atmosphere WebSocket on one
// port) with a small market behind it; the test peer of the DXtrade adapter and the demo
// backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quillon::sim {

struct DxSimOptions {
  uint16_t port = 0;  // 0: the system picks one; the server binds 127.0.0.1 only
  std::string username = "demo", password = "demo";
  std::optional<std::string> tls_cert_file, tls_key_file;  // both set: https + wss
  int quote_interval_ms = 500;  // market step period; 0: quotes move only on step_market()
  uint32_t seed = 1;            // drives the price walk, ids, tokens and book sizes

  // WebSocket framing: every message is written "len|json". With batch_messages > 1, up to
  // that many messages that leave together share one frame ("len|json" pieces back to
  // back, as the Atmosphere framework batches them).
  int batch_messages = 1;
  bool echo_keepalive = true;  // answer the client's "X" keep-alive with an "X" frame
  int ping_interval_ms = 0;    // > 0: the server pings every socket this often
  // Orders carry the requestId they were placed with as their clientOrderId; false:
  // they carry none, as a server that keeps request ids to itself would write them.
  bool echo_client_order_id = true;
  // Message types left out of the messages a new socket receives (e.g. "ACCOUNTS").
  std::vector<std::string> omit_initial_types;

  // HTTP session.
  bool csrf_in_login_page = true;  // false: the login page carries no csrf meta element
  bool require_auth = true;        // /api/* needs the session cookie and the CSRF token
  std::string initial_account = "1001";

  // Short locates: PRICE_INQUIRED, then an offer after quote_delay, valid for ttl.
  int locate_quote_delay_ms = 300;
  int locate_ttl_ms = 30000;
  // "order": SHORT_LOCATE_ORDER messages (a decline goes out as SHORT_LOCATE_UPDATE);
  // "update": every step as SHORT_LOCATE_UPDATE / SHORT_LOCATE_QUOTE.
  std::string locate_style = "order";

  // Market data of subscribed symbols, each on its own timer (0: off). A depth tick
  // changes a few levels of each watched book and sends it; a print tick sends one to
  // three prints; now and then (about every burst_interval_ms) a burst of 10 to 50
  // prints a few milliseconds apart sweeps one side. Books always start at the quote
  // and prints happen at the bid, the ask or between them.
  int depth_interval_ms = 200;
  int print_interval_ms = 250;
  int burst_interval_ms = 8000;

  int metrics_every_steps = 4;  // ACCOUNT_METRICS for accounts with positions every N steps
  bool verbose = false;         // one stderr line per HTTP request
  // "gzip", "deflate", "br" or "zstd": /api/* answers are sent with that Content-Encoding
  // when the request's Accept-Encoding lists it. Empty: never compressed.
  std::string compress;
};

// One HTTP request as the server received it.
struct RecordedRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
};

class DxtradeSim {
 public:
  explicit DxtradeSim(DxSimOptions options);
  ~DxtradeSim();
  DxtradeSim(const DxtradeSim&) = delete;
  DxtradeSim& operator=(const DxtradeSim&) = delete;

  uint16_t port() const;         // valid after start()
  std::string base_url() const;  // "http://127.0.0.1:<port>" (https with TLS)
  void start();                  // binds and starts the server thread; throws on bind failure
  void stop();                   // closes everything and joins; idempotent

  std::vector<RecordedRequest> requests() const;  // every HTTP request except /__sim/*
  std::vector<std::string> ws_messages() const;   // every text frame clients sent
  // Payloads of the pongs clients sent; the server's pings (ping_interval_ms) carry
  // "ping-1", "ping-2", ...
  std::vector<std::string> ws_pongs() const;
  void clear_records();

  // The simulator's controls are these methods, and the same over HTTP as POST
  // /__sim/<name> with a JSON object: fail {path, status, body, content_type, times,
  // headers}, fault-after {path, fault: delay|drop|broken-body|status, delay_ms, times,
  // status, body}, rate-limit {path, retry_after, times, for_ms}, redirect {path, to,
  // status, times}, switch-mode {account, mode, message, delay_ms}, push {type,
  // accountId, body}, push-raw (the frame as the body), drop-sockets {abrupt}, silent
  // {silent}, step {steps}, set-price {symbol, bid, ask}, fill {orderId, quantity, price},
  // cancel-delay {delay_ms}, market-data {...}, prints {symbol, count, sweep},
  // clear-failures, reset; GET requests, ws-messages, ws-pings,
  // ws-pongs, state. A rule's path ending in "*" matches every path it starts.

  // The requests to `path` (any method; "/" is the login page, "/client/connector" the
  // socket) answer this instead. times < 0: until clear_failures(); otherwise that many.
  // status 0 closes the connection without an answer. `headers` go out as well (for
  // example a Location with a 302).
  void fail(const std::string& path, int status, std::string body,
            std::string content_type = "application/json", int times = -1,
            std::vector<std::pair<std::string, std::string>> headers = {});
  void clear_failures();

  // What goes wrong with the answer to a request the server has already acted on (an
  // order placed stays placed, a switch made stays made).
  enum class AfterFault {
    Delay,       // the answer comes delay_ms late (a slow pre-check, an order past its bound)
    Drop,        // the connection closes without an answer
    BrokenBody,  // a 200 whose body is cut short: it announces more bytes than it sends
    Status,      // an error page with `status` (a gateway's 502: the order is placed and
                 // streamed all the same)
  };
  // Applies `fault` to the next `times` requests to `path` (times < 0: until
  // clear_failures(), which clears these too).
  void fault_after(const std::string& path, AfterFault fault, int delay_ms = 0, int times = 1,
                   int status = 502);
  // A server that sheds load: 429 "Too many requests", with a Retry-After of
  // `retry_after` (seconds or an HTTP date) when given, without acting on the request;
  // for the next `times` requests to `path`, or for all of them during `for_time`.
  void rate_limit(const std::string& path, std::optional<std::string> retry_after, int times = 1,
                  std::optional<std::chrono::milliseconds> for_time = std::nullopt);
  // Requests to `path` are answered `status` with a Location on the origin `to` (e.g.
  // another simulator's base_url()), same path and query, without acting on them; for
  // `times` requests (times < 0: until clear_failures()).
  void redirect(const std::string& path, std::string to, int status = 302, int times = -1);

  // Sends one message to every socket, framed as usual.
  void push(const std::string& type, const Json& body, std::optional<std::string> account_id = {});
  void push_raw(const std::string& frame_text);  // one text frame, sent as given
  void drop_sockets(bool abrupt = false);        // close frame, or abrupt: TCP reset without one
  // Silent: every socket, open or opened later, stays open but the server sends nothing
  // on it and reads nothing from it (pings go unanswered), as when a network path dies.
  // Back from silence, those sockets are reset and new ones work as usual.
  void set_silent(bool silent);
  // Payloads of the pings clients sent.
  std::vector<std::string> ws_pings() const;
  int websocket_count() const;
  bool wait_websocket_count(int n, std::chrono::milliseconds timeout) const;

  // How the server treats a switch to `account` from now on: Refuse answers 403 with
  // `message` (the session keeps its account); Unconfirmed switches the session but
  // sends nothing about it on the sockets; Slow acts only `delay_ms` after the request
  // came (until then the session keeps its account, and the answer and the sockets'
  // confirmation both come that late); LateConfirmation switches and answers at once
  // and confirms on the sockets `delay_ms` later; Normal undoes any of them.
  enum class SwitchMode { Normal, Refuse, Unconfirmed, Slow, LateConfirmation };
  void set_switch_mode(const std::string& account, SwitchMode mode, std::string message = "",
                       int delay_ms = 0);

  // Market controls.
  void step_market(int steps = 1);  // as many quote timer steps, at once
  // Sets a symbol's quote (fills orders it crosses, pushes QUOTE); false: unknown symbol.
  bool set_price(const std::string& symbol, double bid, double ask);
  // Fills `quantity` whole shares of a working order at `price` (else at its limit, or
  // the quote on its side when it has none), as the market fills a resting order part by part: the
  // order stays working for the rest and its row goes out with the position. False for an unknown
  // or finished order, or a quantity that is not a whole number in 1..remaining.
  bool fill_order(const std::string& order_id, double quantity,
                  std::optional<double> price = std::nullopt);
  // Cancels are answered at once but take effect `delay_ms` later (0: at once, as
  // usual); a fill in between wins and the cancel then does nothing.
  void set_cancel_delay(int delay_ms);
  Json state() const;  // accounts, positions, orders, locates, quotes, sessions
  // Sets the market-data timers (the DxSimOptions fields of the same names); a negative
  // value leaves that one as it is.
  void set_market_data_rates(int depth_interval_ms, int print_interval_ms, int burst_interval_ms);
  // Sends `count` prints (1..50) of `symbol` now to its watchers: a sweep of one side
  // a millisecond apart, or else at the bid, the ask and between. False for an unknown
  // symbol or a count out of range.
  bool print_burst(const std::string& symbol, int count, bool sweep);

  struct Impl;  // the server, defined with it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::sim
