/*
 * Wraps router queues in typed readers. Each next_for pops through pop_picked, whose pick callback
 * copies the wanted alternative into the caller's out value, skips the others, or ends the stream
 * by closing its queue. The readers keep only a weak_ptr to the Connection, so they can outlive
 * it. While it lives, dropping one unregisters its queue from the router, and PnlSubscription also
 * sends a cancel if still connected. MarketDataFeed shares one queue among many request ids
 * registered through attach_request.
 */
#include "core/ibkr/tws/subscriptions.h"

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/tws/connection.h"
#include "core/ibkr/tws/encoder.h"

namespace quillon::ibkr::tws {

namespace {

// What a stream makes of one message from its queue.
enum class Picked { Take, Skip, End };

// Pops with `pop` until `pick` takes a message (Item) or ends the stream (Ended, with
// `queue` closed), or the wait ends first.
template <class Pop, class Pick>
Wait pop_picked(AnswerQueue& queue, Pop pop, Pick pick) {
  Message m;
  for (;;) {
    Wait w = pop(m);
    if (w != Wait::Item) return w;
    switch (pick(m)) {
      case Picked::Take:
        return Wait::Item;
      case Picked::End:
        // Closing the queue here makes later next_for calls end too, not just this one.
        queue.close();
        return Wait::Ended;
      case Picked::Skip:
        // A skipped message is consumed, and the loop pops again against the same wait.
        break;
    }
  }
}

template <class Pick>
Wait pop_picked_for(AnswerQueue& queue, std::chrono::milliseconds timeout, Pick pick) {
  // One deadline covers every pop, so skipped messages do not stretch the timeout.
  const auto deadline = AnswerQueue::Clock::now() + timeout;
  return pop_picked(
      queue, [&](Message& m) { return queue.pop_until(deadline, m); }, pick);
}

Picked pick_order_update(Message& m, OrderUpdate& out) {
  if (auto* o = std::get_if<OpenOrder>(&m)) {
    // Moves out of the popped message, which is not used after Take.
    out = std::move(*o);
  } else if (auto* s = std::get_if<OrderStatus>(&m)) {
    out = std::move(*s);
  } else if (auto* e = std::get_if<ExecutionReport>(&m)) {
    out = *e;
  } else if (auto* c = std::get_if<CommissionReport>(&m)) {
    out = *c;
  } else if (auto* n = std::get_if<Notice>(&m)) {
    out = std::move(*n);
  } else {
    return Picked::Skip;
  }
  return Picked::Take;
}

}  // namespace

template <class Pop>
Wait OrderUpdateStream::next_with(Pop pop, OrderUpdate& out) {
  // A default-built stream has no queue and reads as ended at once.
  if (!queue_) return Wait::Ended;
  return pop_picked(*queue_, pop, [&](Message& m) { return pick_order_update(m, out); });
}

Wait OrderUpdateStream::next_for(std::chrono::milliseconds timeout, OrderUpdate& out) {
  const auto deadline = AnswerQueue::Clock::now() + timeout;
  return next_with([&](Message& m) { return queue_->pop_until(deadline, m); }, out);
}

Wait OrderUpdateStream::next(OrderUpdate& out) {
  return next_with([&](Message& m) { return queue_->pop(m); }, out);
}

void OrderUpdateStream::close() {
  if (queue_) queue_->close();
}

bool OrderUpdateStream::ended() const {
  return !queue_ || queue_->ended();
}

Wait SessionNotices::next_for(std::chrono::milliseconds timeout, Notice& out) {
  if (!queue_) return Wait::Ended;
  return pop_picked_for(*queue_, timeout, [&](Message& m) {
    auto* n = std::get_if<Notice>(&m);
    if (!n) return Picked::Skip;
    out = std::move(*n);
    return Picked::Take;
  });
}

PnlSubscription::PnlSubscription(std::weak_ptr<Connection> connection,
                                 std::shared_ptr<AnswerQueue> queue, int32_t request_id)
    : connection_(std::move(connection)), queue_(std::move(queue)), request_id_(request_id) {}

PnlSubscription& PnlSubscription::operator=(PnlSubscription&& o) noexcept {
  if (this != &o) {
    // Moving onto a live subscription first cancels it, so the overwritten request does not keep
    // running at TWS.
    cancel();
    connection_ = std::move(o.connection_);
    queue_ = std::move(o.queue_);
    request_id_ = o.request_id_;
  }
  return *this;
}

PnlSubscription::~PnlSubscription() {
  cancel();
}

void PnlSubscription::cancel() {
  // A moved-from or already cancelled subscription has a null queue, so its destructor sends
  // nothing.
  if (!queue_) return;
  if (auto c = connection_.lock()) {
    // Unregistered before the cancel is sent, so any update still arriving is routed nowhere.
    c->router().close_request(request_id_);
    // A failed send is ignored because nothing is left to wait for.
    if (c->connected()) (void)c->send(encode_cancel_pnl(request_id_));
  }
  queue_.reset();
}

Wait PnlSubscription::next_for(std::chrono::milliseconds timeout, PnlUpdate& out) {
  if (!queue_) return Wait::Ended;
  return pop_picked_for(*queue_, timeout, [&](Message& m) {
    if (auto* p = std::get_if<PnlUpdate>(&m)) {
      out = *p;
      return Picked::Take;
    }
    // Any notice for the request id that is not a warning ends the subscription and closes its
    // queue.
    if (auto* n = std::get_if<Notice>(&m); n && !n->is_warning()) {
      log_line(fmt::format("[ibkr] P&L subscription ended: {}", n->text()));
      return Picked::End;
    }
    return Picked::Skip;
  });
}

CancelAnswers::CancelAnswers(std::weak_ptr<Connection> connection,
                             std::shared_ptr<AnswerQueue> queue, int32_t order_id)
    : connection_(std::move(connection)), queue_(std::move(queue)), order_id_(order_id) {}

CancelAnswers::~CancelAnswers() {
  // Moved-from objects own no queue and leave the router alone.
  if (!queue_) return;
  // Passing the pointer lets close_cancel skip a newer queue opened for the same order id.
  if (auto c = connection_.lock()) c->router().close_cancel(order_id_, queue_.get());
}

Wait CancelAnswers::next_for(std::chrono::milliseconds timeout, CancelAnswer& out) {
  if (!queue_) return Wait::Ended;
  return pop_picked_for(*queue_, timeout, [&](Message& m) {
    if (auto* s = std::get_if<OrderStatus>(&m)) {
      out = *s;
      return Picked::Take;
    }
    if (auto* n = std::get_if<Notice>(&m)) {
      out = *n;
      return Picked::Take;
    }
    return Picked::Skip;
  });
}

ModifyAnswers::ModifyAnswers(std::weak_ptr<Connection> connection,
                             std::shared_ptr<AnswerQueue> queue, int32_t order_id)
    : connection_(std::move(connection)), queue_(std::move(queue)), order_id_(order_id) {}

ModifyAnswers::~ModifyAnswers() {
  if (!queue_) return;
  // Shares the cancels table with CancelAnswers, since both are keyed by order id.
  if (auto c = connection_.lock()) c->router().close_cancel(order_id_, queue_.get());
}

Wait ModifyAnswers::next_for(std::chrono::milliseconds timeout, ModifyAnswer& out) {
  if (!queue_) return Wait::Ended;
  return pop_picked_for(*queue_, timeout, [&](Message& m) {
    if (auto* o = std::get_if<OpenOrder>(&m)) {
      out = *o;
      return Picked::Take;
    }
    if (auto* s = std::get_if<OrderStatus>(&m)) {
      out = *s;
      return Picked::Take;
    }
    if (auto* n = std::get_if<Notice>(&m)) {
      out = *n;
      return Picked::Take;
    }
    return Picked::Skip;
  });
}

MarketDataFeed::MarketDataFeed(std::weak_ptr<Connection> connection,
                               std::shared_ptr<AnswerQueue> queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {}

MarketDataFeed::~MarketDataFeed() {
  if (!queue_) return;
  // Closing the shared queue ends it. The request ids attached to it stay in the router until they
  // are cancelled or forgotten.
  queue_->close();
}

Result<int32_t> MarketDataFeed::open(LineKind kind, const Contract& contract) {
  auto c = connection_.lock();
  if (!c || !queue_) return Error::io("connection to TWS closed");
  const int sv = c->server_version();
  // Tick-by-tick lines need the TICK_BY_TICK server version, which is checked before an id is
  // taken.
  if (kind == LineKind::Trades && sv < version::TICK_BY_TICK)
    return Error::io(fmt::format("server version {} does not support tick-by-tick data", sv));
  const int32_t req = c->next_request_id();
  // Attached before sending, so no tick that arrives right after the request is lost.
  c->router().attach_request(req, queue_);
  FieldWriter request;
  switch (kind) {
    case LineKind::Quotes:
      request = encode_req_mkt_data(sv, req, contract);
      break;
    case LineKind::Depth:
      request = encode_req_mkt_depth(sv, req, contract, kDepthRows);
      break;
    case LineKind::Trades:
      request = encode_req_tick_by_tick(sv, req, contract);
      break;
  }
  if (auto st = c->send(request); !st) {
    // On a failed send the id is detached again, so it routes nothing.
    c->router().close_request(req);
    return st.error();
  }
  return req;
}

void MarketDataFeed::cancel(LineKind kind, int32_t request_id) {
  auto c = connection_.lock();
  if (!c) return;
  // Detached first, so ticks still in flight until TWS handles the cancel are dropped by route.
  c->router().close_request(request_id);
  if (!c->connected()) return;
  switch (kind) {
    case LineKind::Quotes:
      (void)c->send(encode_cancel_mkt_data(request_id));
      break;
    case LineKind::Depth:
      (void)c->send(encode_cancel_mkt_depth(c->server_version(), request_id));
      break;
    case LineKind::Trades:
      (void)c->send(encode_cancel_tick_by_tick(request_id));
      break;
  }
}

void MarketDataFeed::forget(int32_t request_id) {
  if (auto c = connection_.lock()) c->router().close_request(request_id);
}

Status MarketDataFeed::request_delayed() {
  auto c = connection_.lock();
  if (!c) return Error::io("connection to TWS closed");
  return c->send(encode_req_market_data_type(3));
}

Wait MarketDataFeed::next_for(std::chrono::milliseconds timeout, Message& out) {
  if (!queue_) return Wait::Ended;
  // Returns every message type unfiltered. The caller tells ticks, line kinds and notices apart.
  return queue_->pop_until(AnswerQueue::Clock::now() + timeout, out);
}

}  // namespace quillon::ibkr::tws
