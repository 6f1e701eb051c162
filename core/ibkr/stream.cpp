#include "core/ibkr/stream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/feeds.h"
#include "core/ibkr/run_ids.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

namespace {

// The streaming threads end when the session is shut down, when the connection
// closes, or when nobody receives their events any more. The polling and P&L
// threads check all three at least once per poll tick; the order stream blocks on
// its queue, which the polling thread closes when it ends, so it can join the others.
bool keep_streaming(const EventSender& tx, const std::atomic<bool>& shutdown) {
  return !shutdown.load() && tx.receiver_alive();
}

// Asks TWS for the open orders when statuses wait for orders it has not described,
// at most once per interval. The answers come back through the order stream.
class HeldStatusFetcher {
 public:
  explicit HeldStatusFetcher(IbkrHandle& handle) : handle_(handle) {}
  void maybe_fetch(OrderTracker& tracker) {
    const auto now = std::chrono::steady_clock::now();
    if (tracker.held().empty() || now - last_ < handle_.options().held_status_fetch_interval)
      return;
    if (!tracker.take_fetch_wanted()) return;
    last_ = now;
    auto client = handle_.client();
    if (!client) return;
    if (auto answer = (*client)->all_open_orders(); !answer)
      log_line(fmt::format("[ibkr] fetching open orders for held statuses failed: {}",
                           answer.error().text()));
  }

 private:
  IbkrHandle& handle_;
  std::chrono::steady_clock::time_point last_{};
};

// TWS refused `order_id` as a duplicate: it holds an order under that id from
// before this run knew. The run's next ids start past it, so that no later order
// meets the same refusal; the refused order itself is never sent again.
void move_past_duplicate(const IbkrHandle& handle, int32_t order_id) {
  auto client = handle.client();
  if (!client || order_id >= INT32_MAX) return;
  run_ids().given((*client)->address(), (*client)->client_id(), order_id + 1);
}

// Each thread body owns its sender, stream and handle by value: dropping them when it
// returns is what tells the reader the stream has ended, so they are not references.
// NOLINTBEGIN(performance-unnecessary-value-param)
void stream_order_updates(EventSender tx, tws::OrderUpdateStream updates,
                          std::shared_ptr<IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto fetch_interval = handle->options().held_status_fetch_interval;
  OrderTracker tracker(handle->placed_orders());
  HeldStatusFetcher fetcher(*handle);
  while (keep_streaming(tx, *shutdown)) {
    fetcher.maybe_fetch(tracker);
    tws::OrderUpdate update;
    // Blocks until an update or the stream's end (run_streams closes it when the
    // session ends); held statuses wake it for their next fetch.
    tws::Wait w =
        tracker.held().empty() ? updates.next(update) : updates.next_for(fetch_interval, update);
    // A closed connection never brings more updates.
    if (w == tws::Wait::Ended) break;
    if (w == tws::Wait::Timeout) continue;
    std::optional<Order> order;
    if (auto* s = std::get_if<tws::OrderStatus>(&update)) {
      known_order_ids().add(s->perm_id, s->order_id);
      order = tracker.on_status(*s);
    } else if (auto* o = std::get_if<tws::OpenOrder>(&update)) {
      known_order_ids().add(o->perm_id, o->order_id);
      order = tracker.on_open_order(*o);
    } else if (auto* n = std::get_if<tws::Notice>(&update)) {
      if (n->code == 103) move_past_duplicate(*handle, n->id);
      auto outcome = tracker.on_notice(*n);
      if (outcome.note && !tx.send(std::move(*outcome.note))) break;
      order = std::move(outcome.row);
    }
    if (!order) continue;
    // An order belongs to the account TWS (or place_order) gave it, whatever the
    // session trades now; an order without one to the current account.
    std::string account =
        order->account && !order->account->empty() ? *order->account : handle->account_id();
    if (!tx.send(event::Orders{account, {std::move(*order)}, /*changed_only=*/true})) break;
  }
  log_line("[ibkr] order stream thread exited");
}

// The P&L subscription of the account the session trades. It follows account
// switches, and when TWS ends it with an error it is renewed after a pause that
// grows with each consecutive failure (bounded by the last delay).
class PnlFollower {
 public:
  // `first` was made at connect, for the account chosen then, before any switch: a
  // switch made since (even before this thread ran) is followed at the first call.
  PnlFollower(tws::PnlSubscription first, IbkrHandle& handle, const EventSender& tx)
      : pnl_(std::move(first)), handle_(handle), tx_(tx), account_{handle.account().id, 0} {}

  const std::string& account() const { return account_.id; }

  // The next update within one tick; Ended only once the session has no live
  // connection any more.
  tws::Wait next(tws::PnlUpdate& out) {
    const auto tick = handle_.options().poll_tick;
    if (AccountChoice now = handle_.account(); now.generation != account_.generation) {
      account_ = now;
      failures_ = 0;
      if (!switch_to_current()) return tws::Wait::Ended;
    }
    // TWS lost the subscription with its link to IB: asked for again.
    if (uint64_t losses = handle_.data_losses(); losses != data_losses_) {
      data_losses_ = losses;
      failures_ = 0;
      pnl_ = tws::PnlSubscription();
      retry_at_ = {};
      if (!subscribe()) return tws::Wait::Ended;
    }
    if (!pnl_.valid()) {
      const auto now = std::chrono::steady_clock::now();
      if (now < retry_at_) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(tick, retry_at_ - now));
        return tws::Wait::Timeout;
      }
      if (!subscribe()) return tws::Wait::Ended;
      return tws::Wait::Timeout;
    }
    tws::Wait w = pnl_.next_for(tick, out);
    if (w == tws::Wait::Item) failures_ = 0;
    if (w != tws::Wait::Ended) return w;
    if (!connected()) return tws::Wait::Ended;
    // TWS ended the subscription (the error is in the log): renew it later.
    pnl_ = tws::PnlSubscription();
    schedule_retry();
    return tws::Wait::Timeout;
  }

  // Cancels the subscription while the connection may still be there.
  void stop() { pnl_ = tws::PnlSubscription(); }

 private:
  bool connected() const {
    auto client = handle_.client();
    return client && (*client)->is_connected();
  }

  void schedule_retry() {
    const auto& delays = handle_.options().pnl_retry_delays;
    const auto delay = delays.empty() ? std::chrono::milliseconds(1000)
                                      : delays[std::min(failures_, delays.size() - 1)];
    ++failures_;
    retry_at_ = std::chrono::steady_clock::now() + delay;
    log_line(fmt::format("[ibkr] renewing the P&L subscription of {} in {} ms", account_.id,
                         delay.count()));
  }

  // False when the session has no live connection.
  bool subscribe() {
    auto client = handle_.client();
    if (!client || !(*client)->is_connected()) return false;
    auto subscribed = (*client)->pnl(account_.id, "");
    if (!subscribed) {
      log_line(fmt::format("[ibkr] P&L subscription for {} failed: {}", account_.id,
                           subscribed.error().text()));
      schedule_retry();
      return true;
    }
    pnl_ = std::move(subscribed).value();
    return true;
  }

  // Moves the subscription to the account traded now and sends that account's
  // money figures from a fresh summary at once, rather than at its first update.
  bool switch_to_current() {
    pnl_ = tws::PnlSubscription();  // cancels the previous account's subscription
    retry_at_ = {};
    if (!subscribe()) return false;
    auto client = handle_.client();
    if (!client) return false;
    if (auto summary = fetch_account_summary(**client, account_.id))
      (void)tx_.send(event::AccountMetrics{account_.id, *summary});
    return true;
  }

  tws::PnlSubscription pnl_;
  IbkrHandle& handle_;
  const EventSender& tx_;
  AccountChoice account_;
  uint64_t data_losses_ = handle_.data_losses();
  size_t failures_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
};

void stream_pnl(EventSender tx, tws::PnlSubscription pnl, std::shared_ptr<IbkrHandle> handle,
                std::shared_ptr<std::atomic<bool>> shutdown) {
  PnlFollower follower(std::move(pnl), *handle, tx);
  while (keep_streaming(tx, *shutdown)) {
    tws::PnlUpdate update;
    tws::Wait w = follower.next(update);
    if (w == tws::Wait::Timeout) continue;
    if (w == tws::Wait::Ended) break;
    auto client = handle->client();
    if (!client) break;
    auto summary = fetch_account_summary(**client, follower.account());
    client->reset();
    if (!tx.send(event::AccountMetrics{follower.account(), metrics_from_pnl(update, summary)}))
      break;
  }
  follower.stop();
  log_line("[ibkr] P&L stream thread exited");
}

void stream_market_data(EventSender tx, std::shared_ptr<IbkrHandle> handle,
                        std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto tick = handle->options().poll_tick;
  MarketData& market = handle->market_data();
  while (keep_streaming(tx, *shutdown)) {
    BrokerEvent ev;
    tws::Wait w = market.next(tick, ev);
    if (w == tws::Wait::Ended) break;
    if (w == tws::Wait::Timeout) continue;
    if (!tx.send(std::move(ev))) break;
  }
  log_line("[ibkr] market data thread exited");
}

// Asks TWS again for everything the session holds after its link to IB came back
// without the data: the market-data lines, the P&L subscription (renewed by its
// thread), the day's orders (open and done: an order may have ended meanwhile) and
// the positions, sent as the snapshots they are.
void request_again(const EventSender& tx, IbkrHandle& handle) {
  log_line("[ibkr] TWS's link to IB is back without its data: asking for it again");
  handle.market_data().request_again();
  handle.count_data_loss();
  if (auto orders = handle.get_orders())
    (void)tx.send(std::move(orders).value());
  else
    log_line(fmt::format("[ibkr] fetching the orders again failed: {}", orders.error().text()));
  if (auto positions = handle.get_positions()) (void)tx.send(std::move(positions).value());
}

// TWS's notices about the session: its link to IB and its data farms become
// FeedStatus events; a link back without its data has it all asked for again.
void watch_session(EventSender tx, std::shared_ptr<IbkrHandle> handle,
                   std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto tick = handle->options().poll_tick;
  tws::SessionNotices notices;
  if (auto client = handle->client()) notices = (*client)->session_notices();
  std::set<std::string> md_farms_down;
  while (keep_streaming(tx, *shutdown)) {
    tws::Notice n;
    tws::Wait w = notices.next_for(tick, n);
    if (w == tws::Wait::Ended) break;
    if (w == tws::Wait::Timeout) continue;
    SessionChange change = read_session_notice(n);
    if (change.feed) {
      log_line(fmt::format("[ibkr] feed {} {}: {}", change.feed->feed,
                           change.feed->live ? "live" : "down", n.text()));
      if (!tx.send(*change.feed)) break;
    }
    if (change.data_lost) request_again(tx, *handle);
    // A farm back from down: what was asked of it meanwhile may be lost. (The OK a
    // farm reports at every connect is not a return.)
    if (change.feed && change.feed->feed.rfind("md:", 0) == 0) {
      if (!change.feed->live)
        md_farms_down.insert(change.feed->feed);
      else if (md_farms_down.erase(change.feed->feed) > 0)
        handle->market_data().request_unanswered();
    }
  }
  log_line("[ibkr] session notice thread exited");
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
    handle->remember_positions(account, *positions);
    if (!tx.send(event::Positions{account, std::move(positions).value()})) break;
  }
  log_line("[ibkr] position polling thread exited");
}

// The session's reader: starts the order-update and P&L threads, polls positions,
// and when polling ends stops and joins the other two.
// NOLINTEND(performance-unnecessary-value-param)

void run_streams(EventSender tx, tws::OrderUpdateStream updates, tws::PnlSubscription pnl,
                 std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown) {
  tws::OrderUpdateStream updates_end = updates;  // the same stream, to end it from here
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
  auto quotes = OwnedThread::start("market data", [tx, handle, shutdown]() mutable {
    stream_market_data(std::move(tx), std::move(handle), std::move(shutdown));
  });
  if (!quotes) log_line(fmt::format("[ibkr] {}", quotes.error().text()));

  auto session = OwnedThread::start("session notices", [tx, handle, shutdown]() mutable {
    watch_session(std::move(tx), std::move(handle), std::move(shutdown));
  });
  if (!session) log_line(fmt::format("[ibkr] {}", session.error().text()));

  poll_positions(std::move(tx), handle, shutdown);

  // Whatever ended the polling ends the session's streams; a connection that is
  // gone is closed for good, so that every thread sees the end.
  shutdown->store(true);
  if (auto client = handle->client(); client && !(*client)->is_connected()) (*client)->close();
  updates_end.close();
  // Joined by the destructors: the order stream sees its end, the others notice the
  // flag within one poll tick.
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
