// OrderLogger: the write-only order journal, a SQLite file written by its own
// "order-logger" thread so callers never wait for the disk. Rows wait in memory
// (bounded) while the disk refuses them and are written once it takes them again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/trading/order_desk.h"
#include "core/types.h"

namespace quillon {

struct OrderLoggerOptions {
  // Rows that may wait in memory for the disk. DXtrade repeats the whole order list
  // with every change, so rows of the same order version are kept once (the newest);
  // past the bound new rows are counted lost. About 1 KiB each; while a write is
  // under way, newer copies of its rows may briefly wait beside them.
  size_t max_waiting_rows = 20000;
  // Between attempts while the disk refuses writes.
  std::chrono::milliseconds retry{1000};
  // How long dropping the last OrderLogger waits for its rows to be written.
  std::chrono::milliseconds stop_bound{10000};
  // How long one write waits for another process holding the database.
  std::chrono::milliseconds busy_timeout{5000};
};

// What the page is told about the journal ("journal-status").
struct JournalStatus {
  bool ok = true;
  std::optional<std::string> message;  // e.g. "Journal failing: disk full (412 rows waiting)"
};
using JournalStatusFn = std::function<void(const JournalStatus&)>;

// Rows the journal handled so far.
struct JournalTotals {
  uint64_t written = 0;
  uint64_t lost = 0;     // refused past the memory bound, or never written
  uint64_t waiting = 0;  // queued, not yet written
};

class OrderLogger {
 public:
  // Starts the journal thread writing to `path`. Fails only when the thread cannot
  // be created; the error's text() is then "Failed to spawn order-logger thread: ...".
  // `on_status` is called from the journal thread when the journal's health changes.
  static Result<OrderLogger> start(const std::string& path, OrderLoggerOptions options = {},
                                   JournalStatusFn on_status = {});

  // Queues a copy of the orders for `account_id`; an empty list queues nothing.
  // Never blocks on the disk.
  void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

  // Queues what sent an order and its latencies (table order_records), replacing
  // any earlier record of the order not yet written. Never blocks on the disk.
  void log_record(const std::string& account_id, const OrderRecord& record) const;

  // Queues the bracket exits the app holds for `account_id` (table held_exits),
  // replacing what the account held before. Never blocks on the disk.
  void log_held_exits(const std::string& account_id, std::string pairs) const;

  // Asks the thread to stop once every queued row is written; false when it has ended.
  bool shutdown() const;
  // Waits up to `limit` for the thread to end; true when it has.
  bool wait_finished(std::chrono::milliseconds limit) const;
  // shutdown(), then waits up to `limit`; true when every row was written in time.
  bool flush_and_stop(std::chrono::milliseconds limit) const;
  // flush_and_stop within `limit`; rows still unwritten then are given up as lost.
  JournalTotals finish(std::chrono::milliseconds limit) const;

  JournalTotals totals() const;

  struct Core;
  struct Owner;

 private:
  explicit OrderLogger(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// The held exits last journaled for `account_id` in the journal at `path`: nothing
// when none (or no journal yet), an error when the file cannot be read.
Result<std::optional<std::string>> read_held_exits(const std::string& path,
                                                   const std::string& account_id);

}  // namespace quillon
