// OrderRows: the latest row of each order of the session's accounts as the stream last
// showed it, for a request that must see what became of an order (a change waits for
// its cancel to be confirmed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/types.h"
#include "core/types.h"

namespace quillon::dxtrade {

// Each ORDERS message is an account's whole list, so a list replaces the one held:
// what is kept is never more than the server last sent. Usable from several threads.
class OrderRows {
 public:
  // The orders the connect read before the stream started.
  void known(const std::string& account, std::vector<Order> orders);
  void observe(const DxTradeMessage& message);
  // The row whose order id or order chain id is `id`.
  std::optional<Order> find(const std::string& account, const std::string& id) const;
  // Waits at most `bound` until the row of `id` is final (a fill, a cancel, a
  // rejection); the final row, or nothing when none came in time.
  std::optional<Order> await_final(const std::string& account, const std::string& id,
                                   std::chrono::milliseconds bound) const;

 private:
  std::optional<Order> find_locked(const std::string& account, const std::string& id) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Order>> lists_;  // by account
};

}  // namespace quillon::dxtrade
