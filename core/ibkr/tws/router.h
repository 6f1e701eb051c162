// Router: hands each decoded message to the queue of the request or stream that
// waits for it. No sockets: the connection's reader feeds it, tests can too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/ibkr/tws/answer_queue.h"
#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr::tws {

class Router {
 public:
  // Answers TWS sends without a request id: one request of each kind at a time.
  enum class Slot { ManagedAccounts, Positions, OpenOrders, CompletedOrders };

  std::shared_ptr<AnswerQueue> open_request(int32_t request_id);
  void close_request(int32_t request_id);
  bool has_request(int32_t request_id) const;

  std::shared_ptr<AnswerQueue> open_slot(Slot slot);
  // Only the queue opened last is closed, so a late close cannot drop a newer one.
  void close_slot(Slot slot, const AnswerQueue* queue);

  // Open orders, statuses and notices for one order id while a cancellation or a
  // change of the order waits for them.
  std::shared_ptr<AnswerQueue> open_cancel(int32_t order_id);
  void close_cancel(int32_t order_id, const AnswerQueue* queue);

  // A queue shared by many request ids (the market-data lines); it closes with the
  // connection; it keeps at most `limit` messages, dropping the oldest.
  // attach_request routes one more id to it, close_request detaches it.
  std::shared_ptr<AnswerQueue> open_stream(size_t limit);
  void attach_request(int32_t request_id, std::shared_ptr<AnswerQueue> queue);

  // The order-update stream: every open order, status, execution and order notice
  // from now on. It can be opened once.
  Result<std::shared_ptr<AnswerQueue>> open_order_updates();

  // The notices TWS sends about the session itself (id -1: its link to IB, the data
  // farms), kept from the start of the connection so that none sent before anyone
  // reads is lost; bounded, the oldest dropped first.
  std::shared_ptr<AnswerQueue> session_notices() const { return session_notices_; }

  // Delivers one message to everyone waiting for it; false when nobody was. Open
  // orders and statuses go to the order-update stream even while an open-orders
  // request also collects them, so none is lost between that request's end marker
  // and its close. A notice goes to its request when the id is one, otherwise to
  // the order's cancellation and the order-update stream; one for id -1 to the
  // session notices.
  bool route(const Message& m);

  // The connection is gone: every queue closes; queues opened later are born closed.
  void close_all();

 private:
  std::shared_ptr<AnswerQueue> make_queue();  // under mu_
  std::shared_ptr<AnswerQueue> find_request(int32_t id) const;
  std::shared_ptr<AnswerQueue> slot(Slot s) const;
  std::shared_ptr<AnswerQueue> cancel_of(int32_t order_id) const;
  std::shared_ptr<AnswerQueue> order_updates() const;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<int32_t, std::shared_ptr<AnswerQueue>> requests_;
  std::map<Slot, std::shared_ptr<AnswerQueue>> slots_;
  std::map<int32_t, std::shared_ptr<AnswerQueue>> cancels_;
  std::shared_ptr<AnswerQueue> order_updates_;
  std::vector<std::shared_ptr<AnswerQueue>> streams_;
  const std::shared_ptr<AnswerQueue> session_notices_ = std::make_shared<AnswerQueue>(1000);
};

}  // namespace quillon::ibkr::tws
