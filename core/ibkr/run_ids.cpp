#include "core/ibkr/run_ids.h"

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

void RunIds::clear() {
  std::lock_guard lk(mu_);
  client_ids_.clear();
}

RunIds& run_ids() {
  static RunIds ids;
  return ids;
}

}  // namespace quillon::ibkr
