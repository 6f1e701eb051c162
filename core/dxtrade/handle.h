// DxTradeHandle: a connected DXtrade session and its request operations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker.h"
#include "core/dxtrade/account.h"
#include "core/dxtrade/auth.h"
#include "core/dxtrade/http.h"
#include "core/dxtrade/order_rows.h"
#include "core/dxtrade/request_ids.h"
#include "core/dxtrade/unknown_outcomes.h"

namespace quillon::dxtrade {

// Bounds of the order operations (defaults are the production values).
struct OrderTiming {
  // The pre-check must answer within this, or the order is not sent: a server that slow
  // would send a market order out late.
  std::chrono::milliseconds precheck_timeout{3000};
  // An order or close whose outcome is unknown keeps an identical one from being sent
  // until the stream shows its order, or at most this long.
  std::chrono::milliseconds unknown_outcome_hold{60000};
  // A change cancels the order and sends the replacement once the stream shows the
  // cancel done; without that within this long nothing more is sent.
  std::chrono::milliseconds cancel_confirm_timeout{10000};
};

class DxTradeHandle : public BrokerHandle {
 public:
  DxTradeHandle(std::string base_url, std::string csrf_token, std::string atmosphere_tracking_id,
                std::shared_ptr<HttpAgent> agent, std::shared_ptr<CookieCell> cookies,
                std::shared_ptr<SessionAccount> account,
                std::shared_ptr<UnknownOutcomes> unknown_outcomes, bool allow_live,
                OrderTiming order_timing = {}, SwitchTiming switch_timing = {},
                std::shared_ptr<OrderRows> order_rows = nullptr);

  // The browser header set of every API request, values copied now.
  Headers auth_headers() const;
  // Logs the session's cookie names (never their values).
  void log_cookie_keys() const;
  // The body of a failed request (empty for a transport failure); merges the failure
  // response's cookies and logs what happened. Never fails.
  std::string extract_error_body(const HttpResult& failure) const;

  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  // DXtrade changes no order in place: the order is cancelled, and only once the
  // stream shows it cancelled does the replacement go out (the same symbol, side, type,
  // time in force and position effect; the change's size and prices, else the old
  // ones; the filled part deducted), through the same at-most-once path as
  // place_order. An order that filled or ended otherwise meanwhile is not replaced; a
  // cancel not confirmed within OrderTiming::cancel_confirm_timeout sends nothing more
  // and answers outcome unknown. Answers which order was cancelled and which replaced
  // it.
  Result<std::string> modify_order(const std::string& account_id, const std::string& order_id,
                                   const OrderChange& change) override;
  Result<std::string> close_position(const std::string& account_id,
                                     const std::string& position_code,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Switches the server session to another account of the login. Succeeds only once
  // the server has confirmed the switch on the socket; a refusal, or no confirmation
  // in time, fails and leaves the old account in place. A live account is refused
  // unless live trading is allowed.
  Status switch_account(const std::string& account_id) override;
  Status subscribe_quotes(const std::vector<std::string>& symbols) override;
  Status subscribe_depth(const std::vector<std::string>& symbols_to_add,
                         const std::vector<std::string>& symbols_to_remove) override;
  Status subscribe_timeandsale(const std::vector<std::string>& symbols_to_add,
                               const std::vector<std::string>& symbols_to_remove) override;
  const char* broker_name() const override { return "dxtrade"; }
  Status request_order_history(int64_t from, int64_t to) override;
  Status request_short_locate(const std::string& symbol, int64_t quantity,
                              const std::string& destination) override;
  Status accept_short_locate(const std::string& locate_id) override;
  Status decline_short_locate(const std::string& locate_id) override;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& atmosphere_tracking_id() const { return atmosphere_tracking_id_; }
  std::optional<std::string> default_stock_route() const { return account_->trading().stock_route; }
  bool allow_live() const { return allow_live_; }
  // The account the server last confirmed.
  std::optional<std::string> current_account_id() const;
  std::string cookie_header() const;

 private:
  // The confirmed account once no switch is under way; an error naming what was
  // `not_done` when the switch outlasts the wait.
  Result<SessionAccount::Trading> settled_account(std::string_view not_done) const;
  // One short-locate request: issue, accept or decline.
  Status short_locate(const char* what, const std::string& url);
  HttpResult send(const std::string& method, const std::string& url,
                  const std::optional<std::string>& body = std::nullopt,
                  const RequestLimits& limits = {}) const;
  // The second half of a change: waits for the cancelled order's final row and sends
  // `replacement` for what is left of `total` when the row says cancelled.
  Result<std::string> replace_cancelled(const std::string& account, const std::string& order_id,
                                        OrderRequest replacement, double total);
  // Sends an order or close request once, without following a redirect, and holds
  // it when its outcome is unknown.
  Result<std::string> send_once(const std::string& url, const Headers& headers,
                                const std::string& payload, UnknownRequest request,
                                std::string_view what);

  std::string base_url_;
  std::string csrf_token_;
  std::string atmosphere_tracking_id_;
  std::shared_ptr<HttpAgent> agent_;
  std::shared_ptr<CookieCell> cookies_;
  std::shared_ptr<SessionAccount> account_;
  std::shared_ptr<UnknownOutcomes> unknown_;
  std::shared_ptr<OrderRows> rows_;
  bool allow_live_;
  OrderTiming order_timing_;
  SwitchTiming switch_timing_;
  RequestIds request_ids_;
};

// What an order or close request (`what`) came to: the server's reply text when it
// accepted it (any 2xx, even one whose body could not be read); its refusal (a 4xx;
// a 429 as "rate limited by the server; not sent", with the wait the server asked
// for); an Http error when the request never left; OutcomeUnknown, its text starting
// "outcome unknown: check the orders table", when it may have reached the server and
// no clear answer came back (no answer, a 5xx, or anything else).
Result<std::string> order_outcome(const HttpResult& answer, std::string_view what = "order");

// The wait a Retry-After value asks for, in whole seconds from now: delta-seconds or
// an HTTP date (a date past gives 0); absent when it is neither.
std::optional<long long> retry_after_seconds(const std::string& value);

// A fresh v4 UUID, lower-case with hyphens.
std::string new_uuid();

// The server's refusal text in a short-locate error body: "REJECTED: {message or error}".
std::optional<std::string> parse_sls_error(const std::string& body);

// The server's word for an order type: "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT".
const char* wire_order_type(OrderType type);

// The order request body, keys ascending, written compactly.
std::string order_body(const OrderRequest& order, const std::string& account_id,
                       const std::optional<std::string>& default_stock_route,
                       const std::string& request_id);

}  // namespace quillon::dxtrade
