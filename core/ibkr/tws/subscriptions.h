// The long-lived answers of the TWS client: the order-update stream, a P&L
// subscription and the answers to one cancellation. Each ends when the connection
// closes; the ones with a request at TWS cancel it when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "core/ibkr/tws/answer_queue.h"
#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr::tws {

class Connection;

// What the order-update stream carries.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ExecutionReport, CommissionReport, Notice>;
// What a cancellation's answer carries.
using CancelAnswer = std::variant<OrderStatus, Notice>;

// This client's order updates (open orders, statuses, executions, order notices).
class OrderUpdateStream {
 public:
  OrderUpdateStream() = default;
  explicit OrderUpdateStream(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {}
  // The next item within `timeout`; Ended once the connection has closed and
  // every item has been taken.
  Wait next_for(std::chrono::milliseconds timeout, OrderUpdate& out);
  // True once the connection has closed and every item has been taken.
  bool ended() const;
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

}  // namespace quillon::ibkr::tws
