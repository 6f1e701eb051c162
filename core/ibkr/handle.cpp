/*
 * Carries out the trader's requests on one TWS connection: placing, cancelling and changing
 * orders, closing positions, symbol lookups, account switches and market-data subscriptions. Each
 * request first takes a copy of the shared client through client(), so it fails with an I/O error
 * once disconnect() has taken the client away, and a request already running keeps the client it
 * took. The traded account and its generation sit under a shared mutex; each order request checks
 * its account id against the current one with account_changed before anything is sent. Orders
 * placed here are recorded in placed_ before they go out, so a later change starts from the ticket
 * that was sent. Positions are cached per account so that a close can still find its size when TWS
 * does not answer.
 */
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

// The account starts at generation 0, which switch_account raises on each real change. The
// market-data object is built on the client's market-data stream with the configured backlog, line
// count and tick-by-tick interval.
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

// Hands back a copy of the shared pointer, taken under the lock, so the caller keeps the client
// alive for its request even if disconnect() empties client_ meanwhile.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lk(client_mu_);
  if (!client_) return Error::io("IBKR client disconnected");
  return client_;
}

// A shared lock: readers run together, and only switch_account's unique lock holds them off.
std::string IbkrHandle::account_id() const {
  std::shared_lock lk(account_mu_);
  return account_.id;
}

// Id and generation are read under one lock, so the pair is always consistent.
AccountChoice IbkrHandle::account() const {
  std::shared_lock lk(account_mu_);
  return account_;
}

// The flag is set before the client is taken. A second call finds client_ empty and only logs.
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

namespace {

// The ticket TWS takes for one order (account aside); an order that lacks what its
// type needs is refused here, before anything is sent.
Result<tws::OrderTicket> ticket_for(const OrderRequest& order) {
  // The switch fills in the fields for the order type; the checks after it refuse a ticket whose
  // type lacks a value. For example, a Limit order without a limit price gets an empty limit_price
  // in the switch, then is refused at the first check.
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
      ticket.order_type = order.type == OrderType::Trail ? "TRAIL" : "TRAIL LIMIT";
      // TWS takes the distance as an amount (the aux price) or a percent, never both.
      if (order.trail_percent)
        ticket.trailing_percent = order.trail_percent;
      else
        ticket.aux_price = order.trail_amount;
      if (order.type == OrderType::TrailLimit) ticket.limit_price_offset = order.limit_offset;
      break;
  }
  // These checks run after the switch, so a refused order's partly filled ticket is simply
  // dropped.
  if (needs_limit_price(order.type) && !order.limit_price)
    return Error::invalid(
        fmt::format("A {} order needs a limit price", order_type_text(order.type)));
  if (needs_stop_price(order.type) && !order.stop_price)
    return Error::invalid(
        fmt::format("A {} order needs a stop price", order_type_text(order.type)));
  if (is_trailing(order.type) && !order.trail_amount && !order.trail_percent)
    return Error::invalid(fmt::format("A {} order needs a trail amount or a trail percent",
                                      order_type_text(order.type)));
  if (order.type == OrderType::TrailLimit && !order.limit_offset)
    return Error::invalid("A TRAIL_LIMIT order needs a limit offset");
  // Quantity and time in force are set for every order type.
  ticket.total_quantity = order.quantity;
  ticket.tif = tif_text(order.tif);
  return ticket;
}

// Gives the TWS order id as int32, or nothing. A string beginning with "+-" is refused without
// parsing. A value outside int32 is refused too: "2147483648" gives nothing, "42" gives 42.
std::optional<int32_t> parse_order_id(const std::string& order_id) {
  std::optional<int64_t> parsed;
  if (!(order_id.size() >= 2 && order_id[0] == '+' && order_id[1] == '-'))
    parsed = tws::parse_int(order_id);
  if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*parsed);
}

// These match TWS's type strings; "STP LMT" both takes a limit and takes a stop.
bool takes_limit(const std::string& tws_type) {
  return tws_type == "LMT" || tws_type == "STP LMT";
}
bool takes_stop(const std::string& tws_type) {
  return tws_type == "STP" || tws_type == "STP LMT";
}
bool trails(const std::string& tws_type) {
  return tws_type == "TRAIL" || tws_type == "TRAIL LIMIT";
}

// The ticket of a working order as TWS describes it (an order this session did not
// send): what a change sends again with its new values.
tws::OrderTicket ticket_from_open(const tws::OpenOrder& o) {
  // A quantity TWS did not give becomes 0. A limit is copied only for types that take one, and the
  // aux price only for stop and trailing types.
  tws::OrderTicket t;
  t.action = o.action;
  t.total_quantity = o.total_quantity.value_or(0);
  t.order_type = o.order_type;
  if (takes_limit(o.order_type)) t.limit_price = o.limit_price;
  if (takes_stop(o.order_type) || trails(o.order_type)) t.aux_price = o.aux_price;
  t.tif = o.tif;
  t.account = o.account;
  t.oca_group = o.oca_group;
  t.oca_type = o.oca_type;
  t.parent_id = o.parent_id;
  t.trailing_percent = o.trailing_percent;
  // With a trailing percent the amount is dropped, as in ticket_for, since TWS takes only one of
  // the two.
  if (t.trailing_percent) t.aux_price.reset();
  t.trail_stop_price = o.trail_stop_price;
  return t;
}

// The name of a bracket's OCA group: unique for the client id and the entry's id.
std::string bracket_group(int32_t client_id, int32_t entry_id) {
  // For example, client id 2001 and entry 57 give "quillon-bracket-2001-57".
  return fmt::format("quillon-bracket-{}-{}", client_id, entry_id);
}

}  // namespace

// Every ticket of a bracket is built and checked before any order id is taken, so an exit that
// lacks a value refuses the whole bracket and uses up no ids.
Result<std::string> IbkrHandle::place_order(const OrderRequest& order) {
  const tws::Contract contract = tws::stock_contract(order.symbol);
  auto entry = ticket_for(order);
  if (!entry) return entry.error();
  // A bracket: the entry first, then its exits.
  std::vector<OrderRequest> requests{order};
  for (auto& exit : bracket_exits(order)) requests.push_back(std::move(exit));
  std::vector<tws::OrderTicket> tickets{*entry};
  for (size_t i = 1; i < requests.size(); ++i) {
    auto exit = ticket_for(requests[i]);
    if (!exit) return exit.error();
    tickets.push_back(*exit);
  }
  const std::string account = account_id();
  if (auto changed = account_changed(order.account_id, account)) return *changed;
  auto client = this->client();
  if (!client) return client.error();
  auto& c = **client;
  // A TRAIL_LIMIT needs a server at least at PEGGED_TO_BENCHMARK; older servers are refused before
  // any id is taken.
  if (order.type == OrderType::TrailLimit && c.server_version() < tws::version::PEGGED_TO_BENCHMARK)
    return Error::invalid(
        fmt::format("TWS at server version {} cannot take a TRAIL_LIMIT order's limit offset",
                    c.server_version()));
  // Never an id this run used before under this client id, whatever TWS announced
  // since a reconnect: a repeated id is refused, or changes the earlier order.
  std::vector<int32_t> ids;
  // One id for each ticket, taken through run_ids() with this connection's address, client id and
  // next order id; having none left refuses the whole order.
  for (size_t i = 0; i < tickets.size(); ++i) {
    auto taken = run_ids().take_order_id(c.address(), c.client_id(), c.next_order_id());
    if (!taken)
      return Error::invalid(
          "No order id is left for this client id: reset the API order id sequence in TWS");
    ids.push_back(*taken);
  }
  const bool bracket = ids.size() > 1;
  // Only a bracket gets an OCA group, named after the client id and the entry's id.
  const std::string group = bracket ? bracket_group(c.client_id(), ids[0]) : std::string();
  for (size_t i = 0; i < tickets.size(); ++i) {
    auto& t = tickets[i];
    t.account = account;
    if (!bracket) continue;
    // Held at TWS until the last child goes: the exits stand before the entry works.
    t.transmit = i + 1 == tickets.size();
    // The entry has no parent and no group; only the exits get them.
    if (i == 0) continue;
    t.parent_id = ids[0];
    t.oca_group = group;
    t.oca_type = 3;  // a fill of one reduces the other, without blocking it
  }
  // Known before they are sent, so that a refusal arriving at once finds them.
  for (size_t i = 0; i < tickets.size(); ++i)
    placed_.add(ids[i], PlacedOrder{account, requests[i], tickets[i], bracket ? ids[0] : 0});
  for (size_t i = 0; i < tickets.size(); ++i) {
    // The first send failing leaves nothing at TWS and is a plain I/O error. A later one gives
    // outcome_unknown, listing what was sent: ids 57, 58 and 59 failing at 59 read "orders 57, 58
    // sent, 59 not".
    if (auto st = c.place_order(ids[i], contract, tickets[i]); !st) {
      if (i == 0) return Error::io(fmt::format("Failed to place order: {}", st.error().text()));
      // Some of the bracket is at TWS, held or working: never sent again.
      log_line(fmt::format("[ibkr] bracket {}: order {} not sent ({}) after {}", ids[0], ids[i],
                           st.error().text(), fmt::join(ids.begin(), ids.begin() + i, ", ")));
      return Error::outcome_unknown(
          fmt::format("bracket of order {}: orders {} sent, {} not: {}", ids[0],
                      fmt::join(ids.begin(), ids.begin() + i, ", "),
                      fmt::join(ids.begin() + i, ids.end(), ", "), st.error().text()));
    }
  }
  if (!bracket) return fmt::format("Order {} submitted", ids[0]);
  std::string exits;
  for (size_t i = 1; i < ids.size(); ++i)
    exits += fmt::format("{}{} {}", i == 1 ? "" : " and ",
                         requests[i].type == OrderType::Stop ? "stop-loss" : "take-profit", ids[i]);
  return fmt::format("Order {} submitted with {}", ids[0], exits);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& account_id,
                                             const std::string& order_id) {
  // The account check comes first, so a request made for an account no longer traded is turned
  // away before the id is even read.
  if (auto changed = account_changed(account_id, this->account_id(), "Cancel")) return *changed;
  auto parsed = parse_order_id(order_id);
  if (!parsed) return Error::invalid(fmt::format("Invalid order ID: {}", order_id));
  const int32_t id = *parsed;
  auto client = this->client();
  if (!client) return client.error();
  auto answers = (*client)->cancel_order(id);
  if (!answers) return Error::io(fmt::format("Failed to cancel order: {}", answers.error().text()));
  // This call drops its hold on the client here; the wait below uses only the answers stream.
  client->reset();
  // Wait (bounded) for TWS to confirm. An error TWS sends for this order (unknown id,
  // already filled, not cancellable) is a failed cancel and is reported as one; a
  // confirmation or silence until the bound keeps the usual answer.
  auto deadline = std::chrono::steady_clock::now() + options_.cancel_timeout;
  // The time left is worked out again on each pass, so the whole wait stays within cancel_timeout
  // however many answers come.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    tws::CancelAnswer a;
    tws::Wait w = answers->next_for(left, a);
    if (w != tws::Wait::Item) break;
    if (auto* s = std::get_if<tws::OrderStatus>(&a)) {
      // A status other than Cancelled or ApiCancelled is passed over, and the wait goes on.
      if (s->status == "Cancelled" || s->status == "ApiCancelled") break;
      continue;
    }
    const auto& n = std::get<tws::Notice>(a);
    // Warnings are passed over; any other notice for the order means the cancel failed. The loop
    // ending on a timeout or a closed stream still reports the order cancelled.
    if (!n.is_warning()) {
      log_line(fmt::format("[ibkr] cancel of order {}: {}", id, n.text()));
      return Error::rejected(fmt::format("cancel of order {}: {}", id, n.text()));
    }
  }
  return fmt::format("Order {} cancelled", id);
}

namespace {

// A change applied to the order as TWS works it now (or as it was sent): the ticket
// to send again under the same id, or why TWS must not get it.
struct ModifyPlan {
  tws::Contract contract;
  tws::OrderTicket ticket;
};

// Scans TWS's open orders of this client id, keeping the target order and noting whether any order
// names it as parent. When the list cannot be fetched, the plan rests on the recorded ticket
// alone.
Result<ModifyPlan> plan_modification(tws::Client& c, int32_t id,
                                     const std::optional<PlacedOrder>& placed,
                                     const OrderChange& change) {
  // The order as TWS holds it now (a fill may have resized a bracket's exits), and
  // whether it is the entry of a bracket.
  std::optional<tws::OpenOrder> open;
  bool has_children = false;
  if (auto listed = c.all_open_orders()) {
    for (const auto& item : *listed) {
      const auto* o = std::get_if<tws::OpenOrder>(&item);
      if (!o || o->client_id != c.client_id()) continue;
      if (o->order_id == id) open = *o;
      if (o->parent_id == id) has_children = true;
    }
  } else {
    log_line(
        fmt::format("[ibkr] modify of order {}: open orders not fetched ({}); using what was "
                    "sent",
                    id, listed.error().text()));
  }
  // Sent again under an id TWS holds no order for, a ticket would open a new order.
  if (!open && !(placed && placed->ticket))
    return Error::invalid(fmt::format(
        "Order {} is not among the working orders TWS lists for this session: nothing to change",
        id));
  // The recorded ticket is preferred, as it holds what was sent; with none, one is rebuilt from
  // TWS's description.
  tws::OrderTicket ticket = placed && placed->ticket ? *placed->ticket : ticket_from_open(*open);
  // The symbol comes from the record when there is one, otherwise from the open order.
  tws::Contract contract =
      tws::stock_contract(placed ? placed->request.symbol : open->contract.symbol);
  // TWS's current quantity, limit and stop replace the recorded ones. A trailing order's aux price
  // is not overwritten here.
  if (open) {
    // TWS's word on what it works now.
    if (open->total_quantity) ticket.total_quantity = *open->total_quantity;
    if (takes_limit(open->order_type)) ticket.limit_price = open->limit_price;
    if (takes_stop(open->order_type)) ticket.aux_price = open->aux_price;
  }
  // An order is taken as part of a bracket when it has a parent, when some order lists it as
  // parent, or when its record names an entry.
  const bool in_bracket = ticket.parent_id != 0 || has_children || (placed && placed->bracket != 0);
  // Sending the same quantity again is not a size change and passes the bracket check.
  if (change.quantity && *change.quantity != ticket.total_quantity && in_bracket)
    return Error::invalid(fmt::format(
        "Order {} belongs to a bracket: its size cannot be changed without its exits; cancel the "
        "bracket and place it again",
        id));
  if (change.limit_price) {
    if (ticket.order_type == "TRAIL LIMIT")
      return Error::invalid(
          fmt::format("Order {} is a TRAIL_LIMIT order: its limit follows its trigger", id));
    if (!takes_limit(ticket.order_type))
      return Error::invalid(fmt::format("Order {} has no limit price to change", id));
  }
  if (change.stop_price && !takes_stop(ticket.order_type) && !trails(ticket.order_type))
    return Error::invalid(fmt::format("Order {} has no stop price to change", id));
  if (change.quantity) ticket.total_quantity = *change.quantity;
  if (change.limit_price) ticket.limit_price = change.limit_price;
  // For a trailing order the new stop goes into trail_stop_price, leaving the trail distance in
  // aux_price untouched.
  if (change.stop_price) {
    if (trails(ticket.order_type))
      ticket.trail_stop_price = change.stop_price;
    else
      ticket.aux_price = change.stop_price;
  }
  // The order is at TWS already: nothing holds the change back.
  ticket.transmit = true;
  return ModifyPlan{contract, ticket};
}

// Waits (bounded) for TWS to describe the order with the values sent: true when it
// did, false on silence, an error when TWS refused the change.
Result<bool> await_modification(tws::ModifyAnswers& answers, int32_t id, const OrderChange& change,
                                const tws::OrderTicket& ticket, std::chrono::milliseconds bound) {
  // Other descriptions (a trailing stop's moving trigger, say) may come first.
  auto shows_change = [&](const tws::OpenOrder& o) {
    // Two values are the same only when both are given and differ by less than 1e-9.
    auto same = [](std::optional<double> a, std::optional<double> b) {
      return a && b && std::fabs(*a - *b) < 1e-9;
    };
    // Only the fields the change touches are compared. A trailing order's stop is never compared,
    // since its trigger keeps moving.
    if (change.quantity && !same(o.total_quantity, ticket.total_quantity)) return false;
    if (change.limit_price && !same(o.limit_price, ticket.limit_price)) return false;
    if (change.stop_price && !trails(ticket.order_type) && !same(o.aux_price, ticket.aux_price))
      return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Returns false on timeout or a closed stream. Statuses are passed over, and a notice that
    // refuses the change or is not a warning gives an error.
    if (left.count() <= 0) return false;
    tws::ModifyAnswer a;
    if (answers.next_for(left, a) != tws::Wait::Item) return false;
    if (auto* o = std::get_if<tws::OpenOrder>(&a)) {
      if (shows_change(*o)) return true;
      continue;
    }
    if (std::holds_alternative<tws::OrderStatus>(a)) continue;
    const auto& n = std::get<tws::Notice>(a);
    if (n.refuses_modification() || !n.is_warning()) {
      log_line(fmt::format("[ibkr] modify of order {}: {}", id, n.text()));
      return Error::rejected(fmt::format("modify of order {}: {}", id, n.text()));
    }
  }
}

}  // namespace

Result<std::string> IbkrHandle::modify_order(const std::string& account_id,
                                             const std::string& order_id,
                                             const OrderChange& change) {
  if (auto changed = account_changed(account_id, this->account_id(), "Modification"))
    return *changed;
  auto parsed = parse_order_id(order_id);
  if (!parsed) return Error::invalid(fmt::format("Invalid order ID: {}", order_id));
  const int32_t id = *parsed;
  // checked_change runs before the client is taken or TWS is asked anything.
  auto checked = checked_change(change);
  if (!checked) return checked.error();
  auto client = this->client();
  if (!client) return client.error();
  // The record is looked up before planning, so that a change to an order sent this session starts
  // from its sent ticket.
  const auto placed = placed_.find(id);
  auto plan = plan_modification(**client, id, placed, *checked);
  if (!plan) return plan.error();
  const tws::OrderTicket& ticket = plan->ticket;

  auto answers = (*client)->modify_order(id, plan->contract, ticket);
  if (!answers) return Error::io(fmt::format("Failed to modify order: {}", answers.error().text()));
  client->reset();
  log_line(fmt::format("[ibkr] modify of order {} sent: quantity {} limit {} stop {}", id,
                       ticket.total_quantity, ticket.limit_price.value_or(0),
                       ticket.aux_price.value_or(ticket.trail_stop_price.value_or(0))));
  // The wait is bound by the same cancel_timeout as a cancel.
  auto confirmed = await_modification(*answers, id, *checked, ticket, options_.cancel_timeout);
  if (!confirmed) return confirmed.error();
  // The record is updated whenever TWS did not refuse, confirmed or not, so the next change starts
  // from these values. Its quantity is always taken from the ticket.
  if (placed) {
    PlacedOrder now = *placed;
    now.ticket = ticket;
    now.request.quantity = ticket.total_quantity;
    if (checked->limit_price) now.request.limit_price = checked->limit_price;
    if (checked->stop_price && !trails(ticket.order_type))
      now.request.stop_price = checked->stop_price;
    placed_.add(id, std::move(now));
  }
  // Confirmed and unconfirmed changes get different answers, so the trader can tell them apart.
  if (*confirmed) return fmt::format("Order {} modified", id);
  return fmt::format("Order {} modification sent", id);
}

void IbkrHandle::remember_positions(const std::string& account,
                                    const std::vector<Position>& positions) {
  std::lock_guard lk(positions_mu_);
  // Replaces the account's whole list; it is not merged.
  known_positions_[account] = positions;
}

namespace {

bool is_position_of(const Position& p, const std::string& position_code,
                    const std::string& symbol) {
  // Either argument may match either field: "AAPL" matches a position whose symbol or whose
  // position code is "AAPL".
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
  // The client is released once the positions are fetched; place_order below takes it again.
  client->reset();
  std::optional<Position> position;
  {
    std::lock_guard lk(positions_mu_);
    // Indexing creates an empty list for an account with none known. When several positions match,
    // the last one wins.
    for (const auto& p : known_positions_[account])
      if (is_position_of(p, position_code, symbol)) position = p;
  }
  const double quantity = position ? position->quantity.value_or(0) : 0;
  // A missing position and one of size 0 are refused alike.
  if (quantity == 0) return Error::invalid(fmt::format("No position found for {}", symbol));
  const std::string traded = position->symbol.value_or(symbol);
  {
    std::lock_guard lk(positions_mu_);
    const auto key = std::pair{account, traded};
    // A second close is refused only when the size is unchanged and the last close was sent less
    // than close_guard ago. A position of 100 asked again at 100 is refused within the guard; at
    // 60, after a partial fill, a new close goes out.
    auto it = closing_.find(key);
    if (it != closing_.end() && it->second.from_quantity == quantity &&
        std::chrono::steady_clock::now() - it->second.sent < options_.close_guard)
      return Error::invalid(fmt::format("A close order for {} is already working", traded));
    // Recorded before placing, so a request arriving during the send already finds it.
    closing_[key] = PendingClose{quantity, std::chrono::steady_clock::now()};
  }
  OrderRequest order = market_close(traded, quantity);
  order.account_id = account;
  auto placed = place_order(order);
  // A failed placement drops the record, so a retry is not held off by the guard.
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
  // An empty answer means TWS knows no such stock, which is an invalid request and not an I/O
  // error. Otherwise the first contract is used.
  if (answer->empty()) return Error::invalid(fmt::format("No contract found for {}", symbol));
  return instrument_from_ibkr(answer->front());
}

Status IbkrHandle::switch_account(const std::string& account_id) {
  // Only an account in the login's list may be chosen, and a live one only when live trading is
  // allowed.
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
    // Switching to the account already traded changes nothing and leaves the generation as it was.
    if (account_.id == account_id) return {};
    account_.id = account_id;
    ++account_.generation;
  }
  log_line(fmt::format("[ibkr] now trading account {}", account_id));
  return {};
}

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // The client is only checked here, so that no subscription starts after a disconnect; the
  // subscription itself goes through the market-data object.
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
  // Unlike the connect snapshot, a failed fetch here is an error, and the cache is left untouched.
  auto positions = fetch_positions_or_error(**client, account);
  if (!positions) {
    log_line(fmt::format("[ibkr] failed to fetch positions: {}", positions.error().text()));
    return Error::io(fmt::format("positions not fetched: {}", positions.error().text()));
  }
  // A successful fetch refreshes the cache that close_position falls back on.
  remember_positions(account, *positions);
  return event::Positions{account, std::move(positions).value()};
}

Result<event::Orders> IbkrHandle::get_orders() {
  auto client = this->client();
  if (!client) return client.error();
  const std::string account = account_id();
  // The ids from known_order_ids() are passed along with the account to fetch this session's
  // orders.
  auto orders = fetch_session_orders(**client, account, known_order_ids().all());
  if (!orders) return orders.error();
  return event::Orders{account, std::move(orders).value()};
}

}  // namespace quillon::ibkr
