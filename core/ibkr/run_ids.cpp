/*
 * Keeps per-gateway records behind one mutex, so every connect of a run reuses its client id, and
 * new order ids never drop back to an id already used or passed over, even when TWS announces a
 * lower one.
 */
#include "core/ibkr/run_ids.h"

#include <algorithm>
#include <climits>

namespace quillon::ibkr {

int32_t RunIds::client_id(const std::string& gateway, int32_t configured) const {
  std::lock_guard lk(mu_);
  auto it = client_ids_.find({gateway, configured});
  return it == client_ids_.end() ? configured : it->second;
}

void RunIds::keep_client_id(const std::string& gateway, int32_t configured, int32_t used) {
  std::lock_guard lk(mu_);
  client_ids_[{gateway, configured}] = used;
}

void RunIds::given(const std::string& gateway, int32_t client_id, int32_t next) {
  std::lock_guard lk(mu_);
  int64_t& floor = next_order_ids_[{gateway, client_id}];
  floor = std::max<int64_t>(floor, next);
}

std::optional<int32_t> RunIds::take_order_id(const std::string& gateway, int32_t client_id,
                                             int32_t offered) {
  std::lock_guard lk(mu_);
  int64_t& floor = next_order_ids_[{gateway, client_id}];
  // The largest of offered, the floor and 1. For example, offered 5 with floor 9 gives 9 and sets
  // the floor to 10. The 64-bit floor can pass INT32_MAX, which marks the range as used up.
  const int64_t id = std::max<int64_t>({offered, floor, 1});
  if (id > INT32_MAX) return std::nullopt;
  floor = id + 1;
  return static_cast<int32_t>(id);
}

void RunIds::clear() {
  std::lock_guard lk(mu_);
  client_ids_.clear();
  next_order_ids_.clear();
}

RunIds& run_ids() {
  static RunIds ids;
  return ids;
}

}  // namespace quillon::ibkr
