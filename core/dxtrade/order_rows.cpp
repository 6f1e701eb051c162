/*
 * Keeps each account's latest order list under one mutex. A list is replaced whole, either by
 * known or by an observed ORDERS message, and observe then wakes every waiter so that await_final
 * checks again. find and await_final both read through find_locked, which expects mu_ to be held
 * already; known does not notify, so a waiter only wakes on a streamed list or at its bound.
 */
#include "core/dxtrade/order_rows.h"

#include "core/trading/order_desk.h"

namespace quillon::dxtrade {

void OrderRows::known(const std::string& account, std::vector<Order> orders) {
  std::lock_guard lock(mu_);
  lists_[account] = std::move(orders);
}

void OrderRows::observe(const DxTradeMessage& message) {
  const auto* orders = std::get_if<msg::Orders>(&message);
  if (!orders) return;
  {
    std::lock_guard lock(mu_);
    lists_[orders->account_id] = orders->orders;
  }
  cv_.notify_all();
}

std::optional<Order> OrderRows::find_locked(const std::string& account,
                                            const std::string& id) const {
  auto list = lists_.find(account);
  // An empty id never matches, even when some row carries an empty order id or chain id.
  if (list == lists_.end() || id.empty()) return std::nullopt;
  for (const Order& o : list->second)
    if (o.order_id == id || o.order_chain_id == id) return o;
  return std::nullopt;
}

std::optional<Order> OrderRows::find(const std::string& account, const std::string& id) const {
  std::lock_guard lock(mu_);
  return find_locked(account, id);
}

std::optional<Order> OrderRows::await_final(const std::string& account, const std::string& id,
                                            std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  std::optional<Order> row;
  // The predicate runs under the lock, once at once and then after each wake-up, so a row that is
  // already final returns without waiting; a missing row or a working row keeps waiting.
  bool final = cv_.wait_for(lock, bound, [&] {
    row = find_locked(account, id);
    return row && !order_is_working(*row);
  });
  if (!final) return std::nullopt;
  return row;
}

}  // namespace quillon::dxtrade
