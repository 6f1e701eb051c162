// Orders: the pre-check, placing, cancelling and closing, the rules that refuse an
// order, fills against the quote and what they do to positions and cash.
#include <algorithm>
#include <variant>

#include "market.h"
#include "market_common.h"

namespace quillon::sim {

using namespace market_detail;

// ---------------------------------------------------------------------------------------
// Orders

namespace {

// A validated order body. qty holds the size without its sign, since the direction is in side.
// instrument_id is only compared against the symbol's id in place_order.
struct OrderRequest {
  std::string account, symbol, side, type, tif, effect, request_id;
  std::optional<int64_t> instrument_id;
  double qty = 0;  // absolute
  std::optional<double> limit, stop;
};

// Reads an order body; the error text is what the server answers with a 400.
std::variant<OrderRequest, std::string> read_order(const std::string& body) {
  // Checks run in a fixed order and the first failure becomes the message. A body lacking both
  // accountId and legs therefore reports the accountId.
  auto j = parse_body(body);
  if (!j || !j->is_object()) return std::string("Malformed order request");
  OrderRequest o;
  // Not const: operator[] on a missing key of a const object is undefined.
  Json& b = *j;
  if (!b["accountId"].is_string()) return std::string("accountId is required");
  o.account = b["accountId"].get<std::string>();
  if (!b["legs"].is_array() || b["legs"].size() != 1 || !b["legs"][0].is_object())
    return std::string("Exactly one leg is required");
  Json& leg = b["legs"][0];
  if (!leg["symbol"].is_string()) return std::string("The leg has no symbol");
  o.symbol = leg["symbol"].get<std::string>();
  if (leg.contains("instrumentId")) {
    if (!leg["instrumentId"].is_number_integer())
      return std::string("instrumentId must be an integer");
    o.instrument_id = leg["instrumentId"].get<int64_t>();
  }
  // A leg without positionEffect counts as OPENING.
  o.effect =
      leg["positionEffect"].is_string() ? leg["positionEffect"].get<std::string>() : "OPENING";
  if (o.effect != "OPENING" && o.effect != "CLOSING")
    return std::string("Invalid position effect: ") + o.effect;
  if (!b["orderSide"].is_string()) return std::string("orderSide is required");
  o.side = b["orderSide"].get<std::string>();
  if (o.side != "BUY" && o.side != "SELL") return "Invalid order side: " + o.side;
  if (!b["orderType"].is_string()) return std::string("orderType is required");
  o.type = b["orderType"].get<std::string>();
  if (o.type != "LIMIT" && o.type != "MARKET" && o.type != "STOP_MARKET" && o.type != "STOP_LIMIT")
    return "Unsupported order type: " + o.type;
  if (!b["timeInForce"].is_string()) return std::string("timeInForce is required");
  o.tif = b["timeInForce"].get<std::string>();
  if (o.tif != "DAY" && o.tif != "GTC" && o.tif != "IOC" && o.tif != "FOK")
    return "Unsupported time in force: " + o.tif;
  if (!b["quantity"].is_number()) return std::string("quantity must be a number");
  double q = b["quantity"].get<double>();
  if (!std::isfinite(q) || q == 0) return std::string("quantity must not be zero");
  if (q != std::floor(q)) return std::string("Fractional quantities are not supported");
  // The sign must match the side. BUY with 100 and SELL with -100 are both accepted, each giving
  // qty 100; SELL with 100 is refused.
  if ((o.side == "BUY") != (q > 0))
    return std::string("The sign of quantity does not match orderSide");
  o.qty = std::fabs(q);
  // An absent price key passes. A present one must be a number above zero, or the caller returns
  // its message.
  auto price = [&](const char* key, std::optional<double>& dst) -> bool {
    if (!b.contains(key)) return true;
    if (!b[key].is_number() || b[key].get<double>() <= 0) return false;
    dst = b[key].get<double>();
    return true;
  };
  if (!price("limitPrice", o.limit)) return std::string("limitPrice must be a positive number");
  if (!price("stopPrice", o.stop)) return std::string("stopPrice must be a positive number");
  if ((o.type == "LIMIT" || o.type == "STOP_LIMIT") && !o.limit)
    return o.type + " orders need a limitPrice";
  if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !o.stop)
    return o.type + " orders need a stopPrice";
  // Market-style orders drop any limit that was sent, so pricing and fills fall back to the quote.
  if (o.type == "MARKET" || o.type == "STOP_MARKET") o.limit.reset();
  if (b["requestId"].is_string()) o.request_id = b["requestId"].get<std::string>();
  return o;
}

}  // namespace

HttpOut Market::precheck(const HttpIn& req) {
  auto r = read_order(req.body);
  if (auto* err = std::get_if<std::string>(&r)) return error_out(400, "VALIDATION_ERROR", *err);
  auto& o = std::get<OrderRequest>(r);
  Account* a = find_account(o.account);
  Symbol* s = find_symbol(o.symbol);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + o.account);
  if (!s) return error_out(400, "INSTRUMENT_NOT_FOUND", "Unknown instrument: " + o.symbol);
  // The price is the limit if there is one, else the ask for buys and the bid for sells. Dividing
  // by kMarginRate undoes the multiplication, so both figures use full notional: 10 shares at
  // 50.00 give estimatedBPEffect -500 and resultingBP equal to buying power minus 500.
  double price = o.limit ? *o.limit : from_cents(o.side == "BUY" ? s->ask_c : s->bid_c);
  double effect = o.qty * price * kMarginRate;
  double bp = buying_power(*a);
  return json_out(200,
                  Json{{"resultingBP", round2(bp - effect / kMarginRate)},
                       {"estimatedBPEffect", round2(-effect / kMarginRate)},
                       {"metrics", Json{{"potentialDayTrader", false},
                                        {"equity", metrics_json(*a)["allMetrics"]["equity"]}}}});
}

// Only the part of the order that opens or adds to a position is checked for locates and buying
// power. An order that only reduces a position is refused only by the quantity cap.
std::optional<std::string> Market::check_rejection(const OrderRec& o, Account& a, const Symbol& s) {
  if (o.qty > kMaxQuantity) return std::string(kMaxQuantityText);
  double signed_qty = o.side == "BUY" ? o.qty : -o.qty;
  // count is checked before operator[] so that a missing symbol isn't inserted as an empty
  // position.
  double cur = a.positions.count(o.symbol) ? a.positions[o.symbol].qty : 0;
  // Long 30 and selling 50 gives opening 20. Selling 20 gives 0, and the order passes. When flat
  // or adding in the same direction, the whole quantity counts.
  double opening =
      (cur == 0 || (cur > 0) == (signed_qty > 0)) ? o.qty : std::max(0.0, o.qty - std::fabs(cur));
  if (opening <= 0) return std::nullopt;
  // Short sales of hard-to-borrow symbols need enough located shares to cover the opening part.
  // Easy-to-borrow symbols need none.
  if (o.side == "SELL" && !s.easy_to_borrow) {
    int64_t located = a.located.count(o.symbol) ? a.located[o.symbol] : 0;
    if (opening > static_cast<double>(located))
      return "Short sale of " + o.symbol + " requires a locate (" + std::to_string(located) +
             " shares located)";
  }
  double price = o.limit ? *o.limit : from_cents(o.side == "BUY" ? s.ask_c : s.bid_c);
  // The full notional of the opening part is compared, with 1e-6 of slack for rounding.
  if (opening * price > buying_power(a) + 1e-6) return std::string("Insufficient buying power");
  return std::nullopt;
}

// Marks the order rejected, then pushes to the account the whole order list first and then a
// trade-log message carrying the reason.
void Market::reject(OrderRec& o, const std::string& reason, Outbox& out) {
  o.status = "REJECTED";
  o.reject_reason = reason;
  o.modified = now_ms();
  o.version++;
  Json msg = Json::array({Json{{"messageCategory", "TRADE_LOG"},
                               {"messageType", "ORDER_STATUS"},
                               {"timestamp", o.modified},
                               {"parametersTO", Json{{"orderKey", o.code},
                                                     {"orderCode", o.code},
                                                     {"symbol", o.symbol},
                                                     {"orderStatus", "REJECTED"},
                                                     {"rejectReason", reason}}}}});
  to_account(o.account, "ORDERS", orders_json(accounts_.at(o.account)), out);
  to_account(o.account, "MESSAGE", msg, out);
}

// Fills the whole remainder at once at the quote on the order's side, or fills nothing. Returns
// whether it filled.
bool Market::try_fill(OrderRec& o, Symbol& s) {
  if (o.final()) return false;
  bool buy = o.side == "BUY";
  int64_t px = buy ? s.ask_c : s.bid_c;
  if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !o.triggered) {
    int64_t stop = to_cents(*o.stop);
    // A buy stop triggers once the ask reaches the stop; a sell stop triggers once the bid falls
    // to it. triggered stays set on the order, so a later retreat of the price doesn't untrigger
    // it.
    if (buy ? px >= stop : px <= stop) o.triggered = true;
    if (!o.triggered) return false;
  }
  if (o.limit) {
    int64_t lim = to_cents(*o.limit);
    // Compared in cents. A buy limit at 10.00 with the ask at 9.95 fills at 9.95, the quote rather
    // than the limit; with the ask at 10.01 it waits.
    if (buy ? px > lim : px < lim) return false;
  }
  apply_fill(o, from_cents(px), o.qty - o.filled);
  return true;
}

// Books a fill of quantity at price into the account's position and cash, and into the order's own
// average and filled amount. Callers check the quantity against what remains.
void Market::apply_fill(OrderRec& o, double price, double quantity) {
  Account& a = accounts_.at(o.account);
  int64_t t = now_ms();
  double signed_qty = o.side == "BUY" ? quantity : -quantity;
  auto it = a.positions.find(o.symbol);
  // A symbol without a position gets a fresh one numbered from next_position_. Flat positions are
  // erased below, so reopening a symbol gives a new code.
  if (it == a.positions.end()) {
    Pos p;
    p.code = std::to_string(next_position_++);
    p.opened = t;
    it = a.positions.emplace(o.symbol, p).first;
  }
  Pos& p = it->second;
  Symbol* s = find_symbol(o.symbol);
  // Flat or same direction: the average is weighted by size. Long 100 at 10 buying 50 at 13 gives
  // (1000 + 650) / 150 = 11. Opening from flat gives the fill price.
  if (p.qty == 0 || (p.qty > 0) == (signed_qty > 0)) {
    // Shorting a hard-to-borrow symbol uses up located shares, never going below zero.
    if (signed_qty < 0 && s && !s->easy_to_borrow)
      a.located[o.symbol] =
          std::max<int64_t>(0, a.located[o.symbol] - static_cast<int64_t>(quantity));
    p.avg = (p.avg * std::fabs(p.qty) + price * quantity) / (std::fabs(p.qty) + quantity);
    p.qty += signed_qty;
  } else {
    // Against the position, the closing part realizes profit into day_closed_pl and any excess
    // opens the other way at the fill price. Long 100 at 10 selling 150 at 12 adds 200 and leaves
    // short 50 at 12.
    double closing = std::min(quantity, std::fabs(p.qty));
    a.day_closed_pl += (price - p.avg) * closing * (p.qty > 0 ? 1 : -1);
    double opening = quantity - closing;
    p.qty += signed_qty;
    if (opening > 0) {
      p.avg = price;
      if (signed_qty < 0 && s && !s->easy_to_borrow)
        a.located[o.symbol] =
            std::max<int64_t>(0, a.located[o.symbol] - static_cast<int64_t>(opening));
    }
  }
  // Averages are kept to four decimals.
  p.avg = std::round(p.avg * 10000) / 10000;
  p.modified = t;
  // Buying lowers cash by the fill's notional and selling raises it by the same amount.
  a.cash -= signed_qty * price;
  if (std::fabs(p.qty) < 1e-9) a.positions.erase(it);
  // The order's own average price is weighted over its fills in the same way.
  o.avg = (o.avg * o.filled + price * quantity) / (o.filled + quantity);
  o.filled += quantity;
  // A part filled leaves the order working for the rest.
  if (o.filled >= o.qty) o.status = "COMPLETED";
  o.last_fill = o.modified = t;
  o.version++;
}

// Tries every live order against the current quotes, then sends one full account update per
// account that had a fill, however many of its orders filled.
void Market::run_orders(Outbox& out) {
  std::set<std::string> changed;
  for (auto& [id, o] : orders_) {
    if (o.final()) continue;
    Symbol* s = find_symbol(o.symbol);
    if (s && try_fill(o, *s)) changed.insert(o.account);
  }
  for (const auto& acct : changed) account_update(accounts_.at(acct), out, true, true, true);
}

HttpOut Market::place_order(const HttpIn& req, Outbox& out) {
  auto r = read_order(req.body);
  if (auto* err = std::get_if<std::string>(&r)) return error_out(400, "VALIDATION_ERROR", *err);
  auto& in = std::get<OrderRequest>(r);
  Account* a = find_account(in.account);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + in.account);
  Symbol* s = find_symbol(in.symbol);
  if (!s) return error_out(400, "INSTRUMENT_NOT_FOUND", "Unknown instrument: " + in.symbol);
  if (in.instrument_id && *in.instrument_id != s->id)
    return error_out(
        400, "VALIDATION_ERROR",
        "instrumentId " + std::to_string(*in.instrument_id) + " does not belong to " + in.symbol);
  // The order gets its id and enters the account's list before the rejection check, so rejected
  // orders still show in order history.
  OrderRec o;
  o.id = next_order_++;
  o.code = "SIM" + std::to_string(o.id);
  o.account = in.account;
  o.symbol = in.symbol;
  o.side = in.side;
  o.type = in.type;
  o.tif = in.tif;
  o.status = "WORKING";
  o.effect = in.effect;
  o.client_id = in.request_id;
  o.qty = in.qty;
  o.limit = in.limit;
  o.stop = in.stop;
  o.created = o.modified = now_ms();
  a->orders.push_back(o.id);
  OrderRec& rec = orders_[o.id] = o;

  // An accepted order is first pushed as WORKING and then tried at once against the quote; a fill
  // sends a full account update.
  if (auto why = check_rejection(rec, *a, *s)) {
    reject(rec, *why, out);
  } else {
    to_account(a->id, "ORDERS", orders_json(*a), out);
    if (try_fill(rec, *s)) {
      account_update(*a, out, true, true, true);
    } else if (rec.tif == "IOC" || rec.tif == "FOK") {
      rec.status = "CANCELED";
      rec.modified = now_ms();
      rec.version++;
      to_account(a->id, "ORDERS", orders_json(*a), out);
    }
  }
  // status tells the caller the outcome: REJECTED, COMPLETED, CANCELED or WORKING.
  return json_out(200, Json{{"orderId", rec.id},
                            {"orderCode", rec.code},
                            {"orderChainId", rec.id},
                            {"requestId", rec.client_id},
                            {"status", rec.status}});
}

// Parameters come from the query string. A non-numeric id, an unknown order or another account's
// order all answer 404; a finished order answers 400.
HttpOut Market::cancel_order(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string chain = param(req, "orderChainId").value_or("");
  auto id = to_int(chain);
  auto it = id ? orders_.find(*id) : orders_.end();
  if (it == orders_.end() || it->second.account != acct)
    return error_out(404, "ORDER_NOT_FOUND", "Order " + chain + " not found for account " + acct);
  OrderRec& o = it->second;
  if (o.final()) return error_out(400, "ORDER_FINAL", "Order " + chain + " is already " + o.status);
  if (cancel_delay_ms_ > 0) {
    // Taken now, done later: until then the order works on and may still fill.
    pending_cancels_.emplace_back(steady_ms() + cancel_delay_ms_, o.id);
    // The reply carries the order's current status, still WORKING rather than CANCELED.
    return json_out(200, Json{{"orderChainId", o.id}, {"status", o.status}});
  }
  o.status = "CANCELED";
  o.modified = now_ms();
  o.version++;
  to_account(o.account, "ORDERS", orders_json(accounts_.at(o.account)), out);
  return json_out(200, Json{{"orderChainId", o.id}, {"status", o.status}});
}

// Cancels the queued requests whose steady-clock deadline is at or before now.
void Market::run_cancels(int64_t now, Outbox& out) {
  std::set<std::string> changed;
  // stable_partition moves entries not yet due to the front, keeping their order, and the due ones
  // form the tail. With deadlines 5, 20 and 10 at now 10, the entry for 20 is kept and the orders
  // for 5 and 10 are canceled.
  auto due = std::stable_partition(pending_cancels_.begin(), pending_cancels_.end(),
                                   [&](const auto& c) { return c.first > now; });
  for (auto it = due; it != pending_cancels_.end(); ++it) {
    OrderRec& o = orders_.at(it->second);
    if (o.final()) continue;  // filled meanwhile: nothing left to cancel
    o.status = "CANCELED";
    o.modified = now_ms();
    o.version++;
    changed.insert(o.account);
  }
  pending_cancels_.erase(due, pending_cancels_.end());
  // One ORDERS push per account, sent after all cancels are done.
  for (const auto& acct : changed) to_account(acct, "ORDERS", orders_json(accounts_.at(acct)), out);
}

// Takes mu_ itself, as the other calls from outside handle_http do. A negative delay becomes 0,
// which makes cancels take effect at once.
void Market::set_cancel_delay(int delay_ms) {
  std::lock_guard lk(mu_);
  cancel_delay_ms_ = std::max(0, delay_ms);
}

// A manual fill from outside the HTTP path. It may be partial, and it skips stop triggers and
// limit checks. It returns false and changes nothing for an unknown or finished order, an unknown
// symbol, a quantity that isn't a positive whole number within the remainder, or a price not above
// zero.
bool Market::fill_order(int64_t id, double quantity, std::optional<double> price, Outbox& out) {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end() || it->second.final()) return false;
  OrderRec& o = it->second;
  Symbol* s = find_symbol(o.symbol);
  bool whole_shares = std::isfinite(quantity) && quantity == std::floor(quantity);
  if (!s || !whole_shares || quantity <= 0 || quantity > o.qty - o.filled) return false;
  // The negated comparison also refuses a NaN price.
  if (price && !(*price > 0)) return false;
  // A resting limit fills at its limit; anything else at the quote on its side.
  double at = o.limit ? *o.limit : from_cents(o.side == "BUY" ? s->ask_c : s->bid_c);
  apply_fill(o, price ? *price : at, quantity);
  account_update(accounts_.at(o.account), out, true, true, true);
  return true;
}

// Closes a whole position by creating a CLOSING market order opposite to it and filling it at the
// quote at once, without the rejection checks.
HttpOut Market::close_position(const HttpIn& req, const Session& sess, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object() || !(*j)["positionKey"].is_object())
    return error_out(400, "BAD_REQUEST", "positionKey is required");
  const Json& key = (*j)["positionKey"];
  // A const object's operator[] on a missing key is undefined: look keys up.
  auto text = [&key](const char* name) -> std::optional<std::string> {
    auto f = key.find(name);
    if (f == key.end() || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
  };
  // Without an accountId the session's account is meant.
  std::string acct = text("accountId").value_or(sess.account);
  std::string code = text("positionCode").value_or("");
  std::string sym = text("symbol").value_or("");
  Account* a = find_account(acct);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + acct);
  auto it = a->positions.end();
  // A positionCode, when given, selects by code; otherwise the symbol selects. The loop doesn't
  // stop at a match, so the last match found is used.
  for (auto p = a->positions.begin(); p != a->positions.end(); ++p)
    if ((!code.empty() && p->second.code == code) || (code.empty() && p->first == sym)) it = p;
  if (it == a->positions.end())
    return error_out(404, "POSITION_NOT_FOUND", "Position " + code + " not found");
  Symbol* s = find_symbol(it->first);
  OrderRec o;
  o.id = next_order_++;
  o.code = "SIM" + std::to_string(o.id);
  o.account = acct;
  o.symbol = it->first;
  o.side = it->second.qty > 0 ? "SELL" : "BUY";
  o.type = "MARKET";
  o.tif = "DAY";
  o.status = "WORKING";
  o.effect = "CLOSING";
  o.client_id = (*j)["requestId"].is_string() ? (*j)["requestId"].get<std::string>() : "";
  o.qty = std::fabs(it->second.qty);
  o.created = o.modified = now_ms();
  a->orders.push_back(o.id);
  OrderRec& rec = orders_[o.id] = o;
  apply_fill(rec, from_cents(rec.side == "BUY" ? s->ask_c : s->bid_c), rec.qty);
  account_update(*a, out, true, true, true);
  return json_out(200, Json{{"orderId", rec.id}, {"orderChainId", rec.id}, {"status", rec.status}});
}

// from and to are inclusive bounds on each order's creation time, in epoch milliseconds. Only the
// session's account is read, and an unknown account gives an empty list. Orders come back in the
// order they were placed.
HttpOut Market::order_history(const HttpIn& req, const Session& sess) {
  auto from = to_int(param(req, "from").value_or(""));
  auto to = to_int(param(req, "to").value_or(""));
  if (!from || !to) return error_out(400, "BAD_REQUEST", "from and to must be integers");
  const std::string& acct = sess.account;
  Json arr = Json::array();
  if (Account* a = find_account(acct))
    for (int64_t id : a->orders) {
      const OrderRec& o = orders_.at(id);
      if (o.created >= *from && o.created <= *to) arr.push_back(order_json(o));
    }
  return json_out(200, Json{{"orders", arr}});
}

}  // namespace quillon::sim
