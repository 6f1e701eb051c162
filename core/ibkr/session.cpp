// The Interactive Brokers session: connect, snapshot fetches, handle operations
// and the three streaming threads.
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/connect.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/tws/wire.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

// Added to the configured client id on every connect and then raised by one, so successive
// connects in one process ask TWS for successive ids.
std::atomic<int32_t> CLIENT_ID_OFFSET{0};

namespace {

// Positions of one account, or the library's reason when the request failed.
Result<std::vector<Position>> try_fetch_positions(tws::Client& client, const std::string& account) {
  auto items = client.positions();
  if (!items) return items.error();
  std::vector<Position> out;
  // Items for which position_from_ibkr gives nothing for this account are skipped.
  for (const auto& it : *items)
    if (auto p = position_from_ibkr(it, account)) out.push_back(std::move(*p));
  return out;
}

// Adds a likely cause to a connect error by matching substrings of the library's text. The
// returned text carries its own leading separator, so it is appended right after the message; an
// unmatched message gets an empty string.
std::string hint_for(const std::string& message) {
  if (message.find("fill whole buffer") != std::string::npos ||
      message.find("connection reset") != std::string::npos)
    return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
           "Check that TWS is running and API connections are enabled.";
  if (message.find("Connection refused") != std::string::npos ||
      message.find("No connection") != std::string::npos)
    return " — is TWS/Gateway running and accepting API connections?";
  return "";
}

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
  // A failure is logged only as a debug line and yields nothing, so callers go on without account
  // metrics.
  auto items = client.account_summary("All", SUMMARY_TAGS);
  if (!items) {
    QUILLON_DEBUG_LOG("[ibkr] account summary failed: {}", items.error().text());
    return std::nullopt;
  }
  return metrics_from_summary(*items, account);
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account) {
  // A failure is logged and becomes an empty list, which callers cannot tell apart from an account
  // without positions; poll_positions calls try_fetch_positions directly so that a failure keeps
  // its last list.
  auto r = try_fetch_positions(client, account);
  if (!r) {
    log_line(fmt::format("[ibkr] failed to fetch positions: {}", r.error().text()));
    return {};
  }
  return std::move(r).value();
}

std::vector<Order> fetch_open_orders(tws::Client& client, const std::string& account) {
  auto items = client.all_open_orders();
  if (!items) {
    log_line(fmt::format("[ibkr] failed to fetch open orders: {}", items.error().text()));
    return {};
  }
  return orders_from_open_orders(*items, account);
}

// --- handle ---------------------------------------------------------------------

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id, IbkrOptions options)
    : shutdown_(std::make_shared<std::atomic<bool>>(false)),
      client_(std::move(client)),
      account_id_(std::move(account_id)),
      options_(options) {}

// Hands out a copy of the shared pointer under the lock, so a request in progress keeps the client
// alive after disconnect clears the member; callers reset their copy once done.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lk(client_mu_);
  if (!client_) return Error::config("IBKR client disconnected");
  return client_;
}

std::string IbkrHandle::account_id() const {
  std::shared_lock lk(account_mu_);
  return account_id_;
}

void IbkrHandle::disconnect() {
  log_line("[ibkr] disconnect: setting shutdown flag");
  // The flag is set before the client is dropped, so the streaming threads stop whether they first
  // see the flag or find the client gone.
  shutdown_->store(true);
  std::shared_ptr<tws::Client> taken;
  {
    // Moved out under the lock, so any later client() call fails with the disconnected error; the
    // client itself is destroyed only when the last copy held by a running request is released.
    std::lock_guard lk(client_mu_);
    taken = std::move(client_);
    client_.reset();
  }
  if (taken) {
    taken.reset();
    log_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    log_line("[ibkr] disconnect: client already gone");
  }
}

Result<std::string> IbkrHandle::place_order(const OrderRequest& order) {
  // The ticket is filled from the order type first; a limit or stop price the type needs but the
  // request lacks is refused before the connection is touched.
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
  }
  if (needs_limit_price(order.type) && !order.limit_price)
    return Error::invalid(fmt::format("A {} order needs a limit price", order_type_text(order.type)));
  if (needs_stop_price(order.type) && !order.stop_price)
    return Error::invalid(fmt::format("A {} order needs a stop price", order_type_text(order.type)));
  ticket.total_quantity = order.quantity;
  ticket.tif = tif_text(order.tif);
  ticket.account = account_id();
  auto client = this->client();
  if (!client) return client.error();
  // The id comes from the connection's own counter and is shown in the returned text.
  int32_t id = (*client)->next_order_id();
  if (auto st = (*client)->place_order(id, contract, ticket); !st)
    return Error::config(fmt::format("Failed to place order: {}", st.error().text()));
  return fmt::format("Order {} submitted", id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/, const std::string& order_id) {
  std::optional<int64_t> parsed;
  // Text starting with "+-" is left unparsed and so reported invalid; any other text must parse to
  // an integer within the int32 range.
  if (!(order_id.size() >= 2 && order_id[0] == '+' && order_id[1] == '-')) parsed = tws::parse_int(order_id);
  if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX)
    return Error::config(fmt::format("Invalid order ID: {}", order_id));
  const auto id = static_cast<int32_t>(*parsed);
  auto client = this->client();
  if (!client) return client.error();
  auto answers = (*client)->cancel_order(id);
  if (!answers) return Error::config(fmt::format("Failed to cancel order: {}", answers.error().text()));
  // The handle's copy of the client is released before the wait, so waiting up to cancel_timeout
  // does not keep the client alive; the answer stream is kept.
  client->reset();
  // Wait (bounded) for TWS to confirm. An error TWS sends for this order (unknown id,
  // already filled, not cancellable) is a failed cancel and is reported as one; a
  // confirmation or silence until the bound keeps the usual answer.
  auto deadline = std::chrono::steady_clock::now() + options_.cancel_timeout;
  for (;;) {
    // Recomputed each pass, so the whole wait stays within cancel_timeout however many answers
    // arrive: with 10000 ms and an answer after 3000 ms, about 7000 ms remain.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    tws::CancelAnswer a;
    tws::Wait w = answers->next_for(left, a);
    // A timeout or an ended answer stream leaves the loop and gives the usual cancelled text.
    if (w != tws::Wait::Item) break;
    if (auto* s = std::get_if<tws::OrderStatus>(&a)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") break;
      // Any other status keeps waiting for a final one.
      continue;
    }
    const auto& n = std::get<tws::Notice>(a);
    // Warnings are skipped; any other notice ends the wait as a failed cancel.
    if (!n.is_warning()) {
      log_line(fmt::format("[ibkr] cancel of order {}: {}", id, n.text()));
      return Error::config(fmt::format("Failed to cancel order: {}", n.text()));
    }
  }
  return fmt::format("Order {} cancelled", id);
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/, const std::string& symbol) {
  // Always refuses and sends nothing.
  return Error::config(fmt::format("Use close_symbol_position for {} instead", symbol));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  auto client = this->client();
  if (!client) return client.error();
  auto answer = (*client)->matching_symbols(query);
  if (!answer) return Error::config(fmt::format("Symbol search failed: {}", answer.error().text()));
  std::vector<SymbolSuggest> out;
  for (const auto& d : *answer) out.push_back(suggest_from_ibkr(d));
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto client = this->client();
  if (!client) return client.error();
  // Only the first contract TWS returns for the stock is used; an empty answer is an error.
  auto answer = (*client)->contract_details(tws::stock_contract(symbol));
  if (!answer) return Error::config(fmt::format("Contract details failed: {}", answer.error().text()));
  if (answer->empty()) return Error::config(fmt::format("No contract found for {}", symbol));
  return instrument_from_ibkr(answer->front());
}

Status IbkrHandle::switch_account(const std::string& account_id) {
  // Taken exclusively, while readers share the lock; streams that read account_id at each send
  // follow the switch from their next event.
  std::unique_lock lk(account_mu_);
  account_id_ = account_id;
  return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto client = this->client();
  if (!client) return client.error();
  return fetch_positions(**client, account_id());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto client = this->client();
  if (!client) return client.error();
  return fetch_open_orders(**client, account_id());
}

// --- streaming threads ------------------------------------------------------------

namespace {

// The streaming threads end when the session is shut down, when the connection
// closes, or when nobody receives their events any more; each checks all three at
// least once per poll tick, so the polling thread can join the other two.
bool keep_streaming(const EventSender& tx, const std::atomic<bool>& shutdown) {
  // A failed send also ends each loop, as it means the receiver is gone.
  return !shutdown.load() && tx.receiver_alive();
}

void stream_order_updates(EventSender tx, tws::OrderUpdateStream updates, std::shared_ptr<IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto idle = handle->options().order_idle_sleep;
  // This thread keeps the last open order and last status per id. A status sends a row only once
  // its order has been described; an open order sends a row paired with the latest status, if any.
  std::map<int32_t, tws::OpenOrder> open_orders;
  std::map<int32_t, tws::OrderStatus> statuses;
  while (keep_streaming(tx, *shutdown)) {
    // try_next does not block: an empty queue sleeps order_idle_sleep and then rechecks the stop
    // conditions.
    auto item = updates.try_next();
    if (!item) {
      // A closed connection never brings more updates.
      if (updates.ended()) break;
      std::this_thread::sleep_for(idle);
      continue;
    }
    std::optional<Order> order;
    if (auto* s = std::get_if<tws::OrderStatus>(&*item)) {
      statuses[s->order_id] = *s;
      auto it = open_orders.find(s->order_id);
      if (it != open_orders.end()) order = order_from_ibkr(it->second, *s);
    } else if (auto* o = std::get_if<tws::OpenOrder>(&*item)) {
      open_orders[o->order_id] = *o;
      auto it = statuses.find(o->order_id);
      order = order_from_ibkr(*o, it == statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(it->second));
    }
    if (!order) continue;
    // Read at each send, so a switch_account applies to the rows that follow.
    std::string account = handle->account_id();
    if (!tx.send(event::Orders{account, {std::move(*order)}})) break;
  }
  log_line("[ibkr] order stream thread exited");
}

void stream_pnl(EventSender tx, tws::PnlSubscription pnl, std::shared_ptr<IbkrHandle> handle,
                std::shared_ptr<std::atomic<bool>> shutdown) {
  // Taken once: this thread reports, and fetches summaries for, the account it started with.
  const std::string account = handle->account_id();
  const auto tick = handle->options().poll_tick;
  while (keep_streaming(tx, *shutdown)) {
    tws::PnlUpdate update;
    // Waiting at most one tick keeps the stop check within a tick.
    tws::Wait w = pnl.next_for(tick, update);
    if (w == tws::Wait::Timeout) continue;
    if (w == tws::Wait::Ended) break;
    auto client = handle->client();
    if (!client) break;
    // Each P&L update triggers a summary request on the connection; a failed one is passed to
    // metrics_from_pnl as nothing.
    auto summary = fetch_account_summary(**client, account);
    // Released before sending, so this thread holds the client only during the fetch.
    client->reset();
    if (!tx.send(event::AccountMetrics{account, metrics_from_pnl(update, summary)})) break;
  }
  // Cancel the subscription while the connection may still be there.
  pnl = tws::PnlSubscription();
  log_line("[ibkr] P&L stream thread exited");
}

void poll_positions(EventSender tx, std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto tick = handle->options().poll_tick;
  const int ticks_per_poll = handle->options().poll_ticks;
  // Ticks slept since the last poll: with 10 ticks of 1000 ms a poll comes about every 10 s, the
  // first one 10 s after the start. The stop check runs before each tick's sleep.
  int ticks = 0;
  for (;;) {
    if (ticks < ticks_per_poll) {
      if (!keep_streaming(tx, *shutdown)) break;
      std::this_thread::sleep_for(tick);
      ++ticks;
      continue;
    }
    ticks = 0;
    auto client = handle->client();
    // A disconnected handle ends polling, and with it the other two streams.
    if (!client) break;
    // A connection TWS has closed will not answer again.
    if (!(*client)->is_connected()) break;
    std::string account = handle->account_id();
    auto positions = try_fetch_positions(**client, account);
    // Released before sending, so the client is held only for the request.
    client->reset();
    if (!positions) {
      // An unanswered poll says nothing about the positions: keep the last list.
      log_line(fmt::format("[ibkr] failed to fetch positions: {}", positions.error().text()));
      continue;
    }
    if (!tx.send(event::Positions{account, std::move(positions).value()})) break;
  }
  log_line("[ibkr] position polling thread exited");
}

// The session's reader: starts the order-update and P&L threads, polls positions,
// and when polling ends stops and joins the other two.
void run_streams(EventSender tx, tws::OrderUpdateStream updates, tws::PnlSubscription pnl,
                 std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown) {
  // tx is copied into each thread's lambda before poll_positions takes it by move, so all three
  // threads send on one channel.
  auto orders = OwnedThread::start("order stream", [tx, updates = std::move(updates), handle, shutdown]() mutable {
    stream_order_updates(std::move(tx), std::move(updates), std::move(handle), std::move(shutdown));
  });
  // A thread that fails to start is only logged; the session runs without that stream.
  if (!orders) log_line(fmt::format("[ibkr] {}", orders.error().text()));
  auto metrics = OwnedThread::start("P&L stream", [tx, pnl = std::move(pnl), handle, shutdown]() mutable {
    stream_pnl(std::move(tx), std::move(pnl), std::move(handle), std::move(shutdown));
  });
  if (!metrics) log_line(fmt::format("[ibkr] {}", metrics.error().text()));

  // Polling runs on this reader thread itself, so the reader lasts as long as polling.
  poll_positions(std::move(tx), handle, shutdown);

  // Whatever ended the polling ends the session's streams.
  shutdown->store(true);
  // Joined by the destructors; each notices the flag within one poll tick.
}

}  // namespace

// Shares the handle's flag, so disconnect and the end of polling stop the same threads.
IbkrStreamer::IbkrStreamer(tws::OrderUpdateStream order_updates, tws::PnlSubscription pnl,
                           std::shared_ptr<IbkrHandle> handle)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_(handle_->shutdown_flag()) {}

Result<StreamStart> IbkrStreamer::start() {
  // started_ is set before the reader starts, and the stream and subscription are moved into its
  // lambda either way, so any second call is refused, even after a failed start.
  if (started_) return Error::config("IBKR stream already started");
  started_ = true;
  // The receiver goes to the caller; the sender goes to the reader thread, which copies it to the
  // other two.
  auto [tx, rx] = EventChannel::make();
  StreamStart out;
  out.events = std::move(rx);
  auto reader = OwnedThread::start("position polling", [tx = std::move(tx), updates = std::move(order_updates_),
                                                         pnl = std::move(pnl_), handle = handle_,
                                                         shutdown = shutdown_]() mutable {
    run_streams(std::move(tx), std::move(updates), std::move(pnl), std::move(handle), std::move(shutdown));
  });
  if (!reader) return reader.error();
  out.reader = std::move(reader).value();
  return out;
}

// --- connect ----------------------------------------------------------------------

Result<BrokerSession> connect(const Config& config) { return connect(config, IbkrOptions{}); }

Result<BrokerSession> connect(const Config& config, const IbkrOptions& options) {
  const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS);
  // fetch_add returns the value before the increment: with a configured id of 7, the process's
  // first connect asks for 7, its second for 8.
  const int32_t client_id = config.broker.client_id.value_or(DEFAULT_CLIENT_ID) + CLIENT_ID_OFFSET.fetch_add(1);
  log_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

  auto connected = tws::Client::connect(address, client_id, options.client);
  if (!connected) {
    // The library's text is kept whole, followed by any hint that matches it.
    const std::string& message = connected.error().text();
    return Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                     client_id, message, hint_for(message)));
  }
  std::shared_ptr<tws::Client> client = std::move(connected).value();
  log_line(fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

  auto managed = client->managed_accounts();
  if (!managed) return Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().text()));
  if (managed->empty()) return Error::config("No managed accounts returned by TWS");

  // The configured account is used when TWS manages it; otherwise, or when none is configured, the
  // first managed account.
  std::string chosen = managed->front();
  if (config.account.id) {
    for (const auto& a : *managed) {
      if (a == *config.account.id) {
        chosen = a;
        break;
      }
    }
  }
  std::vector<Account> accounts;
  for (const auto& a : *managed) accounts.push_back(account_from_ibkr(a));

  AppState state;
  state.apply(event::Accounts{account_from_ibkr(chosen), accounts});

  // Unless live accounts are allowed, the chosen account must be marked as paper money; an account
  // with no such marking is refused like a live one.
  if (!config.account.allow_live && state.current_account) {
    const auto& cur = *state.current_account;
    if (!(cur.paper_money && *cur.paper_money)) return Error::live_account_guard(cur.id, cur.paper_money);
  }

  // Empty lists are not applied, so a failed fetch and an empty account both leave that part of
  // the snapshot unset.
  if (auto positions = fetch_positions(*client, chosen); !positions.empty())
    state.apply(event::Positions{chosen, std::move(positions)});
  if (auto orders = fetch_open_orders(*client, chosen); !orders.empty())
    state.apply(event::Orders{chosen, std::move(orders)});
  if (auto metrics = fetch_account_summary(*client, chosen))
    state.apply(event::AccountMetrics{chosen, *metrics});

  // Both subscriptions are made before the handle exists; if either fails, returning drops the
  // client along with anything already subscribed.
  auto updates = client->order_updates();
  if (!updates) return Error::config(fmt::format("Failed to start order update stream: {}", updates.error().text()));
  auto pnl = client->pnl(chosen, "");
  if (!pnl) return Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text()));

  // The session and the streamer share the handle; each streaming thread takes its own copy when
  // it starts.
  auto handle = std::make_shared<IbkrHandle>(std::move(client), chosen, options);
  BrokerSession session;
  session.initial_state = std::move(state);
  session.streamer = std::make_unique<IbkrStreamer>(std::move(updates).value(), std::move(pnl).value(), handle);
  session.handle = std::move(handle);
  return session;
}

}  // namespace quillon::ibkr
