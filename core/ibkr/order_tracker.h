// OrderTracker: turns what the order-update stream carries (open orders, statuses,
// the errors TWS sends for an order id) into the order rows to report. An order TWS
// refuses becomes a REJECTED row with TWS's text, even when TWS never described it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/messages.h"
#include "core/order.h"
#include "core/types.h"

namespace quillon::ibkr {

// What this session sent under one order id.
struct PlacedOrder {
  std::string account;
  OrderRequest request;
  // The ticket as last sent (a change sends it again under the same id with the new
  // values; everything else stays as it was); absent for rows made up here.
  std::optional<tws::OrderTicket> ticket;
  // The entry's id for every order of a bracket (the entry's own included); 0 for none.
  int32_t bracket = 0;
};

// The orders this session sent, by order id, so that a refusal can be shown with
// the order it refuses. Written by place_order on command workers, read by the
// order stream; bounded, the oldest forgotten first.
class PlacedOrders {
 public:
  explicit PlacedOrders(size_t capacity = 10'000) : capacity_(capacity) {}
  void add(int32_t order_id, PlacedOrder order);
  std::optional<PlacedOrder> find(int32_t order_id) const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::map<int32_t, PlacedOrder> orders_;
  std::deque<int32_t> arrival_;
};

// The API order ids of the orders the program saw described, by TWS's permanent id,
// so that a completed order (which TWS names by its permanent id only) keeps the
// id its row had, in a reconnected session too. Written by the order streams, read
// by order snapshots; bounded, the oldest forgotten first.
class OrderIds {
 public:
  explicit OrderIds(size_t capacity = 10'000) : capacity_(capacity) {}
  void add(int64_t perm_id, int32_t order_id);
  std::map<int64_t, int32_t> all() const;
  // Forgets every id, as a new process would not know them.
  void clear();

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::map<int64_t, int32_t> ids_;
  std::deque<int64_t> arrival_;
};

// The process's one map (permanent ids are TWS's own, the same in every session).
OrderIds& known_order_ids();

// Owned by the order stream's thread; not shared. A status never gets lost: one
// for an order not known yet (neither described by TWS nor sent by this session) is
// held until its order is known; at most `max_held` such orders are held, the
// oldest given up first with a diagnostic line.
class OrderTracker {
 public:
  explicit OrderTracker(const PlacedOrders& placed, size_t max_held = 1000)
      : placed_(placed), max_held_(max_held) {}

  // Each returns the row to report, or nothing when there is nothing to show yet
  // or the row is the same as the one last reported for that order.
  std::optional<Order> on_open_order(const tws::OpenOrder& order);
  std::optional<Order> on_status(const tws::OrderStatus& status);
  // What a notice about an order id changes: its row, or a note shown beside it.
  struct NoticeOutcome {
    std::optional<Order> row;
    std::optional<event::Note> note;
  };
  // A refusal (Notice::rejects_order) of an order this session knows makes its row
  // REJECTED with TWS's text; a refused change of a working order leaves it working
  // with a note. Every other notice (warnings, codes not known) becomes a note and
  // never changes a row; answers to a cancellation are the cancel's business; a
  // filled or cancelled order is never shown as rejected (a refusal then answers a
  // change sent under its id).
  NoticeOutcome on_notice(const tws::Notice& notice);

  // Orders whose statuses are held, oldest first.
  const std::deque<int32_t>& held() const { return held_; }
  // True once per status held since the last call: the open orders are worth
  // fetching, so that held statuses find their orders.
  bool take_fetch_wanted();

 private:
  std::optional<Order> row(int32_t order_id) const;
  // The row, unless it is the one last reported.
  std::optional<Order> changed_row(int32_t order_id);
  bool knows(int32_t order_id) const;
  void hold(int32_t order_id);
  void release(int32_t order_id);

  const PlacedOrders& placed_;
  const size_t max_held_;
  std::deque<int32_t> held_;
  bool fetch_wanted_ = false;
  std::map<int32_t, tws::OpenOrder> open_;
  std::map<int32_t, tws::OrderStatus> statuses_;
  // Orders TWS refused, with its text. A later status that shows the order alive
  // (working or filled) clears it; a later cancel keeps it.
  std::map<int32_t, std::string> rejections_;
  // The version last reported for each order.
  std::map<int32_t, int64_t> reported_;
};

}  // namespace quillon::ibkr
