#include "core/ibkr/stream.h"

#include <thread>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

namespace {

// The streaming threads end when the session is shut down, when the connection
// closes, or when nobody receives their events any more; each checks all three at
// least once per poll tick, so the polling thread can join the other two.
bool keep_streaming(const EventSender& tx, const std::atomic<bool>& shutdown) {
  return !shutdown.load() && tx.receiver_alive();
}

void stream_order_updates(EventSender tx, tws::OrderUpdateStream updates,
                          std::shared_ptr<IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto idle = handle->options().order_idle_sleep;
  OrderTracker tracker(handle->placed_orders());
  while (keep_streaming(tx, *shutdown)) {
    auto item = updates.try_next();
    if (!item) {
      // A closed connection never brings more updates.
      if (updates.ended()) break;
      std::this_thread::sleep_for(idle);
      continue;
    }
    std::optional<Order> order;
    if (auto* s = std::get_if<tws::OrderStatus>(&*item)) {
      order = tracker.on_status(*s);
    } else if (auto* o = std::get_if<tws::OpenOrder>(&*item)) {
      order = tracker.on_open_order(*o);
    } else if (auto* n = std::get_if<tws::Notice>(&*item)) {
      order = tracker.on_notice(*n);
    }
    if (!order) continue;
    // An order belongs to the account TWS (or place_order) gave it, whatever the
    // session trades now; an order without one to the current account.
    std::string account =
        order->account && !order->account->empty() ? *order->account : handle->account_id();
    if (!tx.send(event::Orders{account, {std::move(*order)}})) break;
  }
  log_line("[ibkr] order stream thread exited");
}

// Moves the P&L subscription to the account the session trades now, and sends that
// account's money figures from a fresh summary at once rather than at its first
// P&L update. False when the session has no client any more.
bool follow_account(const EventSender& tx, IbkrHandle& handle, const std::string& account,
                    tws::PnlSubscription& pnl) {
  pnl = tws::PnlSubscription();  // cancels the previous account's subscription
  auto client = handle.client();
  if (!client) return false;
  auto subscribed = (*client)->pnl(account, "");
  if (subscribed)
    pnl = std::move(subscribed).value();
  else
    log_line(fmt::format("[ibkr] P&L subscription for {} failed: {}", account,
                         subscribed.error().text()));
  if (auto summary = fetch_account_summary(**client, account))
    (void)tx.send(event::AccountMetrics{account, *summary});
  return true;
}

void stream_pnl(EventSender tx, tws::PnlSubscription pnl, std::shared_ptr<IbkrHandle> handle,
                std::shared_ptr<std::atomic<bool>> shutdown) {
  AccountChoice account = handle->account();
  const auto tick = handle->options().poll_tick;
  while (keep_streaming(tx, *shutdown)) {
    if (AccountChoice now = handle->account(); now.generation != account.generation) {
      account = now;
      if (!follow_account(tx, *handle, account.id, pnl)) break;
    }
    tws::PnlUpdate update;
    tws::Wait w = pnl.next_for(tick, update);
    if (w == tws::Wait::Timeout) continue;
    if (w == tws::Wait::Ended) break;
    auto client = handle->client();
    if (!client) break;
    auto summary = fetch_account_summary(**client, account.id);
    client->reset();
    if (!tx.send(event::AccountMetrics{account.id, metrics_from_pnl(update, summary)})) break;
  }
  // Cancel the subscription while the connection may still be there.
  pnl = tws::PnlSubscription();
  log_line("[ibkr] P&L stream thread exited");
}

// Why the session's connection went away by itself (closed by the gateway, silent
// past the bound); nothing while it lives, or once the session was disconnected.
std::optional<std::string> connection_lost(const IbkrHandle& handle,
                                           const std::atomic<bool>& shutdown) {
  if (shutdown.load()) return std::nullopt;
  auto client = handle.client();
  if (!client) return std::nullopt;
  return (*client)->end_reason();
}

void poll_positions(EventSender tx, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto tick = handle->options().poll_tick;
  const int ticks_per_poll = handle->options().poll_ticks;
  int ticks = 0;
  uint64_t generation = handle->account().generation;
  for (;;) {
    if (auto lost = connection_lost(*handle, *shutdown)) {
      log_line(fmt::format("[ibkr] connection lost: {}", *lost));
      (void)tx.send(event::ConnectionLost{*lost});
      break;
    }
    // After an account switch the new account's positions are polled at once.
    if (uint64_t now = handle->account().generation; now != generation) {
      generation = now;
      ticks = ticks_per_poll;
    }
    if (ticks < ticks_per_poll) {
      if (!keep_streaming(tx, *shutdown)) break;
      std::this_thread::sleep_for(tick);
      ++ticks;
      continue;
    }
    ticks = 0;
    auto client = handle->client();
    if (!client) break;
    const std::string account = handle->account_id();
    auto positions = fetch_positions_or_error(**client, account);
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
  auto orders = OwnedThread::start("order stream", [tx, updates = std::move(updates), handle,
                                                    shutdown]() mutable {
    stream_order_updates(std::move(tx), std::move(updates), std::move(handle), std::move(shutdown));
  });
  if (!orders) log_line(fmt::format("[ibkr] {}", orders.error().text()));
  auto metrics =
      OwnedThread::start("P&L stream", [tx, pnl = std::move(pnl), handle, shutdown]() mutable {
        stream_pnl(std::move(tx), std::move(pnl), std::move(handle), std::move(shutdown));
      });
  if (!metrics) log_line(fmt::format("[ibkr] {}", metrics.error().text()));

  poll_positions(std::move(tx), handle, shutdown);

  // Whatever ended the polling ends the session's streams; a connection that is
  // gone is closed for good, so that every thread sees the end.
  shutdown->store(true);
  if (auto client = handle->client(); client && !(*client)->is_connected()) (*client)->close();
  // Joined by the destructors; each notices the flag within one poll tick.
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::OrderUpdateStream order_updates, tws::PnlSubscription pnl,
                           std::shared_ptr<IbkrHandle> handle)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_(handle_->shutdown_flag()) {}

Result<StreamStart> IbkrStreamer::start() {
  if (started_) return Error::config("IBKR stream already started");
  started_ = true;
  auto [tx, rx] = EventChannel::make();
  StreamStart out;
  out.events = std::move(rx);
  auto reader =
      OwnedThread::start("position polling",
                         [tx = std::move(tx), updates = std::move(order_updates_),
                          pnl = std::move(pnl_), handle = handle_, shutdown = shutdown_]() mutable {
                           run_streams(std::move(tx), std::move(updates), std::move(pnl),
                                       std::move(handle), std::move(shutdown));
                         });
  if (!reader) return reader.error();
  out.reader = std::move(reader).value();
  return out;
}

}  // namespace quillon::ibkr
