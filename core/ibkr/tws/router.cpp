/*
 * Keeps one mutex-guarded table per kind of listener: requests by id, the id-less slots, per-order
 * cancel queues, the single order-update queue, shared streams and the session notices. route
 * picks the receivers by the message's variant type. Each lookup takes the lock on its own, so
 * route pushes into queues without holding mu_. Once close_all has set closed_, make_queue and
 * open_stream hand out queues that are already closed.
 */
#include "core/ibkr/tws/router.h"

#include <type_traits>
#include <vector>

namespace quillon::ibkr::tws {

std::shared_ptr<AnswerQueue> Router::make_queue() {
  auto q = std::make_shared<AnswerQueue>();
  if (closed_) q->close();
  return q;
}

std::shared_ptr<AnswerQueue> Router::open_request(int32_t id) {
  std::lock_guard lk(mu_);
  auto q = make_queue();
  // Reopening an id replaces its queue. The old one is no longer routed to, but it is not closed.
  requests_[id] = q;
  return q;
}

void Router::close_request(int32_t id) {
  std::lock_guard lk(mu_);
  // Erasing an unknown id does nothing. An erased queue is only unrouted: it stays open for
  // whoever holds it.
  requests_.erase(id);
}

bool Router::has_request(int32_t id) const {
  std::lock_guard lk(mu_);
  return requests_.count(id) > 0;
}

namespace {

// Closes the queue under `key` only if it is still `queue`: a later open may have put
// another one there.
template <class Table, class Key>
void close_if_same(Table& table, const Key& key, const AnswerQueue* queue) {
  auto it = table.find(key);
  if (it != table.end() && it->second.get() == queue) table.erase(it);
}

}  // namespace

std::shared_ptr<AnswerQueue> Router::open_slot(Slot s) {
  std::lock_guard lk(mu_);
  // Replaces any earlier queue of the slot. A later close_slot with the old pointer then leaves
  // the new one in place.
  return slots_[s] = make_queue();
}

void Router::close_slot(Slot s, const AnswerQueue* queue) {
  std::lock_guard lk(mu_);
  close_if_same(slots_, s, queue);
}

std::shared_ptr<AnswerQueue> Router::open_cancel(int32_t order_id) {
  std::lock_guard lk(mu_);
  return cancels_[order_id] = make_queue();
}

void Router::close_cancel(int32_t order_id, const AnswerQueue* queue) {
  std::lock_guard lk(mu_);
  close_if_same(cancels_, order_id, queue);
}

std::shared_ptr<AnswerQueue> Router::open_stream(size_t limit) {
  std::lock_guard lk(mu_);
  // Bounded by limit, unlike make_queue's queues. closed_ is checked here because make_queue is
  // not used.
  auto q = std::make_shared<AnswerQueue>(limit);
  if (closed_) q->close();
  // No method here removes a stream from this list, so close_all can always reach it.
  streams_.push_back(q);
  return q;
}

void Router::attach_request(int32_t id, std::shared_ptr<AnswerQueue> queue) {
  std::lock_guard lk(mu_);
  // Overwrites any queue already under the id, as open_request does. It has no closed check
  // because a stream opened after close_all is already closed.
  requests_[id] = std::move(queue);
}

Result<std::shared_ptr<AnswerQueue>> Router::open_order_updates() {
  std::lock_guard lk(mu_);
  // A second open fails rather than replacing the queue, which would cut off the first reader.
  if (order_updates_) return Error::io("the order update stream is already open");
  order_updates_ = make_queue();
  return order_updates_;
}

std::shared_ptr<AnswerQueue> Router::find_request(int32_t id) const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

std::shared_ptr<AnswerQueue> Router::slot(Slot s) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(s);
  return it == slots_.end() ? nullptr : it->second;
}

std::shared_ptr<AnswerQueue> Router::cancel_of(int32_t order_id) const {
  std::lock_guard lk(mu_);
  auto it = cancels_.find(order_id);
  return it == cancels_.end() ? nullptr : it->second;
}

std::shared_ptr<AnswerQueue> Router::order_updates() const {
  std::lock_guard lk(mu_);
  return order_updates_;
}

namespace {

// Pushes `m` to every queue present; true when there was one.
bool deliver(const Message& m, std::initializer_list<std::shared_ptr<AnswerQueue>> queues) {
  bool any = false;
  for (const auto& q : queues) {
    if (!q) continue;
    q->push(m);
    any = true;
  }
  return any;
}

}  // namespace

bool Router::route(const Message& m) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ManagedAccounts>) {
          return deliver(m, {slot(Slot::ManagedAccounts)});
        } else if constexpr (std::is_same_v<T, PositionItem> || std::is_same_v<T, PositionEnd>) {
          return deliver(m, {slot(Slot::Positions)});
        } else if constexpr (std::is_same_v<T, OpenOrder>) {
          // The same OpenOrder can land in up to three queues: an open-orders request, the
          // order-update stream and a pending cancel or change of that order id.
          return deliver(m, {slot(Slot::OpenOrders), order_updates(), cancel_of(v.order_id)});
        } else if constexpr (std::is_same_v<T, OrderStatus>) {
          return deliver(m, {slot(Slot::OpenOrders), order_updates(), cancel_of(v.order_id)});
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          return deliver(m, {slot(Slot::OpenOrders)});
        } else if constexpr (std::is_same_v<T, CompletedOrder> ||
                             std::is_same_v<T, CompletedOrdersEnd>) {
          return deliver(m, {slot(Slot::CompletedOrders)});
        } else if constexpr (std::is_same_v<T, ExecutionReport>) {
          // Answers to an executions request go to it; fills as they happen to
          // the order-update stream.
          if (v.request_id != -1)
            if (auto q = find_request(v.request_id)) return deliver(m, {q});
          // Request id -1, or an id with no open request, falls through to the order-update
          // stream.
          return deliver(m, {order_updates()});
        } else if constexpr (std::is_same_v<T, CommissionReport>) {
          return deliver(m, {order_updates()});
        } else if constexpr (std::is_same_v<T, Notice>) {
          if (v.id == -1) return deliver(m, {session_notices_});
          // The id is tried first as a request id and only then as an order id.
          if (auto q = find_request(v.id)) return deliver(m, {q});
          return deliver(m, {cancel_of(v.id), order_updates()});
        } else if constexpr (std::is_same_v<T, SummaryItem> || std::is_same_v<T, PnlUpdate> ||
                             std::is_same_v<T, ContractDetails> ||
                             std::is_same_v<T, SymbolSamples> || std::is_same_v<T, SummaryEnd> ||
                             std::is_same_v<T, ContractDetailsEnd> ||
                             std::is_same_v<T, ExecutionDataEnd> || std::is_same_v<T, TickPrice> ||
                             std::is_same_v<T, TickSize> || std::is_same_v<T, MarketDataType> ||
                             std::is_same_v<T, DepthRow> || std::is_same_v<T, TradePrint>) {
          // A reply for a closed or unknown request id finds no queue, and route returns false.
          return deliver(m, {find_request(v.request_id)});
        } else {
          // Session messages (next id, current time) and ignored or unknown ids.
          return false;
        }
      },
      m);
}

void Router::close_all() {
  // Queues are gathered under the lock but closed after it, so no close runs while mu_ is held.
  std::vector<std::shared_ptr<AnswerQueue>> queues;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, q] : requests_) queues.push_back(q);
    for (auto& [s, q] : slots_) queues.push_back(q);
    for (auto& [id, q] : cancels_) queues.push_back(q);
    if (order_updates_) queues.push_back(order_updates_);
    for (auto& q : streams_) queues.push_back(q);
    queues.push_back(session_notices_);
  }
  for (auto& q : queues) q->close();
}

}  // namespace quillon::ibkr::tws
