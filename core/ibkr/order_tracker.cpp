#include "core/ibkr/order_tracker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

void PlacedOrders::add(int32_t order_id, PlacedOrder order) {
  std::lock_guard lk(mu_);
  if (orders_.insert_or_assign(order_id, std::move(order)).second) arrival_.push_back(order_id);
  while (orders_.size() > capacity_ && !arrival_.empty()) {
    orders_.erase(arrival_.front());
    arrival_.pop_front();
  }
}

std::optional<PlacedOrder> PlacedOrders::find(int32_t order_id) const {
  std::lock_guard lk(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

void OrderIds::add(int64_t perm_id, int32_t order_id) {
  if (perm_id == 0 || order_id == 0) return;
  std::lock_guard lk(mu_);
  if (ids_.insert_or_assign(perm_id, order_id).second) arrival_.push_back(perm_id);
  while (ids_.size() > capacity_ && !arrival_.empty()) {
    ids_.erase(arrival_.front());
    arrival_.pop_front();
  }
}

std::map<int64_t, int32_t> OrderIds::all() const {
  std::lock_guard lk(mu_);
  return ids_;
}

void OrderIds::clear() {
  std::lock_guard lk(mu_);
  ids_.clear();
  arrival_.clear();
}

OrderIds& known_order_ids() {
  static OrderIds ids;
  return ids;
}

namespace {

// Statuses that show an order alive at TWS, whatever an earlier error said.
bool shows_alive(const std::string& status) {
  return status == "Submitted" || status == "PreSubmitted" || status == "Filled";
}

// Statuses of an order TWS no longer works, filled or cancelled (a refused order's
// "Inactive" aside: its refusal is what it became).
bool is_done(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled";
}

// Statuses of an order working at TWS.
bool is_working(const std::string& status) {
  return status == "Submitted" || status == "PreSubmitted";
}

}  // namespace

std::optional<Order> OrderTracker::row(int32_t id) const {
  auto status_it = statuses_.find(id);
  std::optional<tws::OrderStatus> status;
  if (status_it != statuses_.end()) status = status_it->second;
  std::optional<Order> out;
  if (auto it = open_.find(id); it != open_.end()) {
    out = order_from_ibkr(it->second, status);
  } else if (auto placed = placed_.find(id)) {
    out = order_from_request(id, placed->account, placed->request, status);
  } else {
    return std::nullopt;
  }
  // What this session sent says whether the order opens or closes (the shell marks
  // orders against a position as closing; any other opens); TWS does not say.
  if (auto placed = placed_.find(id)) {
    OrderLeg leg;
    leg.instrument = out->instrument;
    leg.position_effect =
        position_effect_text(placed->request.position_effect.value_or(PositionEffect::Opening));
    leg.quantity = out->quantity;
    leg.filled_quantity = out->filled_quantity;
    leg.average_price = out->average_price;
    out->legs = std::vector<OrderLeg>{leg};
  }
  if (auto r = rejections_.find(id); r != rejections_.end()) {
    out->status = "REJECTED";
    out->reject_reason = r->second;
    out->version = order_version(*out);
  }
  return out;
}

std::optional<Order> OrderTracker::changed_row(int32_t id) {
  auto out = row(id);
  if (!out) return std::nullopt;
  auto [it, first] = reported_.try_emplace(id, *out->version);
  if (!first) {
    if (it->second == *out->version) return std::nullopt;
    it->second = *out->version;
  }
  return out;
}

bool OrderTracker::knows(int32_t id) const {
  return open_.count(id) > 0 || placed_.find(id).has_value();
}

void OrderTracker::hold(int32_t id) {
  fetch_wanted_ = true;
  if (std::find(held_.begin(), held_.end(), id) != held_.end()) return;
  held_.push_back(id);
  if (held_.size() <= max_held_) return;
  const int32_t oldest = held_.front();
  held_.pop_front();
  auto it = statuses_.find(oldest);
  log_line(
      fmt::format("[ibkr] giving up the held status {} of order {}: TWS never described the order",
                  it == statuses_.end() ? std::string("?") : it->second.status, oldest));
  if (it != statuses_.end()) statuses_.erase(it);
}

void OrderTracker::release(int32_t id) {
  auto it = std::find(held_.begin(), held_.end(), id);
  if (it != held_.end()) held_.erase(it);
}

bool OrderTracker::take_fetch_wanted() {
  return std::exchange(fetch_wanted_, false);
}

std::optional<Order> OrderTracker::on_open_order(const tws::OpenOrder& order) {
  open_[order.order_id] = order;
  release(order.order_id);
  return changed_row(order.order_id);
}

std::optional<Order> OrderTracker::on_status(const tws::OrderStatus& status) {
  const int32_t id = status.order_id;
  statuses_[id] = status;
  if (shows_alive(status.status)) rejections_.erase(id);
  // Held until its order is known.
  if (!knows(id)) {
    hold(id);
    return std::nullopt;
  }
  return changed_row(id);
}

OrderTracker::NoticeOutcome OrderTracker::on_notice(const tws::Notice& n) {
  if (n.answers_cancel()) return {};
  if (!knows(n.id)) {
    log_line(
        fmt::format("[ibkr] {} for order {}, which this session does not know", n.text(), n.id));
    return {};
  }
  auto note = [&](std::string text) {
    return NoticeOutcome{std::nullopt, event::Note{event::Note::Subject::Order,
                                                   std::to_string(n.id), std::move(text)}};
  };
  auto s = statuses_.find(n.id);
  const bool working = s != statuses_.end() && is_working(s->second.status);
  // A working order stays working when TWS only refuses what was changed.
  if (n.refuses_modification() && working) {
    log_line(fmt::format("[ibkr] change of order {} refused: {}", n.id, n.text()));
    return note("Change refused: " + n.message);
  }
  if (!n.rejects_order()) {
    log_line(fmt::format("[ibkr] order {}: {} (shown beside the order)", n.id, n.text()));
    return note(n.message);
  }
  // A refusal of an order that is done answers something sent for it since (a
  // change under its id): the order stays what it became.
  if (s != statuses_.end() && is_done(s->second.status)) {
    log_line(
        fmt::format("[ibkr] order {} is {}; not rejected by {}", n.id, s->second.status, n.text()));
    return {};
  }
  log_line(fmt::format("[ibkr] order {} rejected: {}", n.id, n.text()));
  // TWS never placed it: the trader must know the same order is not coming back.
  rejections_[n.id] =
      n.code == 103
          ? fmt::format("Duplicate order id {}: not placed; the next order takes a new id", n.id)
          : n.message;
  return {changed_row(n.id), std::nullopt};
}

}  // namespace quillon::ibkr
