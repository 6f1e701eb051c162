// UnknownOutcomes: the orders and closes of one session that may have reached the
// server without a clear answer, held until the stream shows what became of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/types.h"
#include "core/types.h"

namespace quillon::dxtrade {

// A request whose outcome is unknown, and how its order is recognised on the stream.
struct UnknownRequest {
  std::string same;        // equal for requests that would do the same thing
  std::string request_id;  // the id it went out with
  std::string account;
  std::string symbol;
  std::optional<std::string> side;  // "BUY" or "SELL"; a close names neither
  std::optional<double> quantity;   // unsigned; a close names none
};

// While a request's outcome is unknown, sending the same one again could double a
// position; so it is refused until the stream shows the request's order, or until
// `hold_for` has passed (the trader has had time to read the orders table). An order
// is the request's when it carries the request's id as its client order id; an order
// that carries no client order id is taken for it when it is on the same account,
// symbol, side and quantity and was first seen after the request left. Usable from
// several threads at once.
class UnknownOutcomes {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UnknownOutcomes(std::chrono::milliseconds hold_for);

  // The orders the session knew before its stream started: never taken for a request.
  void known(const std::vector<Order>& orders);
  // Where the stream stands; taken just before a request leaves.
  uint64_t mark();
  // Holds `request`, which left at `mark`, unless an order seen since is already its.
  void hold(UnknownRequest request, uint64_t mark);
  // Whether a request that would do the same as `same` is held.
  bool held(const std::string& same);
  // What the stream brought: orders release the requests they show.
  void observe(const DxTradeMessage& message);

 private:
  struct Held {
    UnknownRequest request;
    uint64_t mark;
    Clock::time_point until;
  };
  struct Seen {
    uint64_t at;
    Clock::time_point when;
    Order order;
  };
  static bool shows(const Order& order, uint64_t seen_at, const Held& held);
  void expire(Clock::time_point now);  // lock held

  std::chrono::milliseconds hold_for_;
  std::mutex mu_;
  uint64_t messages_ = 0;  // order messages observed
  std::map<std::string, uint64_t> first_seen_;
  std::deque<Seen> recent_;  // orders first seen within the last hold_for_
  std::vector<Held> held_;
};

}  // namespace quillon::dxtrade
