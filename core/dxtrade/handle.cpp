/*
 * Drives a DXtrade web session: each request carries headers built from the base URL, CSRF token,
 * tracking id and a shared cookie jar, and each answer becomes a Result or Status. Order
 * placement, closing, cancelling and changing first wait through settled_account for any account
 * switch to finish, then compare the caller's account with the settled one. Placing and closing
 * record each request whose outcome is unknown in UnknownOutcomes, so an identical request is
 * refused while it is held. A change is a cancel followed by a new order, with the OrderRows cache
 * used to wait until the cancel is final. Subscriptions and history requests only report whether
 * the server took them, since their data come over a stream. The CookieCell mutex serializes every
 * read and write of the jar, and it stays held for the whole account-switch request.
 */
#include "core/dxtrade/handle.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <curl/curl.h>
#include <fmt/format.h>
#include <uuid/uuid.h>
#include <nlohmann/json.hpp>

#include "core/debug.h"
#include "core/dxtrade/types.h"
#include "core/dxtrade/util.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/trading/order_desk.h"

namespace quillon::dxtrade {

namespace {

using SortedJson = nlohmann::json;  // objects written with their keys in ascending order

// A signed 64-bit decimal integer with an optional leading sign, nothing else.
SortedJson price_value(double price) {
  // NaN and infinities become JSON null rather than a number the server could not read; any finite
  // price is written unchanged as a floating value.
  if (!std::isfinite(price)) return nullptr;
  return price;
}

// A SELL is sent as a negative quantity, whatever sign the caller gave: BUY with -100 gives 100
// and SELL with 100 gives -100.
SortedJson quantity_value(const std::string& side, double quantity) {
  double signed_qty = std::fabs(quantity);
  if (side == "SELL") signed_qty = -signed_qty;
  // A whole, nonzero quantity is written as a JSON integer, so SELL 100 becomes -100 and not
  // -100.0. Fractional quantities such as 1.5, and zero, skip this branch and stay floating
  // values.
  if (quantity != 0 && signed_qty - std::trunc(signed_qty) == 0.0) {
    // The literal is 2^63 as a double, so anything at or past the int64 range is clamped to its
    // limit instead of overflowing in the cast.
    if (signed_qty >= 9223372036854775807.0) return INT64_MAX;
    if (signed_qty <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(signed_qty);
  }
  // Reached only by fractions, zero, NaN and infinities. An infinity also lands here, because inf
  // minus trunc(inf) is NaN and not 0, so it becomes null too.
  if (!std::isfinite(signed_qty)) return nullptr;
  return signed_qty;
}

Error read_json_error(const std::string& what) {
  return Error::io("Failed to read JSON: " + what);
}

// The answer as JSON, or null when it is not readable JSON.
Json json_or_null(const std::string& body) {
  auto parsed = parse_json_bounded(body);
  return parsed ? std::move(parsed).value() : Json();
}

}  // namespace

// Returns a random UUID in lowercase text: 36 characters plus the terminating NUL fill the 37-byte
// buffer.
std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Reads a short-locate error body. The first non-empty string under "message", else under "error",
// becomes "REJECTED: " plus that text. A body that is not a JSON object, or that has neither key,
// gives nullopt, and the caller then falls back to its own text.
std::optional<std::string> parse_sls_error(const std::string& body) {
  auto parsed = parse_json_bounded(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  for (const char* key : {"message", "error"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get<std::string>().empty())
      return "REJECTED: " + server_text(it->get<std::string>());
  }
  return std::nullopt;
}

// Maps the order type to the wire name the server expects. Stop becomes STOP_MARKET; the trailing
// types have no wire name.
const char* wire_order_type(OrderType type) {
  switch (type) {
    case OrderType::Market:
      return "MARKET";
    case OrderType::Limit:
      return "LIMIT";
    case OrderType::Stop:
      return "STOP_MARKET";
    case OrderType::StopLimit:
      return "STOP_LIMIT";
    case OrderType::Trail:
    case OrderType::TrailLimit:
      break;  // refused before a body is built
  }
  // Trailing types and any value outside the switch get MARKET. place_order refuses trailing types
  // before a body exists, so they never reach this line from there.
  return "MARKET";
}

// Builds the JSON body for a single-leg order. The side is given both in orderSide and in the sign
// of quantity. The leg has a ratio of 1, and its position effect defaults to Opening when the
// request names none. The body is compacted after its keys are sorted.
std::string order_body(const OrderRequest& order, const std::string& account_id,
                       const std::optional<std::string>& default_stock_route,
                       const std::string& request_id) {
  SortedJson leg = SortedJson::object();
  leg["positionEffect"] =
      position_effect_text(order.position_effect.value_or(PositionEffect::Opening));
  leg["ratioQuantity"] = 1;
  leg["symbol"] = order.symbol;
  // instrumentId is sent only when the request's id parses as an integer; any other id is left out
  // rather than sent as text.
  if (order.instrument_id)
    if (auto id = parse_int(*order.instrument_id)) leg["instrumentId"] = *id;

  const std::string side = side_text(order.side);
  SortedJson body = SortedJson::object();
  body["accountId"] = account_id;
  body["legs"] = SortedJson::array({leg});
  body["orderSide"] = side;
  body["orderType"] = wire_order_type(order.type);
  body["timeInForce"] = tif_text(order.tif);
  body["requestId"] = request_id;
  // A default stock route, when the settled account has one, goes under
  // additionalParameters.DXBRO_ROUTING.
  if (default_stock_route) body["additionalParameters"] = {{"DXBRO_ROUTING", *default_stock_route}};
  body["quantity"] = quantity_value(side, order.quantity);
  // A price is written only when the type uses it and the request has one. A LIMIT order therefore
  // never carries a stopPrice, even if the request holds one.
  if (needs_limit_price(order.type) && order.limit_price)
    body["limitPrice"] = price_value(*order.limit_price);
  if (needs_stop_price(order.type) && order.stop_price)
    body["stopPrice"] = price_value(*order.stop_price);
  return compact_json(body);
}

// Null unknown_outcomes or order_rows pointers get fresh private instances: the first uses the
// order timing's hold duration. Passing shared ones lets several handles see the same held
// requests and order rows.
DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token,
                             std::string atmosphere_tracking_id, std::shared_ptr<HttpAgent> agent,
                             std::shared_ptr<CookieCell> cookies,
                             std::shared_ptr<SessionAccount> account,
                             std::shared_ptr<UnknownOutcomes> unknown_outcomes, bool allow_live,
                             OrderTiming order_timing, SwitchTiming switch_timing,
                             std::shared_ptr<OrderRows> order_rows)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      atmosphere_tracking_id_(std::move(atmosphere_tracking_id)),
      agent_(std::move(agent)),
      cookies_(std::move(cookies)),
      account_(std::move(account)),
      unknown_(unknown_outcomes
                   ? std::move(unknown_outcomes)
                   : std::make_shared<UnknownOutcomes>(order_timing.unknown_outcome_hold)),
      rows_(order_rows ? std::move(order_rows) : std::make_shared<OrderRows>()),
      allow_live_(allow_live),
      order_timing_(order_timing),
      switch_timing_(switch_timing) {}

std::optional<std::string> DxTradeHandle::current_account_id() const {
  return account_->trading().id;
}

// Waits up to settle_wait for any account switch to finish and returns the account it left. On
// timeout the error ends with not_done, for example "the order was not sent", so the caller knows
// nothing left.
Result<SessionAccount::Trading> DxTradeHandle::settled_account(std::string_view not_done) const {
  auto trading = account_->trading_when_settled(switch_timing_.settle_wait);
  if (!trading)
    return Error::http(fmt::format("an account switch is still under way; {}", not_done));
  return *trading;
}

std::string DxTradeHandle::cookie_header() const {
  std::lock_guard lock(cookies_->mu);
  return cookies_->jar.to_header_string();
}

// The cookie header is read while the jar lock is held, so a switch in progress cannot hand over
// half-updated cookies.
Headers DxTradeHandle::auth_headers() const {
  std::lock_guard lock(cookies_->mu);
  return api_headers(base_url_, csrf_token_, atmosphere_tracking_id_,
                     cookies_->jar.to_header_string());
}

void DxTradeHandle::log_cookie_keys() const {
  std::string header = cookie_header();
  log_always(
      fmt::format("[sls] Cookie keys: {} (len={})", dbg(cookie_names(header)), header.size()));
}

// Returns the body of a failed HTTP answer for parsing. A connection or timeout failure has no
// body, so it gives an empty string.
std::string DxTradeHandle::extract_error_body(const HttpResult& failure) const {
  if (failure.transport_failed()) {
    log_always(
        fmt::format("[sls] Non-HTTP error (connection/timeout): {}", *failure.transport_error));
    return "";
  }
  {
    std::lock_guard lock(cookies_->mu);
    // Even an error answer may renew session cookies; they are merged so later requests keep the
    // session.
    cookies_->jar.merge_from_response(failure.response);
  }
  std::string body = failure.response.body_text();
  log_always(fmt::format("[sls] HTTP {} response body: {}", failure.response.status,
                         truncate_chars(body, 500)));
  return body;
}

HttpResult DxTradeHandle::send(const std::string& method, const std::string& url,
                               const std::optional<std::string>& body,
                               const RequestLimits& limits) const {
  return agent_->send(method, url, auth_headers(), body, limits);
}

// Switches the session to account_id. Success needs either the server's acceptance plus a
// confirmation from the stream within confirm_timeout, or, when the answer was lost, that
// confirmation alone.
Status DxTradeHandle::switch_account(const std::string& account_id) {
  // Without allow_live, only an account known to be paper passes: paper_money returning false, or
  // nullopt for an unknown account, is refused.
  if (!allow_live_) {
    std::optional<bool> paper = account_->paper_money(account_id);
    if (paper != std::optional<bool>(true)) return Error::live_account_guard(account_id, paper);
  }
  // begin_switch fails while another switch is under way; it may wait up to settle_wait for that
  // one to finish first.
  if (!account_->begin_switch(switch_timing_.settle_wait))
    return Error::http("another account switch is still under way");
  // Orders wait while the switch is under way and then read whichever account it left.
  struct EndSwitch {
    SessionAccount& account;
    // Ends the switch on every return below, including errors, so waiting orders are never blocked
    // past this call.
    ~EndSwitch() { account.end_switch(); }
  } end{*account_};
  SwitchReply reply;
  {
    // Held for the whole request: other requests wait and then see its cookies.
    std::lock_guard lock(cookies_->mu);
    // request_switch takes the jar itself and may update it, which is why the lock spans the whole
    // request.
    reply = request_switch(*agent_, base_url_, csrf_token_, account_id, cookies_->jar);
  }
  // A refusal the server answered is final: there is no point waiting for a confirmation.
  if (!reply.status && reply.answered) return reply.status;  // refused
  // Waited for even after a failure, because a lost answer does not mean the switch did not
  // happen.
  bool confirmed = account_->await_confirmation(account_id, switch_timing_.confirm_timeout);
  if (!reply.status) {
    // The answer was lost; the socket says whether the server switched all the same.
    if (!confirmed) return reply.status;
    log_line(fmt::format("[auth] switch to account {} confirmed although its answer was lost: {}",
                         account_id, reply.status.error().text()));
    return {};
  }
  // The server accepted but the stream never confirmed. With a 5 s timeout the error reads "within
  // 5 s", as {:g} drops the trailing zeros.
  if (!confirmed) {
    double secs = std::chrono::duration<double>(switch_timing_.confirm_timeout).count();
    log_line(
        fmt::format("[auth] switch to account {} not confirmed within {:g} s", account_id, secs));
    return Error::http(fmt::format(
        "the server did not confirm the switch to account {} within {:g} s", account_id, secs));
  }
  return {};
}

// --- Orders ---

Result<std::string> DxTradeHandle::place_order(const OrderRequest& order) {
  // Refuses trailing and bracket orders, settles the account, refuses an order identical to one
  // whose outcome is unknown, runs a pre-check, then posts the order once through send_once.
  if (is_trailing(order.type)) return Error::invalid("DXtrade offers no trailing stops");
  // Exits the broker would never see must not look placed.
  if (order.has_bracket())
    return Error::invalid("DXtrade takes no bracket orders: the app places the exits itself");
  auto trading = settled_account("the order was not sent");
  if (!trading) return trading.error();
  if (auto changed = account_changed(order.account_id, trading->id)) return *changed;
  const std::string side = side_text(order.side);
  // The first field is the identity used for duplicate detection: account, symbol, side, quantity,
  // wire type and both prices. Two orders that differ in any of these are not treated as the same.
  UnknownRequest request{
      fmt::format("order|{}|{}|{}|{}|{}|{}|{}", trading->id.value_or(""), order.symbol, side,
                  order.quantity, wire_order_type(order.type), dbg(order.limit_price),
                  dbg(order.stop_price)),
      request_ids_.next(atmosphere_tracking_id_),
      trading->id.value_or(""),
      order.symbol,
      side,
      std::fabs(order.quantity)};
  // While an identical order's outcome is unknown, sending it again could double the position, so
  // the caller must look at the orders table first.
  if (unknown_->held(request.same)) {
    log_line(
        fmt::format("[order] not sent: an identical order ({}) is still unknown", describe(order)));
    return Error::invalid(
        "Order not sent: an identical order's outcome is unknown; check the orders table");
  }
  std::string payload =
      order_body(order, trading->id.value_or(""), trading->stock_route, request.request_id);
  // One header snapshot serves both the pre-check and the order, so both go out with the same
  // cookies.
  Headers headers = auth_headers();
  log_line(fmt::format("[order] payload: {}", payload));

  std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  log_line(fmt::format("[order] POST {} (pre-check)", precheck_url));
  // The pre-check gets its own timeout; its answer only feeds the log and never blocks the order,
  // except on a timeout.
  HttpResult pre = agent_->send("POST", precheck_url, headers, payload,
                                RequestLimits{kMaxAnswerBytes, order_timing_.precheck_timeout});
  if (pre.timed_out) {
    // A server this slow would let the order leave late, at a price the trader did not
    // see; better not to send it.
    double secs = std::chrono::duration<double>(order_timing_.precheck_timeout).count();
    log_line(fmt::format("[order] pre-check did not answer within {:g} s: order not sent", secs));
    return Error::http(
        fmt::format("the pre-check did not answer within {:g} s; the order was not sent", secs));
  }
  // Any pre-check failure other than a timeout, such as an HTTP error or a lost connection, is
  // logged and the order still goes out.
  if (!pre.ok()) {
    log_line(fmt::format("[order] pre-check failed (continuing): {}", pre.failure_text()));
  } else {
    std::string body = pre.response.body_text();
    Json j = json_or_null(body);
    // Buying-power figures are logged only when resultingBP is a number; a missing
    // estimatedBPEffect logs as 0 and a missing PDT flag as false.
    auto bp = j.is_object() ? j.find("resultingBP") : j.end();
    if (j.is_object() && bp != j.end() && bp->is_number()) {
      auto effect = j.find("estimatedBPEffect");
      double effect_value = effect != j.end() && effect->is_number() ? effect->get<double>() : 0.0;
      bool pdt = false;
      if (auto metrics = j.find("metrics"); metrics != j.end() && metrics->is_object()) {
        auto flag = metrics->find("potentialDayTrader");
        pdt = flag != metrics->end() && flag->is_boolean() && flag->get<bool>();
      }
      log_line(
          fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                      bp->get<double>(), effect_value, pdt));
    } else {
      log_line(fmt::format("[order] pre-check response: {}", truncate_chars(body, 500)));
    }
  }

  std::string order_url = base_url_ + "/api/orders/single";
  log_line(fmt::format("[order] POST {} (order)", order_url));
  // The request is moved in so send_once can hold it if the outcome turns out unknown.
  return send_once(order_url, headers, payload, std::move(request), "order");
}

Result<std::string> DxTradeHandle::send_once(const std::string& url, const Headers& headers,
                                             const std::string& payload, UnknownRequest request,
                                             std::string_view what) {
  // The mark is taken before the send, so the hold is tied to the moment the request left and not
  // to when the answer came back.
  uint64_t mark = unknown_->mark();
  // A redirect is not followed: it would turn the request into a GET elsewhere, and a
  // page at the end of it would look like an acceptance.
  Result<std::string> outcome =
      order_outcome(agent_->send("POST", url, headers, payload,
                                 RequestLimits{kMaxAnswerBytes, std::nullopt, false}),
                    what);
  // Only an unknown outcome is held. A refusal or a clear success leaves nothing to block, and a
  // later identical order may go.
  if (!outcome && outcome.error().kind() == Error::Kind::OutcomeUnknown)
    unknown_->hold(std::move(request), mark);
  return outcome;
}

namespace {

// Logs the text under the given tag, such as "[order]", and returns it as an OutcomeUnknown error,
// which is the kind send_once holds on.
Error unknown_outcome(std::string_view what, const std::string& cause) {
  std::string text = fmt::format("outcome unknown: check the orders table ({})", cause);
  log_line(fmt::format("[{}] {}", what, text));
  return Error::outcome_unknown(std::move(text));
}

// A 429 means the server did not act, so this is a plain rejection and not an unknown outcome. A
// readable Retry-After is added to the text in seconds.
Error rate_limited(const HttpResponse& response) {
  std::string text = "rate limited by the server; not sent";
  if (auto value = response.header("Retry-After"))
    if (auto secs = retry_after_seconds(*value)) text += fmt::format(" (retry after {} s)", *secs);
  return Error::rejected(text);
}

}  // namespace

// Parses a Retry-After value as seconds. Spaces and tabs at either end are trimmed first, and an
// empty value gives nullopt.
std::optional<long long> retry_after_seconds(const std::string& value) {
  std::string_view v(value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // All digits means delta-seconds: " 120 " gives 120. A sign, a decimal point or any other
  // character sends the value to the date parser instead.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long secs = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // A digit string too long for long long fails from_chars with out-of-range and gives nullopt.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return secs;
  }
  // Anything else is read as an HTTP date through curl_getdate, which returns -1 when it cannot
  // parse the text.
  time_t at = curl_getdate(std::string(v).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // A date already past gives 0 rather than a negative wait.
  return std::max<long long>(
      0, static_cast<long long>(at) - static_cast<long long>(std::time(nullptr)));
}

// Sorts an order-like answer into sent-and-accepted, refused, or unknown. Only a case where the
// server may have acted without saying so becomes OutcomeUnknown.
Result<std::string> order_outcome(const HttpResult& answer, std::string_view what) {
  if (answer.transport_failed()) {
    // A failure before the request left cannot have reached the server, so it is an ordinary error
    // and nothing is held.
    if (!answer.request_sent) return answer.to_error();
    return unknown_outcome(
        what, fmt::format("no answer after the {} was sent: {}", what, *answer.transport_error));
  }
  long status = answer.response.status;
  if (status == 429) return rate_limited(answer.response);
  // A server error may come after the order was already processed, so 5xx is unknown rather than
  // refused.
  if (status >= 500)
    return unknown_outcome(what, fmt::format("the server answered the {} with HTTP {}: {}", what,
                                             status, server_text(answer.response.body_text())));
  // 4xx other than 429 is a refusal: the error from to_error carries it.
  if (status >= 400) return answer.to_error();
  if (status >= 200 && status < 300) {
    // The status says accepted even though the body was lost, so this returns success with an
    // empty body and is not treated as unknown.
    if (answer.response.body_error) {
      log_line(fmt::format("[{}] accepted (HTTP {}), but its answer could not be read: {}", what,
                           status, *answer.response.body_error));
      return std::string();
    }
    return answer.response.body;
  }
  // Everything else lands here, such as 1xx or a 3xx that was not followed (302, for example): the
  // server neither accepted nor refused.
  return unknown_outcome(
      what, fmt::format("the server answered the {} with HTTP {}, which neither accepts nor "
                        "refuses it",
                        what, status));
}

// Cancels by order chain id after the usual settle and account checks. The body of a successful
// DELETE is returned as it is.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id,
                                                const std::string& order_id) {
  auto trading = settled_account("the cancel was not sent");
  if (!trading) return trading.error();
  if (auto changed = account_changed(account_id, trading->id, "Cancel")) return *changed;
  // Both ids are percent-encoded, so characters such as & or spaces cannot break the query.
  std::string url = base_url_ + "/api/orders/cancel?accountId=" + percent_encode(account_id) +
                    "&orderChainId=" + percent_encode(order_id);
  HttpResult r = send("DELETE", url);
  // Unlike placing, any failure here is a plain error; a cancel is not held in UnknownOutcomes.
  if (!r.ok()) return r.to_error();
  if (r.response.body_error) return Error::io(*r.response.body_error);
  return r.response.body;
}

namespace {

// Both spellings count as cancelled.
bool is_cancelled(const Order& row) {
  return row.status == "CANCELED" || row.status == "CANCELLED";
}

// The order a change makes of `row`: the same symbol, side, type, time in force and
// position effect, the change's prices else the row's. Its quantity is set later. A
// row that does not say one of these cannot be repeated faithfully: refused.
Result<OrderRequest> replacement_of(const Order& row, const OrderChange& change,
                                    const std::string& id) {
  auto unnamed = [&](const char* what) {
    return Error::invalid(
        fmt::format("Order {} cannot be changed: its row names no {}; nothing was sent", id, what));
  };
  // tif wins over time_in_force when the row has both.
  std::optional<std::string> tif = row.tif ? row.tif : row.time_in_force;
  if (!row.instrument) return unnamed("symbol");
  if (!row.side) return unnamed("side");
  if (!row.order_type) return unnamed("order type");
  if (!tif) return unnamed("time in force");
  auto side = parse_side(*row.side, true);
  auto type = parse_order_type(*row.order_type, true);
  auto parsed_tif = parse_tif(*tif, true);
  if (!side) return side.error();
  if (!type) return type.error();
  if (!parsed_tif) return parsed_tif.error();
  OrderRequest r;
  r.symbol = *row.instrument;
  r.side = *side;
  r.type = *type;
  r.tif = *parsed_tif;
  // A price the change leaves unset keeps the row's price, so changing only the limit keeps the
  // stop.
  r.limit_price = change.limit_price ? change.limit_price : row.limit_price;
  r.stop_price = change.stop_price ? change.stop_price : row.stop_price;
  // Only the first leg's position effect is copied. Without one the field stays unset, and
  // order_body then sends Opening.
  if (row.legs && !row.legs->empty() && row.legs->front().position_effect) {
    auto effect = parse_position_effect(*row.legs->front().position_effect, true);
    if (!effect) return effect.error();
    r.position_effect = *effect;
  }
  r.origin = change.origin;
  return r;
}

}  // namespace

Result<std::string> DxTradeHandle::modify_order(const std::string& account_id,
                                                const std::string& order_id,
                                                const OrderChange& change) {
  // Changes a working order by cancelling it and placing a replacement. Every check that can
  // refuse runs before the cancel, so a refused change leaves the original order working.
  auto checked = checked_change(change);
  if (!checked) return checked.error();
  auto trading = settled_account("the modification was not sent");
  if (!trading) return trading.error();
  if (auto changed = account_changed(account_id, trading->id, "Modification")) return *changed;
  // With no settled id, the caller's account id is used to look up the row.
  std::string account = trading->id.value_or(account_id);
  std::optional<Order> row = rows_->find(account, order_id);
  if (!row)
    return Error::invalid(
        fmt::format("Order {} is not among the account's orders; nothing was sent", order_id));
  if (!order_is_working(*row))
    return Error::invalid(fmt::format("Order {} is {}: only a working order can be changed",
                                      order_id, row->status.value_or("final")));
  auto replacement = replacement_of(*row, *checked, order_id);
  if (!replacement) return replacement.error();
  replacement->account_id = account;
  // The new size counts the part already filled. With a row of 100, 30 filled and no new size,
  // total is 100 and the probe below asks for 70; a new size of 30 or less is refused.
  double total = checked->quantity.value_or(std::fabs(row->quantity.value_or(0)));
  double filled = order_filled(*row);
  if (total <= filled)
    return Error::invalid(fmt::format(
        "Order {} has {:g} filled already: a size of {:g} leaves nothing to work; nothing was sent",
        order_id, filled, total));
  // Checked before the cancel: a replacement that could not go must not cost the order.
  OrderRequest probe = *replacement;
  // The probe is built only for validation; its checked copy, valid, is what gets sent later.
  probe.quantity = total - filled;
  auto valid = checked_order(probe);
  if (!valid) return valid.error();
  log_line(fmt::format("[order] modify {}: cancel, then {}", order_id, describe(*valid)));
  // The cancel targets the order chain id when the row has one, else the given id.
  auto cancelled = cancel_order(account_id, row->order_chain_id.value_or(order_id));
  if (!cancelled)
    return cancelled.error().context(
        fmt::format("Order {} was not changed: its cancel failed", order_id));
  // total is passed and not the remainder, because more may fill before the cancel takes effect.
  return replace_cancelled(account, order_id, std::move(*valid), total);
}

Result<std::string> DxTradeHandle::replace_cancelled(const std::string& account,
                                                     const std::string& order_id,
                                                     OrderRequest replacement, double total) {
  // Waits up to cancel_confirm_timeout for the row to reach a final state. Without that nothing
  // new is sent, so the old and new orders can never both work.
  std::optional<Order> row =
      rows_->await_final(account, order_id, order_timing_.cancel_confirm_timeout);
  if (!row) {
    std::string text = fmt::format(
        "outcome unknown: the cancel of {} was not confirmed; nothing was sent", order_id);
    log_line("[order] " + text);
    return Error::outcome_unknown(std::move(text));
  }
  // A row that ended any way other than cancelled is not replaced: filled is reported apart from
  // other final states.
  if (!is_cancelled(*row)) {
    std::string status = row->status.value_or("final");
    if (status == "COMPLETED" || status == "FILLED")
      return Error::rejected(fmt::format("Order {} filled before it could be replaced", order_id));
    return Error::rejected(
        fmt::format("Order {} ended {} before it could be replaced", order_id, status));
  }
  // What filled before the cancel took effect is done: only the rest is sent again.
  double filled = order_filled(*row);
  if (total <= filled)
    return Error::rejected(fmt::format(
        "Order {} was cancelled with {:g} filled, all of the new size {:g}; nothing was sent",
        order_id, filled, total));
  // Filled is read again from the final row: total 100 with 45 filled by now sends 55.
  replacement.quantity = total - filled;
  // place_order repeats every check, including settle, account match, duplicate hold and
  // pre-check, so the replacement can still be refused after the cancel.
  auto placed = place_order(replacement);
  if (!placed)
    return placed.error().context(
        fmt::format("Order {} was cancelled, but its replacement failed", order_id));
  // An integer or string orderId in the answer gives a short message; any other answer is quoted
  // whole.
  Json answer = json_or_null(*placed);
  auto id = answer.is_object() ? answer.find("orderId") : answer.end();
  if (answer.is_object() && id != answer.end() && (id->is_number_integer() || id->is_string()))
    return fmt::format("Order {} cancelled and replaced by order {}", order_id,
                       value_to_string(*id));
  return fmt::format("Order {} cancelled and replaced: {}", order_id, *placed);
}

// Closes one position by its position key. Like place_order, it holds an unknown outcome, and an
// identical close is refused while it is held.
Result<std::string> DxTradeHandle::close_position(const std::string& account_id,
                                                  const std::string& position_code,
                                                  const std::string& symbol) {
  auto trading = settled_account("the position was not closed");
  if (!trading) return trading.error();
  if (auto changed = account_changed(account_id, trading->id)) return *changed;
  SortedJson key = SortedJson::object();
  // accountId is left out of the key when the settled account has no id.
  if (trading->id) key["accountId"] = *trading->id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  // A close has no side or quantity, so its identity is just account, position code and symbol.
  UnknownRequest request{
      fmt::format("close|{}|{}|{}", trading->id.value_or(""), position_code, symbol),
      request_ids_.next(new_uuid()),
      trading->id.value_or(""),
      symbol,
      std::nullopt,
      std::nullopt};
  if (unknown_->held(request.same)) {
    log_line(fmt::format("[close] not sent: an identical close of {} is still unknown", symbol));
    return Error::invalid(
        "Close not sent: an identical close's outcome is unknown; check the orders table");
  }
  SortedJson body = {{"positionKey", key}, {"requestId", request.request_id}};
  Headers headers = auth_headers();
  bool has_type = false;
  // A Content-Type from auth_headers is kept; application/json is added only when none is present.
  for (const auto& [name, value] : headers) has_type = has_type || name == "Content-Type";
  if (!has_type) headers.emplace_back("Content-Type", "application/json");
  return send_once(base_url_ + "/api/positions/close", headers, compact_json(body),
                   std::move(request), "close");
}

namespace {

// A request whose answer carries nothing (what it starts comes over the stream):
// only whether the server took it.
Status taken(const HttpResult& r, std::string_view what) {
  // Success carries nothing; a failure gets the request's name as context, such as "order
  // history".
  if (r.ok()) return {};
  return r.to_error().context(what);
}

// The first failure of two requests made together, or success.
Status first_failure(const Status& a, const Status& b) {
  // a wins whenever it failed, so with two failures only the first is reported.
  return a.ok() ? b : a;
}

}  // namespace

// Asks for orders between from and to with an empty POST body; the result is only whether the
// server took the request.
Status DxTradeHandle::request_order_history(int64_t from, int64_t to) {
  // The orders come back over the stream.
  return taken(
      send("POST", fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from, to),
           ""),
      "order history");
}

// --- Lookup and market data ---

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
  // The query is percent-encoded and the search is limited to stocks and ETFs.
  std::string url = base_url_ + "/api/suggest/multiasset?text=" + percent_encode(query) +
                    "&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE";
  HttpResult r = send("GET", url, std::nullopt, RequestLimits{kMaxLookupBytes});
  if (!r.ok()) return r.to_error();
  if (r.response.body_error) return Error::io(*r.response.body_error);
  auto parsed = parse_json_bounded(r.response.body);
  if (!parsed) return read_json_error(parsed.error().text());
  const Json& body = *parsed;
  // A missing or null field becomes an empty optional. A field of any other non-string type fails
  // the whole search.
  auto text_field = [](const Json& s, const char* key) -> Result<OptText> {
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return OptText();
    if (!it->is_string())
      return read_json_error(fmt::format("suggestion field `{}` is not a string", key));
    return OptText(it->get<std::string>());
  };
  if (!body.is_object()) return read_json_error("the answer is not an object");
  std::vector<SymbolSuggest> out;
  auto root = body.find("root");
  // A missing or null root, or suggests, means no matches and gives an empty list rather than an
  // error.
  if (root == body.end() || root->is_null()) return out;
  if (!root->is_object()) return read_json_error("`root` is not an object");
  auto suggests = root->find("suggests");
  if (suggests == root->end() || suggests->is_null()) return out;
  if (!suggests->is_array()) return read_json_error("`suggests` is not an array");
  for (const Json& s : *suggests) {
    if (!s.is_object()) return read_json_error("a suggestion is not an object");
    SymbolSuggest sug;
    // id is kept in whatever JSON type it came, turned into text.
    if (auto id = s.find("id"); id != s.end() && !id->is_null()) sug.id = value_to_string(*id);
    auto symbol = text_field(s, "name");
    auto description = text_field(s, "description");
    auto type = text_field(s, "type");
    auto exchange = text_field(s, "exchange");
    // The first field that failed, in name, description, type, exchange order, ends the search.
    for (auto* f : {&symbol, &description, &type, &exchange})
      if (!*f) return f->error();
    sug.symbol = *symbol;
    sug.description = *description;
    sug.instrument_type = *type;
    sug.exchange = *exchange;
    if (auto tick = s.find("tickSize"); tick != s.end() && !tick->is_null()) {
      if (!tick->is_number()) return read_json_error("suggestion field `tickSize` is not a number");
      sug.tick_size = tick->get<double>();
    }
    out.push_back(std::move(sug));
  }
  return out;
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  // The symbol is percent-encoded, and the other query parameters are fixed for every lookup.
  std::string url = base_url_ + "/api/instruments/info?symbol=" + percent_encode(symbol) +
                    "&timezoneOffset=-300&withExDividends=true";
  HttpResult r = send("GET", url, std::nullopt, RequestLimits{kMaxLookupBytes});
  if (!r.ok()) return r.to_error();
  if (r.response.body_error) return Error::io(*r.response.body_error);
  auto body = parse_json_bounded(r.response.body);
  if (!body) return read_json_error(body.error().text());
  if (!body->is_object()) return read_json_error("the answer is not an object");
  // The body must be a JSON object before read_json maps it onto Instrument; a mapping error
  // becomes a JSON read error.
  auto instrument = read_json<Instrument>(*body);
  if (!instrument) return read_json_error(instrument.error().text());
  return std::move(instrument).value();
}

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Sends both requests every time: the second is built and sent even when the first fails, and
  // the first failure is returned.
  SortedJson instruments = {{"instruments", symbols}};
  Status details = taken(send("PUT", base_url_ + "/api/instruments/subscribeInstrumentSymbols",
                              compact_json(instruments)),
                         "instrument subscription");
  SortedJson quotes = {{"symbolsToAdd", symbols}, {"symbolsToRemove", SortedJson::array()}};
  return first_failure(details,
                       taken(send("PUT", base_url_ + "/api/marketdata", compact_json(quotes)),
                             "quote subscription"));
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& symbols_to_add,
                                      const std::vector<std::string>& symbols_to_remove) {
  // Each symbol becomes two book entries, one per model filter, so ["A","B"] sends four entries.
  auto books = [](const std::vector<std::string>& symbols) {
    SortedJson list = SortedJson::array();
    for (const std::string& s : symbols) {
      list.push_back({{"modelFilter", "ORDER"}, {"symbol", s}});
      list.push_back({{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
    }
    return list;
  };
  SortedJson body = {{"symbolsToAdd", books(symbols_to_add)},
                     {"symbolsToRemove", books(symbols_to_remove)}};
  return taken(send("PUT", base_url_ + "/api/marketdepth", compact_json(body)),
               "depth subscription");
}

// Symbols are added and removed in one request; either list may be empty.
Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& symbols_to_add,
                                            const std::vector<std::string>& symbols_to_remove) {
  SortedJson body = {{"symbolsToAdd", symbols_to_add}, {"symbolsToRemove", symbols_to_remove}};
  return taken(send("PUT", base_url_ + "/api/timeandsale", compact_json(body)),
               "time and sales subscription");
}

// --- Short locates ---

Status DxTradeHandle::short_locate(const char* what, const std::string& url) {
  // Posts a short-locate action. A 2xx answer whose JSON status is FAILED or ERROR is still a
  // rejection; any other 2xx, even one that is not JSON, counts as success.
  bool issue = std::string_view(what) == "issue";
  log_always(fmt::format("[sls] POST {} ({})", url, what));
  log_cookie_keys();
  HttpResult r = send("POST", url, "");
  if (r.ok()) {
    // The session cookies renewed by the answer are merged into the jar before the body is
    // checked, so a rejected locate still updates them.
    std::vector<std::string> set_cookies = r.response.set_cookies();
    {
      std::lock_guard lock(cookies_->mu);
      cookies_->jar.merge_set_cookies(set_cookies);
    }
    if (issue && !set_cookies.empty())
      log_always(
          fmt::format("[sls] issue Set-Cookie received: {} cookies updated", set_cookies.size()));
    std::string body = r.response.body_text();
    log_always(fmt::format("[sls] {} response ({}): {}", what, r.response.status,
                           truncate_chars(body, 500)));
    Json j = json_or_null(body);
    // The server's message becomes the rejection text; a missing one reads "unknown error".
    if (j.is_object()) {
      auto status = j.find("status");
      if (status != j.end() && status->is_string() &&
          (status->get<std::string>() == "FAILED" || status->get<std::string>() == "ERROR")) {
        auto message = j.find("message");
        std::string text = message != j.end() && message->is_string()
                               ? server_text(message->get<std::string>())
                               : "unknown error";
        if (issue) log_always(fmt::format("[sls] issue REJECTED by server: {}", text));
        return Error::http(fmt::format("Short locate {} rejected: {}", what, text));
      }
    }
    return {};
  }
  std::string failure = r.failure_text();
  // extract_error_body also merges the failure's cookies, and it returns an empty body after a
  // transport failure.
  std::string body = extract_error_body(r);
  log_always(fmt::format("[sls] {} FAILED: {} body={}", what, failure, truncate_chars(body, 500)));
  // A refusal the server explained is preferred over the bare failure text.
  if (auto refusal = parse_sls_error(body)) return Error::http(*refusal);
  return Error::http(fmt::format("Short locate {} failed: {}", what, failure));
}

// The unnamed third parameter is ignored. The locate uses the settled account, with no
// account-match check, and the quantity goes in as a decimal.
Status DxTradeHandle::request_short_locate(const std::string& symbol, int64_t quantity,
                                           const std::string&) {
  auto trading = settled_account("the locate was not requested");
  if (!trading) return trading.error();
  // With no settled account id, the accountId parameter is sent empty.
  std::string url =
      base_url_ + "/api/shortlocate/issue?accountId=" + percent_encode(trading->id.value_or("")) +
      "&symbol=" + percent_encode(symbol) + "&quantity=" + percent_encode(std::to_string(quantity));
  return short_locate("issue", url);
}

Status DxTradeHandle::accept_short_locate(const std::string& locate_id) {
  auto trading = settled_account("the locate was not accepted");
  if (!trading) return trading.error();
  // accept names the locate shortLocateOrderId, while decline uses locateId.
  std::string url =
      base_url_ + "/api/shortlocate/accept?accountId=" + percent_encode(trading->id.value_or("")) +
      "&shortLocateOrderId=" + percent_encode(locate_id);
  return short_locate("accept", url);
}

Status DxTradeHandle::decline_short_locate(const std::string& locate_id) {
  auto trading = settled_account("the locate was not declined");
  if (!trading) return trading.error();
  // Same shape as accept, but the locate id goes in the locateId parameter.
  std::string url =
      base_url_ + "/api/shortlocate/decline?accountId=" + percent_encode(trading->id.value_or("")) +
      "&locateId=" + percent_encode(locate_id);
  return short_locate("decline", url);
}

}  // namespace quillon::dxtrade
