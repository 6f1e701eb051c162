// Orders: the open, completed and executed orders TWS reports, placing and cancelling,
// fills (market orders at once, limits the quote reaches, stops the price crosses) and
// the order injections tests use.
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "tools/tws-sim/sim_impl.h"

namespace quillon::sim {

using ibkr::tws::parse_double;
using ibkr::tws::parse_int;
using records::error_msg;
using records::open_order;
using records::order_status;

void TwsSim::Impl::add_order(SimOrder o) {
  std::lock_guard lk(mu_);
  orders_[o.id] = std::move(o);
}

void TwsSim::Impl::add_execution(SimExecution e) {
  std::lock_guard lk(mu_);
  executions_.push_back(std::move(e));
}

std::optional<SimOrder> TwsSim::Impl::order(int32_t id) const {
  std::lock_guard lk(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

std::vector<SimOrder> TwsSim::Impl::orders() const {
  std::lock_guard lk(mu_);
  std::vector<SimOrder> out;
  for (const auto& [id, o] : orders_) out.push_back(o);
  return out;
}

// --- what TWS reports ---------------------------------------------------------------------

void TwsSim::Impl::send_order_pair(Conn& c, const SimOrder& o) {
  if (o.status_first) {
    c.send(order_status(o));
    c.send(open_order(o));
  } else {
    c.send(open_order(o));
    c.send(order_status(o));
  }
}

// The working orders (of one client only, when given), then the end marker.
void TwsSim::Impl::send_open_orders(Conn& c, std::optional<int32_t> of_client) {
  std::vector<SimOrder> os;
  {
    std::lock_guard lk(mu_);
    for (auto& [oid, o] : orders_)
      if (!is_done(o.status) && !o.symbol.empty() && (!of_client || o.client_id == *of_client))
        os.push_back(o);
  }
  for (auto& o : os) send_order_pair(c, o);
  FieldWriter end;
  end.integer(ibkr::tws::in::OPEN_ORDER_END).integer(1);
  c.send(end);
}

void TwsSim::Impl::on_req_all_open_orders(const ConnPtr& c, const Request& /*r*/) {
  send_open_orders(*c, std::nullopt);
  std::optional<SimOrder> trailer;
  {
    std::lock_guard lk(mu_);
    if (trailer_) {
      auto it = orders_.find(trailer_->first);
      if (it != orders_.end()) {
        it->second.status = trailer_->second;
        trailer = it->second;
      }
      trailer_.reset();
    }
  }
  if (trailer) c->send(order_status(*trailer));
}

// Only the asking client's own orders (for client id 0, those entered in TWS).
void TwsSim::Impl::on_req_open_orders(const ConnPtr& c, const Request& /*r*/) {
  send_open_orders(*c, c->client_id.load());
}

void TwsSim::Impl::on_req_completed_orders(const ConnPtr& c, const Request& /*r*/) {
  std::vector<SimOrder> done;
  {
    std::lock_guard lk(mu_);
    for (const auto& [oid, o] : orders_)
      if (is_done(o.status) && !o.symbol.empty()) done.push_back(o);
  }
  for (const auto& o : done) c->send(records::completed_order(o));
  FieldWriter end;
  end.integer(ibkr::tws::in::COMPLETED_ORDERS_END);
  c->send(end);
}

void TwsSim::Impl::on_req_executions(const ConnPtr& c, const Request& r) {
  const int32_t req = r.int_field(2);
  const std::string account = r.field(4);
  std::vector<SimExecution> es;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : executions_)
      if (account.empty() || e.account == account) es.push_back(e);
  }
  for (const auto& e : es) c->send(records::execution(req, e));
  FieldWriter end;
  end.integer(ibkr::tws::in::EXECUTION_DATA_END).integer(1).integer(req);
  c->send(end);
}

// --- placing and cancelling -------------------------------------------------------------

void TwsSim::Impl::on_place_order(const ConnPtr& c, const Request& r) {
  // Server version 176: no message version; the contract, then the order fields.
  SimOrder o;
  o.id = static_cast<int32_t>(parse_int(r.field(1)).value_or(0));
  o.client_id = c->client_id;
  o.symbol = r.field(3);
  o.action = r.field(16);
  o.quantity = parse_double(r.field(17)).value_or(0);
  o.order_type = r.field(18);
  if (auto lp = parse_double(r.field(19)); lp && !ibkr::tws::is_unset(*lp)) o.limit_price = *lp;
  if (auto aux = parse_double(r.field(20)); aux && !ibkr::tws::is_unset(*aux)) o.aux_price = *aux;
  o.tif = r.field(21);
  o.account = r.field(23);
  if (o.id < INT32_MAX) next_order_id_ = std::max(next_order_id_.load(), o.id + 1);
  // The same id again from its owner changes a working order; from another client,
  // or for an order that is done, it is a duplicate.
  if (auto held = order(o.id);
      held && !held->symbol.empty() && (held->client_id != o.client_id || is_done(held->status))) {
    c->send(error_msg(o.id, 103, "Duplicate order id"));
    return;
  }
  if (auto refusal = refuse(o)) {
    keep_refused(o, refusal->second);
    c->send(error_msg(o.id, refusal->first, refusal->second));
    return;
  }
  const SimSymbol* s = find_symbol(o.symbol);
  o.con_id = s->con_id;
  o.status = "Submitted";
  o.remaining = o.quantity;
  {
    std::lock_guard lk(mu_);
    orders_[o.id] = o;
  }
  c->send(open_order(o));
  c->send(order_status(o));
  if (o.order_type == "MKT") {
    {
      std::lock_guard lk(mu_);
      fill_locked(o, base_price_locked(*s));
    }
    c->send(order_status(o));
    c->send(open_order(o));
    return;
  }
  fill_on_arrival(o);
}

// An order for a known contract stays in the day's orders as refused; one for a
// contract TWS does not know never becomes an order.
void TwsSim::Impl::keep_refused(SimOrder o, const std::string& why) {
  const SimSymbol* known = find_symbol(o.symbol);
  if (!known) return;
  o.con_id = known->con_id;
  o.status = "Inactive";
  o.remaining = o.quantity;
  o.completed_time = now_text();
  o.completed_status = "Rejected: " + why;
  std::lock_guard lk(mu_);
  orders_[o.id] = o;
}

// A limit the quote already reaches fills at once at the quote (a buy at the ask, a
// sell at the bid), as an exchange gives the better price; a stop the market has
// already crossed goes off at once. Resting limits stay as they are.
void TwsSim::Impl::fill_on_arrival(SimOrder& o) {
  std::vector<SimOrder> filled;
  {
    std::lock_guard lk(mu_);
    const Quote q = quote_of(o.symbol);
    const bool buy = o.action == "BUY";
    if (o.order_type == "LMT" && o.limit_price &&
        (buy ? q.ask <= *o.limit_price : q.bid >= *o.limit_price)) {
      fill_locked(o, buy ? q.ask : q.bid);
      filled.push_back(o);
    } else if (is_stop(o)) {
      run_stops_locked(o.symbol, q, filled);
    }
  }
  for (const auto& done : filled) send_to_owner(done);
}

// Why TWS would refuse this order (code and text), as it does before the order
// ever becomes an open order.
std::optional<std::pair<int32_t, std::string>> TwsSim::Impl::refuse(const SimOrder& o) const {
  const SimSymbol* s = find_symbol(o.symbol);
  if (!s)
    return std::pair{200, std::string("No security definition has been found for the request")};
  if (o.quantity <= 0) return std::pair{434, std::string("The order size cannot be zero.")};
  if (o.quantity != std::floor(o.quantity))
    return std::pair{
        434, fmt::format("The order size {} is not a whole number of shares.", num(o.quantity))};
  for (const auto& price : {o.limit_price, o.aux_price}) {
    if (!price || s->min_tick <= 0) continue;
    double steps = *price / s->min_tick;
    if (std::fabs(steps - std::round(steps)) > 1e-6)
      return std::pair{
          110, std::string("The price does not conform to the minimum price variation for this "
                           "contract.")};
  }
  return std::nullopt;
}

void TwsSim::Impl::on_cancel_order(const ConnPtr& c, const Request& r) {
  const int32_t id = r.int_field(2);
  std::optional<SimOrder> o;
  {
    std::lock_guard lk(mu_);
    auto it = orders_.find(id);
    // TWS finds an order by the client id that placed it: another client's order
    // is, to this one, not there.
    if (it != orders_.end() && !it->second.symbol.empty() && it->second.client_id == c->client_id) {
      if (is_done(it->second.status)) {
        c->send(error_msg(
            id, 10148,
            fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.", id,
                        it->second.status)));
        return;
      }
      it->second.status = "Cancelled";
      it->second.completed_time = now_text();
      it->second.completed_status = "Cancelled by Trader";
      o = it->second;
    }
  }
  if (!o) {
    c->send(error_msg(id, 10147,
                      fmt::format("OrderId {} that needs to be cancelled is not found.", id)));
    return;
  }
  c->send(order_status(*o));
  c->send(error_msg(id, 202, "Order Canceled - reason:"));
}

// --- fills ------------------------------------------------------------------------------

bool TwsSim::Impl::is_stop(const SimOrder& o) {
  return o.order_type == "STP" || o.order_type == "STP LMT";
}

// Under mu_. The price a symbol walks around: the one set last, else its fixture price.
double TwsSim::Impl::base_price_locked(const SimSymbol& s) const {
  auto it = prices_.find(s.symbol);
  return it != prices_.end() ? it->second : s.price;
}

// Under mu_. Fills `o` whole at `price`: the order, the account's position and the
// day's executions follow.
void TwsSim::Impl::fill_locked(SimOrder& o, double price) {
  fill_part_locked(o, o.quantity - o.filled, price);
}

// Under mu_. Fills `quantity` more of `o` at `price`.
void TwsSim::Impl::fill_part_locked(SimOrder& o, double quantity, double price) {
  const SimSymbol* s = find_symbol(o.symbol);
  o.avg_fill_price = (o.avg_fill_price * o.filled + price * quantity) / (o.filled + quantity);
  o.filled += quantity;
  o.remaining = o.quantity - o.filled;
  if (o.remaining <= 0) {
    o.remaining = 0;
    o.status = "Filled";
    o.completed_time = now_text();
    o.completed_status = "Filled Size: " + num(o.filled);
  }
  double signed_qty = o.action == "BUY" ? quantity : -quantity;
  bool found = false;
  for (auto& p : positions_) {
    if (p.account == o.account && p.symbol == o.symbol) {
      double total = p.position + signed_qty;
      if (total != 0 && std::signbit(total) == std::signbit(p.position) &&
          std::fabs(total) > std::fabs(p.position))
        p.avg_cost =
            (p.avg_cost * std::fabs(p.position) + price * std::fabs(signed_qty)) / std::fabs(total);
      p.position = total;
      found = true;
    }
  }
  if (!found) positions_.push_back({o.account, o.symbol, s->con_id, signed_qty, price});
  const int fill_no = ++fills_of_[o.id];
  executions_.push_back(SimExecution{o.id, o.client_id, o.account, o.symbol, s->con_id,
                                     fmt::format("0000e0d5.{:08x}.01.{:02}", o.id, fill_no),
                                     now_text(), o.action == "BUY" ? "BOT" : "SLD", quantity, price,
                                     o.filled, o.avg_fill_price});
  orders_[o.id] = o;
}

bool TwsSim::Impl::fill(int32_t order_id, double quantity, double price) {
  SimOrder o;
  SimExecution e;
  {
    std::lock_guard lk(mu_);
    auto it = orders_.find(order_id);
    if (it == orders_.end() || it->second.symbol.empty() || is_done(it->second.status) ||
        !(quantity > 0) || !(price > 0))
      return false;
    fill_part_locked(it->second, std::min(quantity, it->second.quantity - it->second.filled),
                     price);
    o = it->second;
    e = executions_.back();
  }
  for (auto& c : live_conns())
    if (c->client_id == o.client_id) {
      c->send(order_status(o));
      c->send(records::execution(-1, e));
    }
  return true;
}

// Under mu_. Triggers the working stops of `symbol` whose stop price the last price
// has reached (a buy at or above it, a sell at or below) and fills what can fill: a
// triggered "STP" at the last price, a triggered "STP LMT" once the last price is at
// its limit or better. The filled orders are appended to `filled`.
void TwsSim::Impl::run_stops_locked(const std::string& symbol, const Quote& q,
                                    std::vector<SimOrder>& filled) {
  for (auto& [id, o] : orders_) {
    if (o.symbol != symbol || !is_stop(o) || !o.aux_price) continue;
    if (is_done(o.status)) continue;
    const bool buy = o.action == "BUY";
    if (!o.triggered) o.triggered = buy ? q.last >= *o.aux_price : q.last <= *o.aux_price;
    if (!o.triggered) continue;
    if (o.order_type == "STP LMT") {
      if (!o.limit_price || (buy ? q.last > *o.limit_price : q.last < *o.limit_price)) continue;
    }
    fill_locked(o, q.last);
    filled.push_back(o);
  }
}

// Sends an order's status and open-order records to the connections of the client
// that placed it, as TWS does when an order changes on its own.
void TwsSim::Impl::send_to_owner(const SimOrder& o) {
  for (auto& c : live_conns())
    if (c->client_id == o.client_id) {
      c->send(order_status(o));
      c->send(open_order(o));
    }
}

// --- injections -------------------------------------------------------------------------

void TwsSim::Impl::send_order_notice(int32_t order_id, int32_t code, const std::string& text) {
  auto held = order(order_id);
  for (auto& c : live_conns())
    if (!held || c->client_id == held->client_id) c->send(error_msg(order_id, code, text));
}

void TwsSim::Impl::set_order_status(int32_t id, const std::string& status,
                                    std::optional<double> filled, std::optional<double> remaining,
                                    std::optional<double> avg) {
  SimOrder o;
  {
    std::lock_guard lk(mu_);
    auto it = orders_.find(id);
    if (it == orders_.end()) {
      SimOrder fresh;
      fresh.id = id;
      it = orders_.emplace(id, fresh).first;
    }
    it->second.status = status;
    if (filled) it->second.filled = *filled;
    if (remaining) it->second.remaining = *remaining;
    if (avg) it->second.avg_fill_price = *avg;
    o = it->second;
  }
  for (auto& c : live_conns()) c->send(order_status(o));
}

void TwsSim::Impl::send_open_order(int32_t id) {
  auto o = order(id);
  if (!o) return;
  for (auto& c : live_conns()) c->send(open_order(*o));
}

void TwsSim::Impl::trail_next_open_orders(int32_t order_id, const std::string& status) {
  std::lock_guard lk(mu_);
  trailer_ = std::pair{order_id, status};
}

}  // namespace quillon::sim
