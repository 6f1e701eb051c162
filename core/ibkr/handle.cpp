#include "core/ibkr/handle.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/debug.h"
#include "core/ibkr/run_ids.h"
#include "core/ibkr/tws/wire.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id,
                       ManagedAccounts managed, IbkrOptions options)
    : shutdown_(std::make_shared<std::atomic<bool>>(false)),
      client_(std::move(client)),
      account_{std::move(account_id), 0},
      managed_(std::move(managed)),
      options_(std::move(options)),
      market_data_(std::make_unique<MarketData>(client_->market_data(options_.market_data_backlog),
                                                options_.market_data_lines,
                                                options_.tick_by_tick_interval)) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lk(client_mu_);
  if (!client_) return Error::io("IBKR client disconnected");
  return client_;
}

std::string IbkrHandle::account_id() const {
  std::shared_lock lk(account_mu_);
  return account_.id;
}

AccountChoice IbkrHandle::account() const {
  std::shared_lock lk(account_mu_);
  return account_;
}

void IbkrHandle::disconnect() {
  log_line("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  std::shared_ptr<tws::Client> taken;
  {
    std::lock_guard lk(client_mu_);
    taken = std::move(client_);
    client_.reset();
  }
  if (taken) {
    // Closed now rather than when the streaming threads drop their references, so
    // that a request one of them is waiting on ends at once.
    taken->close();
    taken.reset();
    log_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    log_line("[ibkr] disconnect: client already gone");
  }
}

Result<std::string> IbkrHandle::place_order(const OrderRequest& order) {
  tws::Contract contract = tws::stock_contract(order.symbol);
  tws::OrderTicket ticket;
  ticket.action = side_text(order.side);
  switch (order.type) {
    case OrderType::Market:
      ticket.order_type = "MKT";
      break;
    case OrderType::Limit:
      ticket.order_type = "LMT";
      ticket.limit_price = order.limit_price;
      break;
    case OrderType::Stop:
      ticket.order_type = "STP";
      ticket.aux_price = order.stop_price;
      break;
    case OrderType::StopLimit:
      ticket.order_type = "STP LMT";
      ticket.limit_price = order.limit_price;
      ticket.aux_price = order.stop_price;
      break;
    case OrderType::Trail:
    case OrderType::TrailLimit:
      return Error::invalid("Trailing stops are not supported yet");
  }
  // Exits the broker would never see must not look placed.
  if (order.has_bracket()) return Error::invalid("Brackets are not supported yet");
  if (needs_limit_price(order.type) && !order.limit_price)
    return Error::invalid(
        fmt::format("A {} order needs a limit price", order_type_text(order.type)));
  if (needs_stop_price(order.type) && !order.stop_price)
    return Error::invalid(
        fmt::format("A {} order needs a stop price", order_type_text(order.type)));
  ticket.total_quantity = order.quantity;
  ticket.tif = tif_text(order.tif);
  ticket.account = account_id();
  if (auto changed = account_changed(order.account_id, ticket.account)) return *changed;
  auto client = this->client();
  if (!client) return client.error();
  // Never an id this run used before under this client id, whatever TWS announced
  // since a reconnect: a repeated id is refused, or changes the earlier order.
  auto& c = **client;
  auto taken = run_ids().take_order_id(c.address(), c.client_id(), c.next_order_id());
  if (!taken)
    return Error::invalid(
        "No order id is left for this client id: reset the API order id sequence in TWS");
  const int32_t id = *taken;
  // Known before it is sent, so that a refusal arriving at once finds it.
  placed_.add(id, PlacedOrder{ticket.account, order});
  if (auto st = (*client)->place_order(id, contract, ticket); !st)
    return Error::io(fmt::format("Failed to place order: {}", st.error().text()));
  return fmt::format("Order {} submitted", id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& account_id,
                                             const std::string& order_id) {
  if (auto changed = account_changed(account_id, this->account_id(), "Cancel")) return *changed;
  std::optional<int64_t> parsed;
  if (!(order_id.size() >= 2 && order_id[0] == '+' && order_id[1] == '-'))
    parsed = tws::parse_int(order_id);
  if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX)
    return Error::invalid(fmt::format("Invalid order ID: {}", order_id));
  const auto id = static_cast<int32_t>(*parsed);
  auto client = this->client();
  if (!client) return client.error();
  auto answers = (*client)->cancel_order(id);
  if (!answers) return Error::io(fmt::format("Failed to cancel order: {}", answers.error().text()));
  client->reset();
  // Wait (bounded) for TWS to confirm. An error TWS sends for this order (unknown id,
  // already filled, not cancellable) is a failed cancel and is reported as one; a
  // confirmation or silence until the bound keeps the usual answer.
  auto deadline = std::chrono::steady_clock::now() + options_.cancel_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    tws::CancelAnswer a;
    tws::Wait w = answers->next_for(left, a);
    if (w != tws::Wait::Item) break;
    if (auto* s = std::get_if<tws::OrderStatus>(&a)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") break;
      continue;
    }
    const auto& n = std::get<tws::Notice>(a);
    if (!n.is_warning()) {
      log_line(fmt::format("[ibkr] cancel of order {}: {}", id, n.text()));
      return Error::rejected(fmt::format("cancel of order {}: {}", id, n.text()));
    }
  }
  return fmt::format("Order {} cancelled", id);
}

void IbkrHandle::remember_positions(const std::string& account,
                                    const std::vector<Position>& positions) {
  std::lock_guard lk(positions_mu_);
  known_positions_[account] = positions;
}

namespace {

bool is_position_of(const Position& p, const std::string& position_code,
                    const std::string& symbol) {
  const bool by_symbol = p.symbol && (*p.symbol == symbol || *p.symbol == position_code);
  const bool by_code =
      p.position_key && p.position_key->position_code &&
      (*p.position_key->position_code == position_code || *p.position_key->position_code == symbol);
  return by_symbol || by_code;
}

}  // namespace

Result<std::string> IbkrHandle::close_position(const std::string& account_id,
                                               const std::string& position_code,
                                               const std::string& symbol) {
  const std::string account = this->account_id();
  if (auto changed = account_changed(account_id, account)) return *changed;
  auto client = this->client();
  if (!client) return client.error();
  // The position as TWS has it now; when TWS does not answer, the last one known.
  if (auto fresh = fetch_positions_or_error(**client, account))
    remember_positions(account, *fresh);
  else
    log_line(fmt::format("[ibkr] close of {}: positions not fetched ({}); using the last known",
                         symbol, fresh.error().text()));
  client->reset();
  std::optional<Position> position;
  {
    std::lock_guard lk(positions_mu_);
    for (const auto& p : known_positions_[account])
      if (is_position_of(p, position_code, symbol)) position = p;
  }
  const double quantity = position ? position->quantity.value_or(0) : 0;
  if (quantity == 0) return Error::invalid(fmt::format("No position found for {}", symbol));
  const std::string traded = position->symbol.value_or(symbol);
  {
    std::lock_guard lk(positions_mu_);
    const auto key = std::pair{account, traded};
    auto it = closing_.find(key);
    if (it != closing_.end() && it->second.from_quantity == quantity &&
        std::chrono::steady_clock::now() - it->second.sent < options_.close_guard)
      return Error::invalid(fmt::format("A close order for {} is already working", traded));
    closing_[key] = PendingClose{quantity, std::chrono::steady_clock::now()};
  }
  OrderRequest order = market_close(traded, quantity);
  order.account_id = account;
  auto placed = place_order(order);
  if (!placed) {
    std::lock_guard lk(positions_mu_);
    closing_.erase({account, traded});
  }
  return placed;
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  auto client = this->client();
  if (!client) return client.error();
  auto answer = (*client)->matching_symbols(query);
  if (!answer) return Error::io(fmt::format("Symbol search failed: {}", answer.error().text()));
  std::vector<SymbolSuggest> out;
  for (const auto& d : *answer) out.push_back(suggest_from_ibkr(d));
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto client = this->client();
  if (!client) return client.error();
  auto answer = (*client)->contract_details(tws::stock_contract(symbol));
  if (!answer) return Error::io(fmt::format("Contract details failed: {}", answer.error().text()));
  if (answer->empty()) return Error::invalid(fmt::format("No contract found for {}", symbol));
  return instrument_from_ibkr(answer->front());
}

Status IbkrHandle::switch_account(const std::string& account_id) {
  const auto& codes = managed_.codes;
  if (std::find(codes.begin(), codes.end(), account_id) == codes.end())
    return Error::invalid(
        fmt::format("Account {} is not one of the accounts TWS lists for this login ({})",
                    account_id, fmt::join(codes, ", ")));
  const Account target = account_from_ibkr(account_id);
  if (!managed_.allow_live && !target.paper_money.value_or(false))
    return Error::live_account_guard(account_id, target.paper_money);
  {
    std::unique_lock lk(account_mu_);
    if (account_.id == account_id) return {};
    account_.id = account_id;
    ++account_.generation;
  }
  log_line(fmt::format("[ibkr] now trading account {}", account_id));
  return {};
}

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  auto client = this->client();
  if (!client) return client.error();
  return market_data_->subscribe_quotes(symbols);
}

Status IbkrHandle::subscribe_depth(const std::vector<std::string>& symbols_to_add,
                                   const std::vector<std::string>& symbols_to_remove) {
  auto client = this->client();
  if (!client) return client.error();
  return market_data_->subscribe(tws::LineKind::Depth, symbols_to_add, symbols_to_remove);
}

Status IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& symbols_to_add,
                                         const std::vector<std::string>& symbols_to_remove) {
  auto client = this->client();
  if (!client) return client.error();
  return market_data_->subscribe(tws::LineKind::Trades, symbols_to_add, symbols_to_remove);
}

Result<event::Positions> IbkrHandle::get_positions() {
  auto client = this->client();
  if (!client) return client.error();
  const std::string account = account_id();
  auto positions = fetch_positions_or_error(**client, account);
  if (!positions) {
    log_line(fmt::format("[ibkr] failed to fetch positions: {}", positions.error().text()));
    return Error::io(fmt::format("positions not fetched: {}", positions.error().text()));
  }
  remember_positions(account, *positions);
  return event::Positions{account, std::move(positions).value()};
}

Result<event::Orders> IbkrHandle::get_orders() {
  auto client = this->client();
  if (!client) return client.error();
  const std::string account = account_id();
  auto orders = fetch_session_orders(**client, account, known_order_ids().all());
  if (!orders) return orders.error();
  return event::Orders{account, std::move(orders).value()};
}

}  // namespace quillon::ibkr
