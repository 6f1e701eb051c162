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
      if (!is_done(o.status) && !o.held && !o.symbol.empty() &&
          (!of_client || o.client_id == *of_client))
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

namespace {

// Where server version 176 (no message version) puts the placeOrder fields the
// simulator reads: the id, the contract (12 fields), the security id (2), then the
// order's fields in TWS's order.
namespace place {
constexpr size_t kId = 1;
constexpr size_t kSymbol = 3;
constexpr size_t kAction = 16;
constexpr size_t kQuantity = 17;
constexpr size_t kType = 18;
constexpr size_t kLimit = 19;
constexpr size_t kAux = 20;
constexpr size_t kTif = 21;
constexpr size_t kOcaGroup = 22;
constexpr size_t kAccount = 23;
constexpr size_t kTransmit = 27;
constexpr size_t kParentId = 28;
constexpr size_t kOcaType = 47;
constexpr size_t kTrailStopPrice = 69;
constexpr size_t kTrailingPercent = 70;
constexpr size_t kLimitPriceOffset = 93;
}  // namespace place

std::optional<double> price_field(const Request& r, size_t i) {
  auto v = parse_double(r.field(i));
  if (!v || ibkr::tws::is_unset(*v)) return std::nullopt;
  return v;
}

}  // namespace

void TwsSim::Impl::on_place_order(const ConnPtr& c, const Request& r) {
  SimOrder o;
  o.id = static_cast<int32_t>(parse_int(r.field(place::kId)).value_or(0));
  o.client_id = c->client_id;
  o.symbol = r.field(place::kSymbol);
  o.action = r.field(place::kAction);
  o.quantity = parse_double(r.field(place::kQuantity)).value_or(0);
  o.order_type = r.field(place::kType);
  o.limit_price = price_field(r, place::kLimit);
  o.aux_price = price_field(r, place::kAux);
  o.tif = r.field(place::kTif);
  o.oca_group = r.field(place::kOcaGroup);
  o.account = r.field(place::kAccount);
  o.held = r.field(place::kTransmit) == "0";
  o.parent_id = r.int_field(place::kParentId);
  o.oca_type = r.int_field(place::kOcaType);
  o.trail_stop_price = price_field(r, place::kTrailStopPrice);
  o.trailing_percent = price_field(r, place::kTrailingPercent);
  o.limit_price_offset = price_field(r, place::kLimitPriceOffset);
  if (o.id < INT32_MAX) next_order_id_ = std::max(next_order_id_.load(), o.id + 1);
  // The same id again from its owner changes a working order; from another client,
  // or for an order that is done, it is refused: as a change of a filled order when it
  // names the same contract, side and type, else as a duplicate id.
  if (auto held = order(o.id); held && !held->symbol.empty()) {
    const bool same_order =
        held->symbol == o.symbol && held->action == o.action && held->order_type == o.order_type;
    if (held->client_id != o.client_id ||
        (is_done(held->status) && !(held->status == "Filled" && same_order))) {
      c->send(error_msg(o.id, 103, "Duplicate order id"));
    } else if (held->status == "Filled") {
      c->send(error_msg(o.id, 104, "Can't modify a filled order."));
    } else {
      modify_working(*c, *held, o);
    }
    return;
  }
  if (auto refusal = refuse(o)) {
    keep_refused(o, refusal->second);
    c->send(error_msg(o.id, refusal->first, refusal->second));
    return;
  }
  const SimSymbol* s = find_symbol(o.symbol);
  o.con_id = s->con_id;
  o.remaining = o.quantity;
  if (o.held) {
    // TWS keeps it unsent until its bracket is transmitted.
    o.status = "PreSubmitted";
    {
      std::lock_guard lk(mu_);
      orders_[o.id] = o;
    }
    if (drop_on_held_) c->shut();
    return;
  }
  transmit(o);
}

// Transmits an order and, for the last order of a bracket, the orders of its bracket
// held so far: the parent works, each child waits for the parent's fill.
void TwsSim::Impl::transmit(const SimOrder& arrived) {
  std::vector<SimOrder> group;
  {
    std::lock_guard lk(mu_);
    orders_[arrived.id] = arrived;
    const int32_t root = arrived.parent_id != 0 ? arrived.parent_id : arrived.id;
    for (auto& [id, o] : orders_) {
      if (o.client_id != arrived.client_id) continue;
      if (id != arrived.id && !(o.held && (id == root || o.parent_id == root))) continue;
      o.held = false;
      if (o.parent_id == 0) {
        o.status = "Submitted";
        start_trail_locked(o);
      } else {
        // A child works once its parent has filled (for what it has filled).
        auto parent = orders_.find(o.parent_id);
        const double parent_filled = parent != orders_.end() ? parent->second.filled : 0;
        if (parent_filled > 0) {
          o.status = "Submitted";
          o.quantity = std::min(o.quantity, parent_filled);
          o.remaining = o.quantity - o.filled;
          start_trail_locked(o);
        } else {
          o.status = "PreSubmitted";
        }
      }
      group.push_back(o);
    }
  }
  for (const auto& o : group)
    for (auto& c : live_conns())
      if (c->client_id == o.client_id) send_order_pair(*c, o);
  for (auto o : group) {
    if (o.status != "Submitted") continue;
    if (o.order_type == "MKT") {
      {
        std::lock_guard lk(mu_);
        auto it = orders_.find(o.id);
        if (it == orders_.end() || is_done(it->second.status)) continue;
        fill_locked(it->second, base_price_locked(*find_symbol(o.symbol)));
        o = it->second;
      }
      send_to_owner(o);
    } else {
      fill_on_arrival(o);
    }
  }
  send_touched();
}

// placeOrder for a working order of the same client: TWS takes the new size, prices
// and trailing terms (the filled part stays) and describes the order again. A change
// TWS would refuse leaves the order as it was.
void TwsSim::Impl::modify_working(Conn& c, const SimOrder& held, const SimOrder& changed) {
  if (changed.symbol != held.symbol || changed.action != held.action ||
      changed.order_type != held.order_type) {
    c.send(error_msg(held.id, 105,
                     "Order being modified does not match original order for symbol, side or "
                     "order type."));
    return;
  }
  if (auto refusal = refuse(changed)) {
    c.send(error_msg(held.id, refusal->first, refusal->second));
    return;
  }
  SimOrder o = held;
  o.quantity = changed.quantity;
  o.remaining = std::max(0.0, o.quantity - o.filled);
  o.limit_price = changed.limit_price;
  o.aux_price = changed.aux_price;
  o.tif = changed.tif;
  o.trailing_percent = changed.trailing_percent;
  o.limit_price_offset = changed.limit_price_offset;
  if (changed.trail_stop_price) o.trail_stop_price = changed.trail_stop_price;
  {
    std::lock_guard lk(mu_);
    orders_[o.id] = o;
  }
  c.send(open_order(o));
  c.send(order_status(o));
  if (o.status == "Submitted") fill_on_arrival(o);
  send_touched();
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
    if (o.status != "Submitted") return;
    if (o.order_type == "LMT" && o.limit_price &&
        (buy ? q.ask <= *o.limit_price : q.bid >= *o.limit_price)) {
      fill_locked(o, buy ? q.ask : q.bid);
      filled.push_back(o);
    } else if (is_stop(o)) {
      run_stops_locked(o.symbol, q, filled);
    }
  }
  for (const auto& done : filled) send_to_owner(done);
  send_touched();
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
      cancel_locked(it->second, "Cancelled by Trader");
      o = it->second;
      // Children whose parent never filled go with it, as at TWS.
      if (o->filled == 0)
        for (auto& [cid, child] : orders_)
          if (child.parent_id == id && !is_done(child.status)) {
            cancel_locked(child, "Cancelled by Trader");
            touch_locked(cid);
          }
    }
  }
  if (!o) {
    c->send(error_msg(id, 10147,
                      fmt::format("OrderId {} that needs to be cancelled is not found.", id)));
    return;
  }
  c->send(order_status(*o));
  c->send(error_msg(id, 202, "Order Canceled - reason:"));
  send_touched();
}

// Under mu_.
void TwsSim::Impl::cancel_locked(SimOrder& o, const std::string& why) {
  o.status = "Cancelled";
  o.remaining = 0;
  o.completed_time = now_text();
  o.completed_status = why;
}

void TwsSim::Impl::send_touched() {
  std::vector<SimOrder> changed;
  {
    std::lock_guard lk(mu_);
    std::set<int32_t> seen;
    for (int32_t id : touched_) {
      if (!seen.insert(id).second) continue;
      auto it = orders_.find(id);
      if (it != orders_.end()) changed.push_back(it->second);
    }
    touched_.clear();
  }
  for (const auto& o : changed) send_to_owner(o);
}

// --- fills ------------------------------------------------------------------------------

bool TwsSim::Impl::is_stop(const SimOrder& o) {
  return o.order_type == "STP" || o.order_type == "STP LMT" || is_trailing(o);
}

bool TwsSim::Impl::is_trailing(const SimOrder& o) {
  return o.order_type == "TRAIL" || o.order_type == "TRAIL LIMIT";
}

// Under mu_. A trailing stop that starts working takes its first trigger from the
// last price, unless the order named one.
void TwsSim::Impl::start_trail_locked(SimOrder& o) {
  if (!is_trailing(o) || o.trail_stop_price) return;
  const SimSymbol* s = find_symbol(o.symbol);
  if (!s) return;
  const double last = quote_of(o.symbol).last;
  const double distance =
      o.trailing_percent ? last * *o.trailing_percent / 100 : o.aux_price.value_or(0);
  const double tick = s->min_tick > 0 ? s->min_tick : 0.01;
  o.trail_stop_price = on_grid(o.action == "BUY" ? last + distance : last - distance, tick);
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
  follow_fill_locked(o, quantity);
}

// Under mu_. What a fill of `o` (`quantity` more shares) does to other orders: its
// children work for what it has filled so far; the other orders of its OCA group are
// cancelled once it has filled whole, or (types 2 and 3) lose as many shares on a
// partial fill.
void TwsSim::Impl::follow_fill_locked(const SimOrder& o, double quantity) {
  for (auto& [id, other] : orders_) {
    if (id == o.id || other.client_id != o.client_id || is_done(other.status) || other.held)
      continue;
    if (other.parent_id == o.id) {
      if (other.status == "PreSubmitted") {
        other.status = "Submitted";
        other.quantity = std::min(other.quantity, o.filled);
        start_trail_locked(other);
      } else {
        other.quantity += quantity;
      }
      other.remaining = other.quantity - other.filled;
      touch_locked(id);
      continue;
    }
    if (o.oca_group.empty() || other.oca_group != o.oca_group) continue;
    if (o.status == "Filled") {
      cancel_locked(other, "Cancelled by OCA group " + o.oca_group);
      touch_locked(id);
    } else if (o.oca_type == 2 || o.oca_type == 3) {
      other.quantity = std::max(other.filled, other.quantity - quantity);
      other.remaining = other.quantity - other.filled;
      if (other.remaining <= 0) cancel_locked(other, "Cancelled by OCA group " + o.oca_group);
      touch_locked(id);
    }
  }
}

bool TwsSim::Impl::fill(int32_t order_id, double quantity, double price) {
  SimOrder o;
  SimExecution e;
  {
    std::lock_guard lk(mu_);
    auto it = orders_.find(order_id);
    // Only a working order fills: not one held unsent, nor a child whose parent has
    // not filled.
    if (it == orders_.end() || it->second.symbol.empty() || is_done(it->second.status) ||
        it->second.held || (it->second.parent_id != 0 && it->second.status == "PreSubmitted") ||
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
  send_touched();
  return true;
}

// Under mu_. Triggers the working stops of `symbol` whose stop price the last price
// has reached (a buy at or above it, a sell at or below) and fills what can fill: a
// triggered "STP" at the last price, a triggered "STP LMT" once the last price is at
// its limit or better. The filled orders are appended to `filled`.
void TwsSim::Impl::run_stops_locked(const std::string& symbol, const Quote& q,
                                    std::vector<SimOrder>& filled) {
  const SimSymbol* s = find_symbol(symbol);
  const double tick = s && s->min_tick > 0 ? s->min_tick : 0.01;
  for (auto& [id, o] : orders_) {
    if (o.symbol != symbol || !is_stop(o) || is_done(o.status)) continue;
    // Held, or a child whose parent has not filled: not working yet.
    if (o.held || o.status != "Submitted") continue;
    const bool buy = o.action == "BUY";
    if (is_trailing(o) && !o.triggered) {
      if (!o.trail_stop_price) start_trail_locked(o);
      const double distance =
          o.trailing_percent ? q.last * *o.trailing_percent / 100 : o.aux_price.value_or(0);
      const double follow = on_grid(buy ? q.last + distance : q.last - distance, tick);
      if (!o.trail_stop_price ||
          (buy ? follow < *o.trail_stop_price : follow > *o.trail_stop_price)) {
        o.trail_stop_price = follow;
        touch_locked(id);
      }
      o.triggered = buy ? q.last >= *o.trail_stop_price : q.last <= *o.trail_stop_price;
      if (o.triggered && o.order_type == "TRAIL LIMIT") {
        const double offset = o.limit_price_offset.value_or(0);
        o.limit_price =
            on_grid(buy ? *o.trail_stop_price + offset : *o.trail_stop_price - offset, tick);
        touch_locked(id);
      }
    } else if (!o.triggered) {
      if (!o.aux_price) continue;
      o.triggered = buy ? q.last >= *o.aux_price : q.last <= *o.aux_price;
    }
    if (!o.triggered) continue;
    if (o.order_type == "STP LMT" || o.order_type == "TRAIL LIMIT") {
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
