// OrderLogger: the write-only order journal, a SQLite file fed through a channel
// by its own "order-logger" thread so callers never wait for the disk.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"

namespace quillon {

namespace log_event {
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Shutdown {};
}  // namespace log_event

// A message of the journal channel.
using LogEvent = std::variant<log_event::Orders, log_event::Shutdown>;

class OrderLogger {
 public:
  // Creates the channel and starts the detached journal thread writing to `path`.
  // Fails only when the thread cannot be created; the error's text() is then
  // "Failed to spawn order-logger thread: ..." (its display() adds a kind prefix).
  static Result<OrderLogger> start(const std::string& path);

  // Queues a copy of the orders for `account_id`; an empty list queues nothing.
  // Never blocks on the disk; a journal that has ended drops the message.
  void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

  // Asks the thread to stop after the rows already queued; false when it has ended.
  bool shutdown() const;

  // Waits up to `limit` for the thread to end; true when it has.
  bool wait_finished(std::chrono::milliseconds limit) const;

  // Sends `Shutdown` and waits (bounded) for the queued rows to be written.
  bool flush_and_stop(std::chrono::milliseconds limit) const;

  struct Done;  // completion flag shared with the thread

 private:
  OrderLogger(Channel<LogEvent>::Sender sender, std::shared_ptr<Done> done)
      : sender_(std::move(sender)), done_(std::move(done)) {}
  Channel<LogEvent>::Sender sender_;
  std::shared_ptr<Done> done_;
};

}  // namespace quillon
