// The long-lived answers of the TWS client: the order-update stream, a P&L
// subscription and the answers to one cancellation. Each ends when the connection
// closes; the ones with a request at TWS cancel it when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "core/error.h"

#include "core/ibkr/tws/answer_queue.h"
#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr::tws {

class Connection;

// What the order-update stream carries.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ExecutionReport, CommissionReport, Notice>;
// What a cancellation's answer carries.
using CancelAnswer = std::variant<OrderStatus, Notice>;
// What the answer to a change of a working order (placeOrder again under its id)
// carries.
using ModifyAnswer = std::variant<OpenOrder, OrderStatus, Notice>;

// This client's order updates (open orders, statuses, executions, order notices).
class OrderUpdateStream {
 public:
  OrderUpdateStream() = default;
  explicit OrderUpdateStream(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {}
  // The next item within `timeout`; Ended once the connection has closed and
  // every item has been taken.
  Wait next_for(std::chrono::milliseconds timeout, OrderUpdate& out);
  // The next item, waiting for it or the end however long that takes.
  Wait next(OrderUpdate& out);
  // True once the connection has closed and every item has been taken.
  bool ended() const;
  // Ends the stream for every copy of it, as a closed connection does: what is
  // queued can still be taken, then the reader sees the end.
  void close();
  bool valid() const { return queue_ != nullptr; }

 private:
  // The order updates among the messages `pop` gives, skipping the others.
  template <class Pop>
  Wait next_with(Pop pop, OrderUpdate& out);

  std::shared_ptr<AnswerQueue> queue_;
};

// The notices TWS sends about the session (its link to IB, the data farms), from
// the start of the connection; it ends when the connection closes.
class SessionNotices {
 public:
  SessionNotices() = default;
  explicit SessionNotices(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {}
  Wait next_for(std::chrono::milliseconds timeout, Notice& out);
  bool valid() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<AnswerQueue> queue_;
};

// Daily P&L updates of one account; cancelled when dropped.
class PnlSubscription {
 public:
  PnlSubscription() = default;
  PnlSubscription(std::weak_ptr<Connection> connection, std::shared_ptr<AnswerQueue> queue,
                  int32_t request_id);
  PnlSubscription(PnlSubscription&&) noexcept = default;
  PnlSubscription& operator=(PnlSubscription&&) noexcept;
  ~PnlSubscription();
  // The next update within `timeout`. Ended once the connection closed or TWS
  // reported an error for the subscription (which is written to the log).
  Wait next_for(std::chrono::milliseconds timeout, PnlUpdate& out);
  bool valid() const { return queue_ != nullptr; }

 private:
  void cancel();
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<AnswerQueue> queue_;
  int32_t request_id_ = 0;
};

// The answers to one cancelOrder: statuses and notices for that order id.
class CancelAnswers {
 public:
  CancelAnswers() = default;
  CancelAnswers(std::weak_ptr<Connection> connection, std::shared_ptr<AnswerQueue> queue,
                int32_t order_id);
  CancelAnswers(CancelAnswers&&) noexcept = default;
  CancelAnswers& operator=(CancelAnswers&&) noexcept = default;
  ~CancelAnswers();
  Wait next_for(std::chrono::milliseconds timeout, CancelAnswer& out);

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<AnswerQueue> queue_;
  int32_t order_id_ = 0;
};

// The answers to a placeOrder that changes a working order: its open order, its
// statuses and the notices for its id.
class ModifyAnswers {
 public:
  ModifyAnswers() = default;
  ModifyAnswers(std::weak_ptr<Connection> connection, std::shared_ptr<AnswerQueue> queue,
                int32_t order_id);
  ModifyAnswers(ModifyAnswers&&) noexcept = default;
  ModifyAnswers& operator=(ModifyAnswers&&) noexcept = default;
  ~ModifyAnswers();
  Wait next_for(std::chrono::milliseconds timeout, ModifyAnswer& out);

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<AnswerQueue> queue_;
  int32_t order_id_ = 0;
};

// What a market-data line carries.
enum class LineKind { Quotes, Depth, Trades };
// Rows a side of a market-depth book.
constexpr int kDepthRows = 10;

// The market-data lines of one session on one queue: their ticks, line kinds and
// the notices TWS sends for their request ids. Its owner cancels the lines it
// opened; the queue closes with the connection or when the feed is dropped.
class MarketDataFeed {
 public:
  MarketDataFeed() = default;
  MarketDataFeed(std::weak_ptr<Connection> connection, std::shared_ptr<AnswerQueue> queue);
  MarketDataFeed(MarketDataFeed&&) noexcept = default;
  MarketDataFeed& operator=(MarketDataFeed&&) noexcept = default;
  ~MarketDataFeed();

  // Opens a streaming line of this kind for the contract; answers its request id.
  Result<int32_t> open(LineKind kind, const Contract& contract);
  // Cancels a line (at TWS too while connected); its later messages are dropped.
  void cancel(LineKind kind, int32_t request_id);
  // Drops a line TWS no longer holds (its link lost the data) without a cancel.
  void forget(int32_t request_id);
  // Asks TWS for delayed data where the account has no live entitlement; lines
  // opened afterwards fall back to it.
  Status request_delayed();
  // The next tick, line kind or notice of an open line within `timeout`.
  Wait next_for(std::chrono::milliseconds timeout, Message& out);
  bool valid() const { return queue_ != nullptr; }

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<AnswerQueue> queue_;
};

}  // namespace quillon::ibkr::tws
