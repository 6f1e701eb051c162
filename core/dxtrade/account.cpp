/*
 * Keeps a DXtrade session's confirmed trading account and what the session knows of its accounts,
 * all guarded by one mutex. A condition variable wakes waiters when a switch ends or the server
 * reports an account. start seeds the state from the connect, and observe merges what stream
 * messages say. A switch runs begin_switch, then await_confirmation, then end_switch; meanwhile
 * trading_when_settled makes orders wait until switching_ is false.
 */
#include "core/dxtrade/account.h"

#include <fmt/format.h>

namespace quillon::dxtrade {

void SessionAccount::start(Trading trading, const AppState& state) {
  std::lock_guard lock(mu_);
  trading_ = std::move(trading);
  for (const Account& a : state.accounts) paper_[a.id] = a.paper_money;
  // The current account is written after the list, so its flag wins when both name the same id.
  if (state.current_account) paper_[state.current_account->id] = state.current_account->paper_money;
  routes_ = state.default_routes;
  settings_ = state.user_settings;
}

SessionAccount::Trading SessionAccount::trading() const {
  std::lock_guard lock(mu_);
  return trading_;
}

std::optional<SessionAccount::Trading> SessionAccount::trading_when_settled(
    std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return !switching_; })) return std::nullopt;
  return trading_;
}

std::optional<bool> SessionAccount::paper_money(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = paper_.find(id);
  return it == paper_.end() ? std::nullopt : it->second;
}

void SessionAccount::observe(const DxTradeMessage& message) {
  std::lock_guard lock(mu_);
  if (auto* switched = std::get_if<msg::AccountSwitched>(&message)) {
    // An empty id is ignored, so it never counts as a confirmation.
    if (!switched->account_id.empty()) confirm(switched->account_id);
  } else if (auto* accounts = std::get_if<msg::Accounts>(&message)) {
    for (const DxTradeAccount& a : accounts->available)
      paper_[value_to_string(a.id)] = a.paper_money;
    if (accounts->current) {
      std::string id = value_to_string(accounts->current->id);
      paper_[id] = accounts->current->paper_money;
      confirm(id);
    }
  } else if (auto* routes = std::get_if<msg::DefaultRoutes>(&message)) {
    // An account absent from the message keeps its earlier routes, while a present one has its
    // whole map replaced.
    for (const auto& [account, by_type] : routes->routes) routes_[account] = by_type;
    refresh_route();
  } else if (auto* settings = std::get_if<msg::UserSettings>(&message)) {
    // Settings merge key by key, so earlier keys survive later messages.
    for (const auto& [key, value] : settings->settings) settings_[key] = value;
    refresh_route();
  }
}

void SessionAccount::refresh_route() {
  // A route that arrives after the account was confirmed still counts.
  if (trading_.id) trading_.stock_route = stock_route(*trading_.id);
}

bool SessionAccount::begin_switch(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return !switching_; })) return false;
  switching_ = true;
  // A report from before this switch must not count as its confirmation, so it is cleared.
  reported_since_switch_.reset();
  return true;
}

bool SessionAccount::await_confirmation(const std::string& id, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // Only a report made after begin_switch that names `id` satisfies the wait; confirm's notify
  // wakes it. A report naming another account keeps it waiting until `bound`.
  if (!cv_.wait_for(lock, bound, [&] { return reported_since_switch_ == id; })) return false;
  trading_.id = id;
  trading_.stock_route = stock_route(id);
  return true;
}

void SessionAccount::end_switch() {
  {
    std::lock_guard lock(mu_);
    switching_ = false;
    reported_since_switch_.reset();
  }
  // Wakes trading_when_settled waiters and any begin_switch that waits for this switch to end.
  cv_.notify_all();
}

void SessionAccount::confirm(const std::string& id) {
  // Outside a switch a report is not recorded, but waiters are still woken.
  if (switching_) reported_since_switch_ = id;
  cv_.notify_all();
}

std::optional<std::string> SessionAccount::stock_route(const std::string& id) const {
  // Settled as at connect: the broker's default route for the account; none when the
  // trader saved a route of their own (the server applies it); otherwise SMART.
  if (auto routes = routes_.find(id); routes != routes_.end())
    if (auto stock = routes->second.find("STOCK"); stock != routes->second.end())
      return stock->second;
  // For example, routes_ {"A1": {"STOCK": "ARCA"}} gives "ARCA". With no route but the setting
  // "DEFAULT_ORDER_ROUTE_A1 STOCK", it gives nullopt. With neither, it gives "SMART".
  if (settings_.count(fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", id))) return std::nullopt;
  return "SMART";
}

}  // namespace quillon::dxtrade
