// OrderDesk: what this program's order commands sent and what became of every
// order since, so that a close never asks for more than is left to close, a
// rejection is told to the page once, "the last order sent" means exactly that, and
// the page hears an order's fate (working, filled, cancelled) only from its row.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/order.h"
#include "core/state.h"

namespace quillon {

// How long the desk believes what it cannot see yet.
struct OrderDeskTiming {
  // An order sent without its row arriving counts as working for this long (a row
  // that never comes must not block closes for ever).
  std::chrono::milliseconds unconfirmed{30000};
  // A fill counts against its position until the position shows it, or this long
  // (Interactive Brokers reports positions every 10 s).
  std::chrono::milliseconds fill_settle{30000};
};

// What sent an order this program placed and how fast the broker answered it: from
// the key press to the broker first reporting the order (its row), and to its
// first fill. Latencies are absent until known, or when no press time was given.
struct OrderRecord {
  std::string order_id;
  std::string symbol;
  std::string origin;
  std::optional<int64_t> ack_ms;
  std::optional<int64_t> fill_ms;
  bool operator==(const OrderRecord&) const = default;
};
// The "order-record" payload.
Json order_record_json(const OrderRecord& r);

// What the desk has to tell the page after a change of the state.
struct DeskNews {
  std::vector<Json> rejections;  // "order-rejected" payloads
  std::vector<Json> fates;       // "order-fate" payloads
  // Records that changed: told when the row is first matched, and again when the
  // first fill comes.
  std::vector<OrderRecord> records;
};

class OrderDesk {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OrderDesk(OrderDeskTiming timing = {}) : timing_(timing) {}

  // At most one order in flight per hotkey binding: false when `binding` has one.
  bool claim_binding(const std::string& binding);
  void release_binding(const std::string& binding);

  // An order about to go out for `symbol` (upper case) on the account `st` holds;
  // answers its sequence number. `st` is the state it was decided on. With a
  // `ticket` (the page's number for the order) its fate is told as its row changes.
  uint64_t sent(const std::string& symbol, Side side, double quantity, const AppState& st,
                Clock::time_point now, std::optional<int64_t> ticket = std::nullopt,
                const OrderOrigin& origin = {});
  // The broker took it; its reply may name the order (ids are read from it). A
  // refusal of a named order can come on the stream before the reply: then the
  // answer is the refusal's reason, which the page has not been told as this order's.
  std::optional<std::string> answered(uint64_t seq, const std::string& reply);
  // The broker refused it or it never went out: it will never work.
  void refused(uint64_t seq);
  // Whether `seq` is the newest order this program sent.
  bool is_last(uint64_t seq) const;

  // Takes in the state after a change: matches new rows to the orders sent, notes
  // fills the positions do not show yet, and answers the "order-rejected" payloads
  // of rows that became REJECTED and the "order-fate" payloads of ticketed orders
  // whose row changed. A row seen for the first time is history (its fills shown in
  // the positions, its rejection in the table) unless it is one of the orders this
  // program sent.
  // With `wall_ms` (this machine's clock, ms since the epoch) it also answers the
  // records of orders sent with an origin.
  DeskNews observe(const AppState& st, Clock::time_point now,
                   std::optional<int64_t> wall_ms = std::nullopt);
  // An OrderRejection the state has applied: the "order-rejected" payload, unless
  // this rejection was told already.
  std::optional<Json> rejection(const event::OrderRejection& e, const AppState& st);

  // Shares of `symbol` on their way out on `side`: working orders' remaining
  // quantity, orders sent whose rows have not arrived, and fills the position does
  // not show yet (only those that reduce it).
  double working(const AppState& st, const std::string& symbol, Side side, Clock::time_point now);

  // The row of the order booked as `seq`, once matched and while the state holds it.
  const Order* row_of(const AppState& st, uint64_t seq) const;

 private:
  struct Sent {
    uint64_t seq = 0;
    std::string account;  // the account it was sent for (empty: none known)
    std::optional<int64_t> ticket;
    std::string symbol;
    Side side = Side::Buy;
    double quantity = 0;
    Clock::time_point at;
    std::set<std::string> ids;          // what the broker's reply named
    std::set<std::string> rows_before;  // rows of the symbol known when it went out
    bool refused = false;
    std::optional<std::string> row;  // the row's order id once matched
    bool matched_by_id = false;
    std::string told;    // the fate last told (status and filled), for ticketed orders
    bool final = false;  // its row reached a final status
    OrderOrigin origin;
    bool acked = false;     // its record was told with the row matched
    bool recorded = false;  // ... and with its first fill, or it ended unfilled
    std::optional<int64_t> ack_ms;
  };
  struct Fill {
    double quantity;
    Clock::time_point at;
  };
  struct SymbolBook {
    double position = 0;           // last position seen (signed)
    std::deque<Fill> unreflected;  // reducing fills the position has not shown
  };
  struct RowSeen {
    double filled = 0;
    bool rejected = false;
  };

  void match_rows(const AppState& st);
  void follow_account(const AppState& st);
  std::vector<Json> fates(const AppState& st);
  std::vector<OrderRecord> records(const AppState& st, int64_t wall_ms);
  void note_positions(const AppState& st, Clock::time_point now);
  void note_fills(const AppState& st, Clock::time_point now);
  void forget_old(Clock::time_point now);
  std::optional<Json> announce_row(const Order& row);
  bool row_is_last(const Order& row) const;
  bool row_is_ours(const std::string& key) const;
  bool announced_with_reason(const std::string& id) const;
  void mark_announced(const std::string& id, bool with_reason, bool last,
                      const std::string& reason);

  OrderDeskTiming timing_;
  std::string account_;  // the account the books below are of
  std::set<std::string> bindings_;
  std::deque<Sent> sent_;
  uint64_t last_seq_ = 0;
  std::map<std::string, SymbolBook> books_;
  std::map<std::string, RowSeen> rows_;  // by order id
  struct Told {
    bool with_reason = false;
    bool as_last = false;  // told as the newest order sent
    std::string reason;
  };
  std::map<std::string, Told> announced_;  // by order id
  std::deque<std::string> announced_order_;
};

// The ids a broker's reply to an order names: a JSON object's id fields, or
// "Order 12 submitted".
std::set<std::string> reply_order_ids(const std::string& reply);

// Whether the broker can still fill this order.
bool order_is_working(const Order& o);
// What is left to fill of a working order. Quantities are sizes: a broker that
// signs them by side (DXtrade writes a sell as -100) counts the same as one that
// does not.
double order_remaining(const Order& o);
// What has been filled of an order (a size, whatever sign the broker wrote).
double order_filled(const Order& o);
// The position quantity held in `symbol` (by symbol, or by position code), 0 when none.
double position_quantity(const AppState& st, const std::string& symbol);

}  // namespace quillon
